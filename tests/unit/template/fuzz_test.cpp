// Bounded random-input test: mutated templates must parse or fail with an
// error, and execute or fail with an error, within the execution limits.
// A crash, a hang or a sanitizer report is the failure this looks for.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "lib/template/template.hpp"
#include "tests/unit/template/fixture.hpp"

namespace velmora::tmpl {
namespace {

using namespace velmora::tmpltest;

// A failing input can be reproduced from this constant: std::mt19937_64 yields a fixed sequence
// for a seed, and the code reduces raw draws with % instead of using the standard distributions,
// whose results differ between libraries.
constexpr uint64_t kSeed = 0x5eed'7e3b1a7e;
constexpr int kIterations = 100'000;

const std::vector<std::string> kSeeds = {
    "{{.Payload}}",
    "{{.Payload.a.b}} {{.Source}}",
    "{{range $i, $e := .Payload}}{{$i}}={{$e}}{{else}}none{{end}}",
    "{{if eq .Payload 1}}one{{else if lt .Payload 5}}few{{else}}many{{end}}",
    "{{with .Payload.l}}{{index . 1}}{{end}}",
    "{{define \"T\"}}[{{.}}]{{end}}{{template \"T\" .Payload}}{{block \"B\" .}}b{{end}}",
    "{{printf \"%s-%d|%5.2f|%q\" .Source 5 1.5 \"x\"}}",
    "{{$x := 1}}{{$x = 2}}{{range 3}}{{if eq . 1}}{{continue}}{{end}}{{$x}}{{break}}{{end}}",
    "a {{- /* c */ -}} b {{- `raw` -}} c {{'x'}} {{0x1F}} {{1e3}} {{nil | print}}",
    "{{and .Payload (or 0 1) (not true)}} {{len .Payload}} {{slice \"abc\" 1 2}}",
    "{{html .Payload}}{{js .Payload}}{{urlquery .Payload}}{{println 1 2}}",
    "<a href=\"{{.Payload}}\" title={{.Source}}><script>var x = {{.Payload}};'{{.}}'</script>",
    "<p style=\"color: {{.Payload}}\"><!-- {{.}} --><textarea>{{.}}</textarea>",
    "{{define \"r\"}}{{if .}}{{template \"r\" slice . 1}}{{end}}{{end}}{{template \"r\" \"abcdef\"}}",
    "{{(index .Payload \"a\").b}} {{.Payload.Topic}} {{call .Payload}}",
};

const std::vector<std::string> kTokens = {
    "{{", "}}", "{{- ", " -}}", "(", ")", "|", " ", "$", "$x", "$y", ":=", "=", ",", ".", ".Payload", ".a", ".Topic", ".Greet", ".Clone",
    "range", "if", "else", "end", "with", "define", "template", "block", "break", "continue", "nil", "true",
    "\"", "`", "'", "\"T\"", "/*", "*/", "0", "-1", "3", "0x", "1e", "1.5", "99999999999999999999", "_",
    "and", "or", "not", "len", "index", "slice", "print", "printf", "println", "eq", "ne", "lt", "le", "gt",
    "ge", "html", "js", "urlquery", "call", "<", ">", "<script>", "</script>", "\"%d\"", "\\", "\n",
};

// Applies one to four edits, each on the result of the one before. The text may become empty on
// the way, so the cases that need a byte to work on check for that.
std::string mutate(std::mt19937_64& rng, std::string s) {
  // Gives 0 to n - 1. An n of 0 is taken as 1, since % 0 is undefined.
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % (n == 0 ? 1 : n)); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // The + 1 lets an insertion land after the last byte: 5 bytes give positions 0 to 5.
    const size_t pos = pick(s.size() + 1);
    switch (rng() % 6) {
      case 0:
      case 1:
        s.insert(pos, kTokens[pick(kTokens.size())]);
        break;
      case 2:
        // pos may equal size(), where erase() would remove nothing, so it falls back to the last
        // byte: "abc" with pos 3 becomes "ab". erase() clips the count at the end of the text.
        if (!s.empty()) s.erase(pos < s.size() ? pos : s.size() - 1, 1 + pick(6));
        break;
      case 3:
        s.insert(pos, 1, static_cast<char>(rng() % 256));
        break;
      case 4: {
        if (s.empty()) break;
        const size_t from = pick(s.size());
        const size_t len = 1 + pick(12);
        s.insert(pos, s.substr(from, len));
        break;
      }
      default:
        if (!s.empty()) s[pick(s.size())] = kTokens[pick(kTokens.size())][0];
        break;
    }
  }
  return s;
}

