// script.js: conversions both ways, outcomes, persistent globals, failures,
// time limit, recursion and concurrent callers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using testing::Build;

// Each helper fixes the kind of the payload: I(1) is an int and F(1) a float64, a difference the
// type name checks can see.
Value S(const char* s) { return Value::OfString(s); }
Value I(int64_t i) { return Value::OfInt(i); }
Value F(double d) { return Value::OfFloat64(d); }
Value B(std::initializer_list<uint8_t> b) { return Value::OfBytes(Bytes(b)); }

// A time limit of 0 is left out of the parameters, so the processor's default applies.
// Params("payload = 1", 200) gives {"program":"payload = 1","timeLimit":200}.
std::string Params(const std::string& program, int timeLimitMs = 0) {
  std::string p = R"({"program":)";
  json::AppendString(p, program);
  if (timeLimitMs > 0) p += R"(,"timeLimit":)" + std::to_string(timeLimitMs);
  return p + "}";
}

// A failed build is recorded as a test failure and returns null, so callers assert the pointer
// before they run it.
std::shared_ptr<processor::Processor> MustBuild(const std::string& program, int timeLimitMs = 0) {
  auto p = Build("script.js", Params(program, timeLimitMs));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
  return p.ok() ? *p : nullptr;
}

// The element kinds of a list, or the member kinds of a map, as type names.
std::string MemberTypes(const Value& v) {
  // Every entry ends in a space, so {a: 1} gives "a:float64 " and the expected texts carry that
  // trailing space. Other kinds give an empty string.
  std::string out;
  if (v.Is(Kind::List)) {
    for (const auto& e : v.AsList()) out += std::string(e.TypeName()) + " ";
  } else if (v.Is(Kind::Map)) {
    for (const auto& [k, e] : v.AsMap()) out += k + ":" + std::string(e.TypeName()) + " ";
  }
  return out;
}

// An empty wantType selects the failure branch, where want is the exact error message and the step
// must also set end.
struct Case {
  const char* program;
  Value payload;
  std::string want;         // %v of the result, or the error text
  std::string wantType;     // type name of the result; empty when the step fails
  std::string wantMembers{};  // MemberTypes of the result, when set
};

