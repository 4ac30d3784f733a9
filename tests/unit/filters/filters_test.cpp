// filter.regex, filter.expr and script.expr as routes use them: what
// passes, what drops, what fails and with which text.
#include <gtest/gtest.h>

#include <thread>

#include "internal/processor/processor.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using testing::Build;

// gtest's Test::Run hides the harness's inside test bodies.
testing::Outcome run(const processor::Processor& p, Value payload, RouteIO* router = nullptr,
                     const ModuleMap* modules = nullptr) {
  return testing::Run(p, std::move(payload), router, modules);
}
using testing::Outcome;
using testing::RunType;

Value str(std::string s) { return Value::OfString(std::move(s)); }

// A build failure is recorded here with the type and parameters, and null is returned. Callers
// assert on the pointer before using it, because this helper cannot stop the calling test.
std::shared_ptr<processor::Processor> mustBuild(const std::string& type, const std::string& params) {
  auto p = Build(type, params);
  EXPECT_TRUE(p.ok()) << type << " " << params << ": " << (p.ok() ? "" : p.error().Message());
  return p.ok() ? *p : nullptr;
}

// Passing keeps the payload and End false; dropping sets End with no error.
void expectPass(const Outcome& o, const Value& payload, const std::string& what) {
  EXPECT_FALSE(o.error) << what << ": " << o.error.Message();
  EXPECT_FALSE(o.end) << what;
  EXPECT_TRUE(DeepEqual(o.payload, payload)) << what;
}
void expectDrop(const Outcome& o, const std::string& what) {
  EXPECT_FALSE(o.error) << what << ": " << o.error.Message();
  EXPECT_TRUE(o.end) << what;
}
void expectFail(const Outcome& o, const std::string& message, const std::string& what) {
  // A failing processor sets the end mark too, just as a drop does, so the error is what separates
  // the two. The assert leaves only this helper; the calling test carries on with its next check.
  ASSERT_TRUE(o.error) << what;
  EXPECT_EQ(o.error.Message(), message) << what;
  EXPECT_TRUE(o.end) << what;
}

// The pattern may match anywhere unless it carries its own anchors: "b" passes "abc", while "^a"
// drops "cab". Matching goes by character, so "^.$" accepts a single letter stored in two bytes.
// The empty text is searched like any other: "^$" passes it and "x" drops it.
TEST(FilterRegex, SearchesUnanchoredInRE2Syntax) {
  struct Case {
    std::string pattern;
    std::string text;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"^a", "abc", true},
      {"^a", "cab", false},
      {"b", "abc", true},
      {"c$", "abc", true},
      {"^$", "", true},
      {"x", "", false},
      {"\\d{2,}", "cue 12", true},
      {"\\d{2,}", "cue 1", false},
      {"a.*?b", "axxb", true},
      {"(?P<cue>\\d+)\\.(\\d+)", "go 3.5", true},
      {"(?i)^GO", "go 1", true},
      {"^/cue/[0-9]+/go$", "/cue/12/go", true},
      {"^/cue/[0-9]+/go$", "/cue/12/go/x", false},
      {"\\p{Greek}", "\xCE\xB1", true},
      {"^.$", "\xC3\xA9", true},  // one character, two bytes
  };
  for (const auto& c : cases) {
    const std::string what = c.pattern + " on " + c.text;
    // The pattern goes through the JSON encoder because its backslashes must be escaped inside the
    // parameters. A pattern with `\d` pasted in as it stands would be invalid JSON.
    auto p = mustBuild("filter.regex", "{\"pattern\": " + json::Encode(str(c.pattern)).value() + "}");
    ASSERT_TRUE(p) << what;
    const Outcome o = run(*p, str(c.text));
    if (c.pass) {
      expectPass(o, str(c.text), what);
    } else {
      expectDrop(o, what);
    }
  }
}

