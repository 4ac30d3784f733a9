// Bounded random-input test: mutated expressions must compile or fail with
// a positioned error, and run or fail with a positioned error, within the
// limits. A crash, a hang or a sanitizer report is the failure this looks for.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/unit/expr/fixture.hpp"

namespace velmora::expr {
namespace {

// A fixed seed makes each run try the same inputs, so a failure can be repeated. The standard
// fixes the output of mt19937_64, and the code takes remainders of it instead of using
// distributions, whose results vary between libraries.
constexpr uint64_t kSeed = 0x7e57'e4b2'0a11;
constexpr int kIterations = 60'000;

// Starting points for the mutations. The members used here must exist in payload() with fitting
// kinds, because SeedsAreValid requires each seed to run without error.
const std::vector<std::string> kSeeds = {
    "Payload.level * 2",
    "Payload.level > 0.5 and Source == 'desk' || not End",
    "Payload.list[-1] + len(Payload.list[1:]) ** 2 % 7",
    "filter(Payload.list, x => x > 1 ? true : false)",
    "map(sort(Payload.names, n => n), n => upper(n) + '!')",
    "Payload?.a?.b ?? {k: [1, 2.5, 'x', nil, true]}['k'][2]",
    "'ab' in Payload.text and 3 not in [1, 2] or 'level' in Payload",
    "matches(Payload.text, '^h.*o$') && startsWith(trim(Payload.text), 'h')",
    "toJSON(fromJSON('{\"a\": [1, 2]}')) + string(bytes('hi'))",
    "Payload.fader.Label() + Payload.fader.Name + string(Payload.fader.Scaled(2.0))",
    "all(Payload.list, x => any(Payload.list, y => x == y)) ? count(Payload.list, z => z > 1) : -1",
    "min(Payload.list) + max(1, 2.5) + abs(-3) + int('7') + float('1e3') + round(2.5) + sum(Payload.list)",
    "keys(Payload)[0] + join(split(replace(Payload.text, 'l', 'L'), 'L'), '-')",
    "reverse(Payload.raw)[0:2] == Payload.raw[-1:] ? type(Payload.raw) : lower(`RAW`)",
    "0x1F + 0b11 + 0o7 + 1_000 - 9223372036854775807 / 2",
};

// Chosen to break things: lone quotes and backslashes, calls left open, numbers at or beyond the
// integer range, and a byte that is not valid UTF-8.
const std::vector<std::string> kTokens = {
    "(", ")", "[", "]", "{", "}", ",", ":", ".", "?.", "??", "?", "=>", "+", "-", "*", "/", "%", "**", "==",
    "!=", "<", "<=", ">", ">=", "&&", "||", "!", "and", "or", "not", "in", "not in", "true", "false", "nil",
    "Payload", "Source", "End", "x", "list", "text", "level", "fader", "Label()", "Check()", "Touch()", "'",
    "\"", "`", "\\", "\\u", "\\x", "0", "-1", "1.5", "1e308", "1e-308", "99999999999999999999",
    "9223372036854775807", "len(", "upper(", "filter(", "map(", "sort(", "matches(", "fromJSON(", "toJSON(",
    "split(", "replace(", "bytes(", "min(", "int(", "x =>", "y => y", "[1:]", "[-1]", " ", "\n", "\xC3\xA9",
    "\xFF",
};

// Applies one to four random edits. Out of five equal chances, two insert a token, and one each
// erases, overwrites a byte or splices in part of another seed.
std::string mutate(std::mt19937_64& rng, std::string s) {
  // Gives an index below n. A zero n counts as 1, which avoids a remainder by zero and yields 0.
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % (n == 0 ? 1 : n)); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // May equal the size, which is right for inserting at the end. Erasing and overwriting need an
    // existing character, so they step back to the last one and skip an empty string, where size()
    // - 1 would wrap around.
    const size_t pos = pick(s.size() + 1);
    switch (rng() % 5) {
      case 0:
      case 1:
        s.insert(pos, kTokens[pick(kTokens.size())]);
        break;
      case 2:
        if (!s.empty()) s.erase(pos < s.size() ? pos : s.size() - 1, 1 + pick(6));
        break;
      case 3:
        // Any byte value can land here, including zero and broken UTF-8.
        if (!s.empty()) s[pos < s.size() ? pos : s.size() - 1] = static_cast<char>(rng() & 0xFF);
        break;
      default: {
        // splice a piece of another seed in
        const std::string& other = kSeeds[pick(kSeeds.size())];
        // Always inside the seed, as no seed is empty; substr shortens a piece that would run past
        // the end.
        const size_t from = pick(other.size());
        s.insert(pos, other.substr(from, 1 + pick(20)));
        break;
      }
    }
  }
  return s;
}

Value payload() {
  return Value::OfMap(Map{
      {"level", Value::OfFloat64(0.75)},
      {"list", Value::OfList({Value::OfInt(1), Value::OfInt(2), Value::OfInt32(3)})},
      {"names", Value::OfStringList({"b", "a"})},
      {"text", Value::OfString(" hello ")},
      {"raw", Value::OfBytes(Bytes{1, 2, 3})},
      {"fader", exprtest::MakeFader("main", 0.5, 2)},
      {"a", Value::OfMap(Map{{"b", Value()}})},
  });
}

bool positioned(const std::string& msg) {
  // The length error is accepted without a column because it concerns the whole source.
  return msg.find("column ") != std::string::npos || msg.starts_with("compile error: expression too long");
}

TEST(ExprFuzz, MutatedExpressionsFailCleanly) {
  std::mt19937_64 rng(kSeed);
  const Value p = payload();
  Map names{{"Payload", p}, {"Source", Value::OfString("desk")}, {"End", Value::OfBool(false)}};
  const MapEnvironment env(names);
  int compiled = 0;
  int ran = 0;
  for (int i = 0; i < kIterations; ++i) {
    std::string src = mutate(rng, kSeeds[rng() % kSeeds.size()]);
    // One input in eight is mutated again, which allows up to eight edits in total.
    if (rng() % 8 == 0) src = mutate(rng, src);
    auto prog = Program::Compile(src);
    if (!prog) {
      // Failing to compile is an expected outcome here; only an error without a position ends the
      // test, and it prints the source that caused it.
      ASSERT_TRUE(positioned(prog.error().Message())) << src << " -> " << prog.error().Message();
      continue;
    }
    ++compiled;
    auto v = prog->Run(env);
    if (v) {
      ++ran;
    } else {
      ASSERT_TRUE(positioned(v.error().Message())) << src << " -> " << v.error().Message();
    }
  }
  // The mutations must still reach the evaluator often enough to test it.
  EXPECT_GT(compiled, kIterations / 20);
  EXPECT_GT(ran, kIterations / 50);
}

// Every seed is itself a valid program; if one stops compiling, the fuzz
// test above silently loses its coverage.
TEST(ExprFuzz, SeedsAreValid) {
  const Value p = payload();
  Map names{{"Payload", p}, {"Source", Value::OfString("desk")}, {"End", Value::OfBool(false)}};
  for (const auto& s : kSeeds) {
    auto prog = Program::Compile(s);
    ASSERT_TRUE(prog.ok()) << s << ": " << prog.error().Message();
    auto v = prog->Run(MapEnvironment(names));
    // Compiling is not enough: a seed that stops with a run-time error would leave the code behind
    // that point unvisited.
    EXPECT_TRUE(v.ok()) << s << ": " << v.error().Message();
  }
}

}  // namespace
}  // namespace velmora::expr