TEST(ScriptJS, Conversions) {
  const Value map = Value::OfMap(Map{{"a", F(1)}, {"b", Value::OfList(List{S("x")})}});
  // Going in, numbers become doubles: 9007199254740993 is 2^53 + 1 and loses its last unit. Coming
  // out, a whole number in the int32 range is an int, so 2147483647 stays int and 2147483648 turns
  // into float64, as does -0. Objects and arrays come back by way of JSON, which is why their
  // numbers are float64, why toJSON is honoured and why cycles and nested BigInts fail.
  const Case cases[] = {
      // Into the engine.
      {"payload = payload.length", B({1, 2, 3}), "3", "int"},
      {"payload = payload.join(',') + ':' + typeof payload[0]", B({0, 255}), "0,255:number", "string"},
      {"payload = payload === null", Value(), "true", "bool"},
      {"payload = typeof payload + ':' + payload", Value::OfInt64(int64_t{1} << 40), "number:1099511627776", "string"},
      {"payload = payload + 1", Value::OfInt32(2147483647), "2.147483648e+09", "float64"},
      {"payload = payload", Value::OfUint8(255), "255", "int"},
      {"payload = -payload", Value::OfUint(9007199254740993ULL), "-9.007199254740992e+15", "float64"},
      {"payload = String(payload)", Value::OfFloat32(0.1f), "0.1", "string"},
      {"payload = payload * 2", F(2.5), "5", "int"},
      {"payload = payload.a + payload.b[0]", map, "1x", "string"},
      {"payload = payload.length", S("h\xc3\xa9\xff"), "3", "int"},
      {"payload = payload.join('|')", Value::OfStringList({"a", "b"}), "a|b", "string"},
      {"payload = 1", F(NAN), "json: unsupported value: NaN", ""},
      // Out of the engine.
      {"payload = {a: 1}", Value(), "map[a:1]", "map[string]interface {}", "a:float64 "},
      {"payload = [1, 'x']", Value(), "[1 x]", "[]interface {}", "float64 string "},
      {"payload = {n: null, l: [true]}", Value(), "map[l:[true] n:<nil>]", "map[string]interface {}"},
      {"payload = null", I(1), "<nil>", "<nil>"},
      {"payload = false", I(1), "false", "bool"},
      {"payload = 'h\\u00e9'", I(1), "h\xc3\xa9", "string"},
      {"payload = 'a\\uD800b'", I(1), "a\xef\xbf\xbd" "b", "string"},
      {"payload = 2147483647", I(1), "2147483647", "int"},
      {"payload = -2147483648", I(1), "-2147483648", "int"},
      {"payload = 2147483648", I(1), "2.147483648e+09", "float64"},
      {"payload = 1.5", I(1), "1.5", "float64"},
      {"payload = -0", I(1), "-0", "float64"},
      {"payload = 0.5 * 4", I(1), "2", "int"},
      {"payload = NaN", I(1), "NaN", "float64"},
      {"payload = 10n ** 30n", I(1), "1000000000000000000000000000000", "*big.Int"},
      {"payload = -5n", I(1), "-5", "*big.Int"},
      {"payload = Symbol('s')", I(1), "unsupported Javascript type", "jsengine.Unsupported"},
      {"payload = new Date(0)", I(1), "json: cannot unmarshal string into value of type map[string]interface {}", ""},
      {"payload = {toJSON() { return 7 }}", I(1),
       "json: cannot unmarshal number into value of type map[string]interface {}", ""},
      {"var o = {}; o.o = o; payload = o", I(1), "TypeError: cyclic object value", ""},
      {"payload = {big: 1n}", I(1), "TypeError: BigInt value can't be serialized in JSON", ""},
      // Promise reactions run before the payload is read back.
      {"Promise.resolve(5).then(v => { payload = v + 1 })", I(1), "6", "int"},
  };
  for (const auto& c : cases) {
    auto out = testing::RunType("script.js", Params(c.program), c.payload);
    if (c.wantType.empty()) {
      EXPECT_EQ(out.error.Message(), c.want) << c.program;
      EXPECT_TRUE(out.end) << c.program;
      continue;
    }
    ASSERT_FALSE(out.error) << c.program << ": " << out.error.Message();
    EXPECT_FALSE(out.end) << c.program;
    EXPECT_EQ(fmt::FormatValue(out.payload), c.want) << c.program;
    EXPECT_EQ(out.payload.TypeName(), c.wantType) << c.program;
    if (!c.wantMembers.empty()) {
      EXPECT_EQ(MemberTypes(out.payload), c.wantMembers) << c.program;
    }
  }
}

// Undefined and a deleted global both end the route with no error and a nil payload. That differs
// from null, which Conversions expects to pass on as a nil payload without ending.
TEST(ScriptJS, UndefinedEndsTheRouteQuietly) {
  for (const char* program : {"payload = undefined", "delete globalThis.payload", "payload = void 0"}) {
    auto out = testing::RunType("script.js", Params(program), I(1));
    EXPECT_FALSE(out.error) << program << ": " << out.error.Message();
    EXPECT_TRUE(out.end) << program;
    EXPECT_TRUE(out.payload.IsNil()) << program;
  }
}

TEST(ScriptJS, BigIntsCompareAndEncodeByValue) {
  // 2^70 does not fit in 64 bits. The two equal values come from separate runs, so DeepEqual has
  // to compare the numbers and not the objects holding them.
  auto a = testing::RunType("script.js", Params("payload = 2n ** 70n"), I(1)).payload;
  auto b = testing::RunType("script.js", Params("payload = 2n ** 70n"), I(1)).payload;
  auto c = testing::RunType("script.js", Params("payload = 2n ** 71n"), I(1)).payload;
  EXPECT_TRUE(DeepEqual(a, b));
  EXPECT_FALSE(DeepEqual(a, c));
  // All digits are written out; as a double in exponent form the value would not match this text.
  EXPECT_EQ(json::Encode(a).value(), "1180591620717411303424");
  // Back into a program it reads as a number.
  auto again = testing::RunType("script.js", Params("payload = typeof payload"), a);
  EXPECT_EQ(fmt::FormatValue(again.payload), "number");
}