TEST(FilterRegex, OnlyTextsAndValidPatterns) {
  auto p = mustBuild("filter.regex", R"({"pattern": "^a"})");
  ASSERT_TRUE(p);
  // The bytes hold 'a', which the pattern would match if they were converted to text. The expected
  // failure shows that the kind is checked and nothing is converted. Nil is refused as well and is
  // not treated as an empty text.
  for (const Value& v : {Value::OfBytes(Bytes{'a'}), Value(), Value::OfInt(1), Value::OfStringList({"a"})}) {
    expectFail(run(*p, v), "filter.regex processor only accepts a string", std::string(v.TypeName()));
  }
  // Invalid UTF-8 is searched, not refused.
  expectDrop(run(*p, str("\xFF\xFE")), "invalid UTF-8");

  struct Bad {
    std::string params;
    std::string message;
  };
  // Bad parameters must show when the processor is built, before a payload arrives. The back
  // reference `\1` is refused because RE2 syntax has none, and its message names the offending
  // piece.
  for (const auto& b : std::vector<Bad>{
           {"{}", "filter.regex pattern error: not found"},
           {R"({"pattern": 5})", "filter.regex pattern error: not a string"},
           {R"({"pattern": "(a"})", "error parsing regexp: missing ): (a"},
           {R"({"pattern": "(a)\\1"})", "error parsing regexp: invalid escape sequence: \\1"},
           {R"({"pattern": "a**"})", "error parsing regexp: bad repetition operator: **"},
       }) {
    auto r = Build("filter.regex", b.params);
    ASSERT_FALSE(r.ok()) << b.params;
    EXPECT_EQ(r.error().Message(), b.message) << b.params;
  }
}

// The least a module needs for the lookup test: an id and a type to report. Starting succeeds and
// does nothing, so no network is involved.
struct FakeModule : Module {
  std::string id, type;
  FakeModule(std::string i, std::string t) : id(std::move(i)), type(std::move(t)) {}
  const std::string& Id() const override { return id; }
  Error Start(const Context&, RouteIO*) override { return Error(); }
  void Stop() override {}
  const std::string& Type() const override { return type; }
};

TEST(FilterExpr, TrueKeepsFalseDropsOthersFail) {
  // The comparison only decides whether the payload goes on. The payload itself comes out as it
  // went in, so a float32 5.5 is still a float32 afterwards.
  auto gt = mustBuild("filter.expr", R"({"expression": "Payload > 5"})");
  ASSERT_TRUE(gt);
  expectPass(run(*gt, Value::OfInt(7)), Value::OfInt(7), "7 > 5");
  expectDrop(run(*gt, Value::OfInt(3)), "3 > 5");
  expectPass(run(*gt, Value::OfFloat32(5.5f)), Value::OfFloat32(5.5f), "5.5 > 5");
  // The column points at the operator and counts from 1: "Payload" fills columns 1 to 7, a space
  // is column 8 and `>` is column 9.
  expectFail(run(*gt, str("x")), "invalid operation: string > int (column 9)", "string payload");

  // Returning the payload as the result lets one program produce a result of any kind, chosen by
  // what is sent in.
  auto self = mustBuild("filter.expr", R"({"expression": "Payload"})");
  ASSERT_TRUE(self);
  expectPass(run(*self, Value::OfBool(true)), Value::OfBool(true), "true");
  expectDrop(run(*self, Value::OfBool(false)), "false");
  // Nothing is taken as true or false by its look. The number 1, nil, the text "true" and a list
  // holding true all fail, and none of them passes or is quietly dropped.
  for (const Value& v : {Value::OfInt(1), Value(), str("true"), Value::OfList({Value::OfBool(true)})}) {
    expectFail(run(*self, v), "filter.expr expression did not return a boolean", std::string(v.TypeName()));
  }
}

TEST(FilterExpr, SeesTheWholeEnvelope) {
  auto bySource = mustBuild("filter.expr", R"({"expression": "Source == 'udp1'"})");
  auto byModules = mustBuild("filter.expr",
                             R"({"expression": "'desk' in Modules and Modules.desk.Type() == 'net.udp.server'"})");
  auto notEnded = mustBuild("filter.expr", R"({"expression": "End == false and Router == nil"})");
  ASSERT_TRUE(bySource && byModules && notEnded);
  ModuleMap modules{{"desk", std::make_shared<FakeModule>("desk", "net.udp.server")}};
  for (const std::string source : {"udp1", "udp2"}) {
    // The envelope is filled in by hand because the `run` helper offers no way to set the source.
    // The end mark is then read straight from the envelope.
    WrappedPayload wp;
    wp.Payload = Value::OfInt(1);
    wp.Source = source;
    Error err = bySource->Process(Context::Background(), wp);
    EXPECT_FALSE(err);
    EXPECT_EQ(wp.End, source != "udp1") << source;
  }
  expectPass(run(*byModules, Value::OfInt(1), nullptr, &modules), Value::OfInt(1), "module lookup");
  // With no modules given, `Modules` is nil, and `in` on nil is an error and not a plain false.
  // Column 8 is where `in` starts, after the six characters of 'desk' with its quotes and a space.
  expectFail(run(*byModules, Value::OfInt(1)), "invalid operation: string in <nil> (column 8)", "no modules");
  expectPass(run(*notEnded, Value::OfInt(1)), Value::OfInt(1), "End reads false");
}

// Unlike the filter, the script accepts a result of any kind and puts it in place of the payload.
// Nil is a result like the others: a missing map key gives a nil payload and the route goes on.
TEST(ScriptExpr, ResultBecomesThePayload) {
  struct Case {
    std::string expression;
    Value payload;
    Value want;
  };
  const Value fields = Value::OfMap(Map{{"level", Value::OfFloat64(0.5)}, {"name", str("fader")}});
  // Arithmetic results take the language's own kinds, not the payload's: int32 21 times 2 is int
  // 42. A payload that is merely copied into a list or map keeps its kind.
  const std::vector<Case> cases = {
      {"Payload * 2", Value::OfInt(21), Value::OfInt(42)},
      {"Payload * 2", Value::OfFloat64(1.5), Value::OfFloat64(3)},
      {"Payload * 2", Value::OfInt32(21), Value::OfInt(42)},
      {"Payload.level * 100", fields, Value::OfFloat64(50)},
      {"Payload.missing", fields, Value()},
      {"nil", Value::OfInt(1), Value()},
      {"[Payload, Source]", Value::OfInt(1), Value::OfList({Value::OfInt(1), str("src")})},
      {"{value: Payload, from: Source}", Value::OfInt(1), Value::OfMap(Map{{"from", str("src")}, {"value", Value::OfInt(1)}})},
      {"upper(Payload.name) + '/' + string(Payload.level)", fields, str("FADER/0.5")},
      {"bytes(Payload)", str("hi"), Value::OfBytes(Bytes{'h', 'i'})},
  };
  for (const auto& c : cases) {
    auto p = mustBuild("script.expr", "{\"expression\": " + json::Encode(str(c.expression)).value() + "}");
    ASSERT_TRUE(p) << c.expression;
    const Outcome o = run(*p, c.payload);
    EXPECT_FALSE(o.error) << c.expression << ": " << o.error.Message();
    EXPECT_FALSE(o.end) << c.expression << ": a nil result does not end the route";
    // The kind is checked apart from the content, so a mismatch in kind shows up as a failure of
    // its own.
    EXPECT_EQ(o.payload.kind(), c.want.kind()) << c.expression;
    EXPECT_TRUE(DeepEqual(o.payload, c.want)) << c.expression;
  }
  // Reading a member of an int fails at run time, since the kind of the payload is not known when
  // the expression is compiled. Column 8 is the dot after the seven letters of "Payload".
  expectFail(RunType("script.expr", R"({"expression": "Payload.x"})", Value::OfInt(1)),
             "cannot access member x of int (column 8)", "run-time error");
}

TEST(ExprProcessors, ParameterAndCompileErrors) {
  struct Bad {
    std::string type;
    std::string params;
    std::string message;
  };
  // "Payload >" has nine characters, so the missing operand is reported at column 10. An unknown
  // function is found when compiling, while an unknown plain name waits until a run. The last row
  // uses a raw string with its own delimiter because `nope(1)"` contains the `)"` that would end
  // an ordinary one.
  for (const auto& b : std::vector<Bad>{
           {"filter.expr", "{}", "filter.expr expression error: not found"},
           {"filter.expr", R"({"expression": true})", "filter.expr expression error: not a string"},
           {"filter.expr", R"({"expression": "Payload >"})", "syntax error at column 10: unexpected end of expression"},
           {"script.expr", "{}", "script.expr expression error: not found"},
           {"script.expr", R"({"expression": 2})", "script.expr expression error: not a string"},
           {"script.expr", R"j({"expression": "nope(1)"})j", "compile error at column 1: unknown function nope"},
       }) {
    auto r = Build(b.type, b.params);
    ASSERT_FALSE(r.ok()) << b.type << " " << b.params;
    EXPECT_EQ(r.error().Message(), b.message) << b.type << " " << b.params;
  }
}

TEST(ExprProcessors, RegisteredWithTheLanguageName) {
  auto fe = processor::FindProcessor("filter.expr");
  auto se = processor::FindProcessor("script.expr");
  auto fr = processor::FindProcessor("filter.regex");
  auto fc = processor::FindProcessor("filter.change");
  // The results are dereferenced below, so a missing registration has to stop the test here.
  ASSERT_TRUE(fe && se && fr && fc);
  EXPECT_EQ(fe->Title, "Filter by Vex expression");
  EXPECT_EQ(se->Title, "Evaluate Vex Expression");
  EXPECT_EQ(fr->Title, "Filter by Regex");
  EXPECT_EQ(fc->Title, "Filter On Change");
  // The change filter takes no parameters, so it has no schema at all, which differs from having
  // an empty one.
  EXPECT_FALSE(fc->ParamsSchema.has_value());
  for (const auto& [reg, key, title] : {std::tuple{*fe, "expression", "Expression"},
                                        std::tuple{*se, "expression", "Expression"},
                                        std::tuple{*fr, "pattern", "Pattern"}}) {
    ASSERT_TRUE(reg.ParamsSchema.has_value()) << reg.Type;
    // Comparing the encoded text pins the whole schema, including that the one parameter is
    // required and that others are refused. The encoder sorts keys, so the expected text must list
    // them in alphabetical order at each level.
    EXPECT_EQ(json::Encode(*reg.ParamsSchema).value(),
              std::string(R"({"additionalProperties":false,"properties":{")") + key +
                  R"(":{"title":")" + title + R"(","type":"string"}},"required":[")" + key +
                  R"("],"type":"object"})")
        << reg.Type;
    EXPECT_TRUE(reg.Description.empty());
  }
}