bool looksLikeError(const std::string& m) { return m.starts_with("template: ") || m.starts_with("html/template:"); }

TEST(TemplateFuzz, MutatedTemplatesNeverCrashOrHang) {
  std::mt19937_64 rng(kSeed);
  const std::vector<Value> data = {
      Env(S("a+b<c")),
      Env(M({{"a", M({{"b", S("x")}})}, {"l", L({I(1), I(2), I(3)})}})),
      Env(L({I(1), S("two"), Value()})),
      Env(Value()),
      Env(Msg("stage")),
  };
  // Small enough that a mutant which loops or recurses ends soon with an error, instead of slowing
  // down the whole run.
  const ExecLimits limits{.maxSteps = 20'000, .maxOutputBytes = 1 << 16};
  int parsed = 0, executed = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::string text = mutate(rng, kSeeds[rng() % kSeeds.size()]);
    const Mode mode = (rng() % 4 == 0) ? Mode::Html : Mode::Text;
    auto t = Template::Parse("fuzz", text, mode);
    if (!t.ok()) {
      ASSERT_TRUE(looksLikeError(t.error().Message())) << text << "\n" << t.error().Message();
      continue;
    }
    ++parsed;
    std::string out;
    // The data index is drawn only for texts that parsed. A parser change that accepts or rejects
    // one more text therefore shifts every later input of the run.
    Error e = t->ExecuteTo(out, data[rng() % data.size()], limits);
    if (e) {
      ASSERT_TRUE(looksLikeError(e.Message())) << text << "\n" << e.Message();
    } else {
      ++executed;
    }
    // Checked after failed runs too. The bound leaves 1 MiB of slack over the limit: 65,536 +
    // 1,048,576 = 1,114,112 bytes.
    ASSERT_LE(out.size(), limits.maxOutputBytes + (1u << 20)) << text;
  }
  // The mutations must leave enough valid templates to exercise execution.
  EXPECT_GT(parsed, kIterations / 10);
  // Means more than 5,000 clean runs. Without these two floors the test would still pass if every
  // text were rejected.
  EXPECT_GT(executed, kIterations / 20);
}

// Parses and executes text on a thread of its own (an ordinary thread
// stack, smaller than the main one under some runtimes).
std::string runOnThread(const std::string& text, const Value& dot) {
  // The thread writes this through a reference, so join() has to come before the return: it ends
  // the thread and makes its write visible here.
  std::string result;
  std::thread th([&] {
    auto t = Template::Parse("deep", text);
    if (!t.ok()) {
      result = t.error().Message();
      return;
    }
    auto out = t->Execute(dot);
    result = out.ok() ? *out : out.error().Message();
  });
  th.join();
  return result;
}

TEST(TemplateFuzz, DeepestAcceptedNestingRunsOnAThreadStack) {
  // One below the limit, where parsing must still succeed. The envelope counts as true, so each
  // "with" is entered and keeps it as the dot, and .Source still resolves in the innermost one.
  const int depth = kMaxParseDepth - 1;
  std::string withs;
  for (int i = 0; i < depth; ++i) withs += "{{with .}}";
  withs += "{{.Source}}";
  for (int i = 0; i < depth; ++i) withs += "{{end}}";
  EXPECT_EQ(runOnThread(withs, Env(Value())), "src");

  std::string parens = "{{" + std::string(depth, '(') + ".Source" + std::string(depth, ')') + "}}";
  EXPECT_EQ(runOnThread(parens, Env(Value())), "src");

  // Recursion through invoked templates stops at the execution depth, also
  // when every level nests further.
  std::string recursive =
      "{{define \"r\"}}{{with .}}{{template \"r\" (((.)))}}{{end}}{{end}}{{template \"r\" 1}}";
  // The dot stays 1, which is true, so "r" has no end of its own and only the depth check stops
  // it.
  EXPECT_NE(runOnThread(recursive, Value()).find("exceeded maximum template depth (1000)"), std::string::npos);
}

}  // namespace
}  // namespace velmora::tmpl