TEST(ScriptJS, ExceptionsFailWithTheThrownValueAsText) {
  // The message is the thrown value converted to a string. When that conversion throws as well, a
  // fixed text takes its place.
  const std::pair<const char*, const char*> cases[] = {
      {"throw new Error('boom')", "Error: boom"},
      {"throw new TypeError('bad')", "TypeError: bad"},
      {"throw 'plain'", "plain"},
      {"throw 42", "42"},
      {"throw Symbol('s')", "Symbol(s)"},
      {"throw {toString() { throw 1 }}", "uncaught exception that cannot be shown as text"},
      {"payload = payload.x.y", "TypeError: payload.x is undefined"},
      {"payload = ;", "SyntaxError: expected expression, got ';'"},
  };
  for (const auto& [program, want] : cases) {
    // Building succeeds even for the program with a syntax error; the error appears only when a
    // payload is run.
    auto p = MustBuild(program);
    ASSERT_TRUE(p);
    // Every payload fails the same way, a syntax error included.
    for (int i = 0; i < 2; ++i) {
      // The payload is an empty object, so payload.x is undefined and reading .y from it throws.
      auto out = testing::Run(*p, Value::OfMap({}));
      EXPECT_EQ(out.error.Message(), want) << program;
      EXPECT_TRUE(out.end);
    }
  }
}

TEST(ScriptJS, GlobalsPersistAcrossPayloads) {
  // Redeclaring a global with var keeps its value, so n goes on counting. The typeof test makes
  // the first run start from 0.
  auto counter = MustBuild("var n = (typeof n === 'number' ? n : 0) + 1; payload = n");
  ASSERT_TRUE(counter);
  for (int64_t want = 1; want <= 3; ++want) EXPECT_EQ(fmt::FormatValue(testing::Run(*counter, S("x")).payload), std::to_string(want));

  // A run that throws keeps what it assigned before the throw.
  auto throwing = MustBuild("count = (typeof count === 'number' ? count : 0) + 1;"
                            "if (count === 2) throw new Error('two'); payload = count");
  ASSERT_TRUE(throwing);
  // The three runs give 1, then the error, then 3: count was already raised to 2 when the second
  // run threw.
  EXPECT_EQ(fmt::FormatValue(testing::Run(*throwing, I(0)).payload), "1");
  EXPECT_EQ(testing::Run(*throwing, I(0)).error.Message(), "Error: two");
  EXPECT_EQ(fmt::FormatValue(testing::Run(*throwing, I(0)).payload), "3");

  // Two processors never share a global scope.
  auto other = MustBuild("var n = (typeof n === 'number' ? n : 0) + 1; payload = n");
  // The same program starts at 1 here although the first processor has already counted to 3.
  EXPECT_EQ(fmt::FormatValue(testing::Run(*other, S("x")).payload), "1");
}

// Each run evaluates the program again in the same global scope. A top-level let, const or class
// from the first run still exists, so declaring it again is a syntax error. A program meant for
// more than one payload has to use var, functions or a nested block.
TEST(ScriptJS, TopLevelLexicalDeclarationsFailTheSecondRun) {
  const std::pair<const char*, const char*> cases[] = {
      {"let x = 1; payload = x", "SyntaxError: redeclaration of let x"},
      {"const y = 2; payload = y", "SyntaxError: redeclaration of const y"},
      {"class C {}; payload = 1", "SyntaxError: redeclaration of let C"},
  };
  for (const auto& [program, want] : cases) {
    auto p = MustBuild(program);
    ASSERT_TRUE(p);
    auto first = testing::Run(*p, I(0));
    EXPECT_FALSE(first.error) << program << ": " << first.error.Message();
    EXPECT_EQ(testing::Run(*p, I(0)).error.Message(), want) << program;
  }
  // These declarations may be repeated in the same scope, so each run gives 1 + 2 + 3 = 6.
  auto plain = MustBuild("var v = 1; w = 2; function f() { return 3 } payload = v + w + f()");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fmt::FormatValue(testing::Run(*plain, I(0)).payload), "6");
}

TEST(ScriptJS, IntegralResultsStayIntAfterTheJitWarmsUp) {
  // The same program must give the same kinds on its thousandth run as on
  // its first, whichever engine tier runs it.
  auto p = MustBuild("payload = payload * 0.5");
  ASSERT_TRUE(p);
  // 4 * 0.5 is a whole number computed from a fraction, so compiled code may hold it as a double;
  // the result must still be the int 2. The assertions end the loop at the first run that differs.
  for (int i = 0; i < 3000; ++i) {
    auto out = testing::Run(*p, I(4));
    ASSERT_EQ(out.payload.TypeName(), "int") << "run " << i;
    ASSERT_EQ(out.payload.AsInt(), 2);
  }
}

TEST(ScriptJS, RunawayProgramsStopAtTheTimeLimit) {
  // Only the payload "spin" makes these programs hang, so the same processor can be tried again
  // with another payload. They cover a plain loop, a loop that catches exceptions, a promise
  // reaction and a regular expression. In the last one, 40 letters followed by "b" can be split
  // among the nested repeats in about 2^39 ways before the match fails.
  const char* programs[] = {
      "if (payload === 'spin') for (;;) {} payload = 'ok:' + payload",
      // Termination cannot be caught.
      "if (payload === 'spin') for (;;) { try { for (;;) {} } catch (e) {} } payload = 'ok:' + payload",
      "if (payload === 'spin') Promise.resolve().then(() => { for (;;) {} }); payload = 'ok:' + payload",
      "if (payload === 'spin') /(a+)+$/.test('a'.repeat(40) + 'b'); payload = 'ok:' + payload",
  };
  for (const char* program : programs) {
    auto p = MustBuild(program, 200);
    ASSERT_TRUE(p);
    auto out = testing::Run(*p, S("spin"));
    // The message quotes the configured limit, here the 200 passed to MustBuild.
    EXPECT_EQ(out.error.Message(), "script.js program exceeded its time limit of 200 ms") << program;
    EXPECT_TRUE(out.end);
    // The engine is still usable afterwards.
    auto next = testing::Run(*p, S("x"));
    EXPECT_FALSE(next.error) << program << ": " << next.error.Message();
    EXPECT_EQ(fmt::FormatValue(next.payload), "ok:x") << program;
  }
}

TEST(ScriptJS, DeepRecursionFailsCleanly) {
  // Deep recursion is slow on a loaded machine; this is not about the limit.
  constexpr int kPatientMs = 60000;
  // Three ways to use up the stack: a script function calling itself, JSON.stringify walking
  // 200000 nested arrays, and recursion that passes through the built-in apply. The let in the
  // second program sits inside a block, so the second run does not redeclare it.
  const char* programs[] = {
      "function f(n) { return f(n + 1) + 1 } if (payload === 'deep') f(0); payload = 'ok'",
      "if (payload === 'deep') { let a = []; for (let i = 0; i < 200000; i++) a = [a]; JSON.stringify(a) } payload = 'ok'",
      "function g() { return [].concat.apply([], [g()]) } if (payload === 'deep') g(); payload = 'ok'",
  };
  for (const char* program : programs) {
    auto p = MustBuild(program, kPatientMs);
    ASSERT_TRUE(p);
    auto out = testing::Run(*p, S("deep"));
    // Only the common part of the message is matched.
    EXPECT_THAT(out.error.Message(), ::testing::HasSubstr("too much recursion")) << program;
    EXPECT_EQ(fmt::FormatValue(testing::Run(*p, S("x")).payload), "ok") << program;
  }
  // A deeply nested payload going out is refused by the engine or by our JSON
  // reader, not a crash.
  auto nested = MustBuild("let a = []; for (let i = 0; i < 100000; i++) a = [a]; payload = a", kPatientMs);
  ASSERT_TRUE(nested);
  EXPECT_EQ(testing::Run(*nested, I(0)).error.Message(), "InternalError: too much recursion");
  // 5000 levels are few enough for the engine to write out, so this time the JSON reader on our
  // side refuses the depth.
  auto deepJson = MustBuild("let a = []; for (let i = 0; i < 5000; i++) a = [a]; payload = a", kPatientMs);
  ASSERT_TRUE(deepJson);
  EXPECT_EQ(testing::Run(*deepJson, I(0)).error.Message(), "invalid JSON: nesting too deep");
}

TEST(ScriptJS, ConcurrentCallersTakeTurns) {
  // Each answer holds the counter and the caller's own payload. The payload shows that the answer
  // reached the right caller, and the counter shows that runs did not overlap.
  auto p = MustBuild("var n = (typeof n === 'number' ? n : 0) + 1; payload = [n, payload]");
  ASSERT_TRUE(p);
  constexpr int kThreads = 8, kPerThread = 250;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Unique across threads, because i stays below 100000: run 7 of thread 3 sends 300007.
        int64_t mine = t * 100000 + i;
        auto out = testing::Run(*p, I(mine));
        // The size is checked before element 1 is read. Numbers inside a returned list are
        // float64, hence the comparison as doubles.
        if (out.error || !out.payload.Is(Kind::List) || out.payload.AsList().size() != 2 ||
            out.payload.AsList()[1].AsFloat64() != static_cast<double>(mine)) {
          ++mismatches;
          continue;
        }
        seen[t].push_back(static_cast<int64_t>(out.payload.AsList()[0].AsFloat64()));
      }
    });
  }
  // The vectors may be read only once every thread has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  std::set<int64_t> all;
  for (const auto& s : seen) {
    // A thread makes its calls one after another, so the counters it sees must rise.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(s.begin(), s.end());
  }
  // Every run saw the counter of exactly one earlier run: no two interleaved.
  ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
  // 2000 distinct values with a smallest of 1 and a largest of 2000 can only be 1 to 2000 without
  // a gap.
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
}

// Sixteen engines are alive together, and all are released when ps leaves scope at the end of a
// round, before the next round builds new ones. Each program adds a different number, so an answer
// from the wrong engine would show.
TEST(ScriptJS, ManyEnginesComeAndGo) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<processor::Processor>> ps;
    for (int i = 0; i < 16; ++i) ps.push_back(MustBuild("payload = payload + " + std::to_string(i)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(testing::Run(*ps[i], I(100)).payload.AsInt(), 100 + i);
  }
}

TEST(ScriptJS, ConstructorErrors) {
  // Raw JSON is used because Params cannot leave out the program or send a limit of 0. Unlike
  // syntax errors in a program, these failures come from building the processor, before any
  // payload.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "script.js program error: not found"},
      {R"({"program":5})", "script.js program error: not a string"},
      {R"({"program":"payload = 1","timeLimit":"x"})", "script.js timeLimit error: not a number"},
      {R"({"program":"payload = 1","timeLimit":0})", "script.js timeLimit must be at least 1"},
  };
  for (const auto& [params, want] : cases) {
    auto p = Build("script.js", params);
    ASSERT_FALSE(p.ok()) << params;
    EXPECT_EQ(p.error().Message(), want);
  }
}

TEST(ScriptJS, Registration) {
  auto reg = processor::FindProcessor("script.js");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Title, "Run JavaScript");
  // Asserted first because the schema is dereferenced below.
  ASSERT_TRUE(reg->ParamsSchema);
  auto schema = json::Encode(*reg->ParamsSchema).value();
  // Fragments are matched rather than the whole schema, so another optional parameter can be added
  // without touching this test.
  EXPECT_THAT(schema, ::testing::HasSubstr(R"("program":{"title":"Program","type":"string"})"));
  EXPECT_THAT(schema, ::testing::HasSubstr(R"("default":1000)"));
  EXPECT_THAT(schema, ::testing::HasSubstr(R"("required":["program"])"));
  EXPECT_THAT(schema, ::testing::HasSubstr(R"("additionalProperties":false)"));
}

}  // namespace
}  // namespace velmora