// One compiled program serves every thread; runs must not share state.
TEST(ExprProcessors, OneInstanceRunsOnManyThreads) {
  // The expression uses a predicate parameter, a list built during the run and the payload itself,
  // so state shared between runs would show in the total. For [3, 4] the doubled values 6 and 8
  // add up to 14, and the first element makes it 17.
  auto p = mustBuild("script.expr", R"({"expression": "sum(map(Payload, x => x * 2)) + Payload[0]"})");
  ASSERT_TRUE(p);
  constexpr int kThreads = 8;
  constexpr int kRuns = 2000;
  // The threads only count wrong results, and one check after joining reports them, so a fault
  // does not produce thousands of messages.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Threads start 1000 apart, so at the same step they work on different lists and a value
        // leaking from another run changes the sum.
        const int64_t base = t * 1000 + i;
        const Outcome o = run(*p, Value::OfList({Value::OfInt(base), Value::OfInt(base + 1)}));
        // The order matters: an error is ruled out first, then the kind, and only then is the
        // number read as an int. For base b the list is [b, b + 1], so the doubled sum is 2 * (2b
        // + 1), and adding the first element gives the expected value.
        if (o.error || !o.payload.Is(Kind::Int) || o.payload.AsInt() != 2 * (2 * base + 1) + base) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora
