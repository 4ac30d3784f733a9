// What users see when an expression is wrong: compile errors that point at
// the column, run-time errors that name the operation and the kinds, and
// the limits that stop hostile expressions.
#include <gtest/gtest.h>

#include "lib/json/json.hpp"
#include "tests/unit/expr/fixture.hpp"

namespace velmora::expr {
namespace {

using exprtest::Eval;
using exprtest::MakeFader;

// One row of the tables below. The message is compared in full, position included, so any change
// of wording or column shows up here.
struct ErrorCase {
  std::string source;
  // Rows that write {} get a default Value, which is nil.
  Value payload;
  std::string want;  // the whole message
};

// Serves both compile and run-time tables: Eval returns either failure through the same Result,
// and the wording of the message tells them apart.
void RunErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto got = Eval(c.source, c.payload);
    // An unexpected success is reported with the value it gave, and the loop moves on, so one bad
    // row does not hide the rest and error() is not read from a success.
    if (got.ok()) {
      ADD_FAILURE() << c.source << ": want error, got " << exprtest::Show(*got);
      continue;
    }
    EXPECT_EQ(got.error().Message(), c.want) << c.source;
  }
}

TEST(ExprCompileErrors, PointAtTheColumn) {
  // Columns start at 1, and running out of input is reported one past the last character: "Payload
  // >" has nine, so column 10. Malformed text gives a syntax error; text that parses but breaks a
  // rule, such as an unknown function, a wrong argument count or a repeated key, gives a compile
  // error. 9223372036854775808 is 2^63 and falls in the second group, since the same digits are
  // accepted after a minus sign. A constant regular expression is checked here too, before
  // anything runs.
  RunErrors({
      {"", {}, "syntax error at column 1: unexpected end of expression"},
      {"Payload >", {}, "syntax error at column 10: unexpected end of expression"},
      {"1 +* 2", {}, "syntax error at column 4: unexpected \"*\""},
      {"(1 + 2", {}, "syntax error at column 7: unexpected end of expression, want \")\" to close the parenthesis"},
      {"[1, 2", {}, "syntax error at column 6: unexpected end of expression, want \"]\" to close the list"},
      {"{a 1}", {}, "syntax error at column 4: unexpected number 1, want \":\" after the map key"},
      {"{1: 2}", {}, "syntax error at column 2: unexpected number 1, want a map key"},
      {"Payload.", {}, "syntax error at column 9: unexpected end of expression, want a member name"},
      {"true ? 1", {}, "syntax error at column 9: unexpected end of expression, want \":\" in conditional"},
      {"Payload 1", {}, "syntax error at column 9: unexpected number 1"},
      {"a not b", {}, "syntax error at column 3: unexpected \"not\""},
      {"a = 1", {}, "syntax error at column 3: unexpected = (comparison is ==)"},
      {"a & b", {}, "syntax error at column 3: unexpected & (logical and is && or and)"},
      {"1 @ 2", {}, "syntax error at column 3: unexpected character \"@\""},
      {"'caf\xC3\xA9' # x", {}, "syntax error at column 8: unexpected character \"#\""},
      {"'abc", {}, "syntax error at column 1: unterminated string"},
      {"`abc", {}, "syntax error at column 1: unterminated raw string"},
      {"'a\\qb'", {}, "syntax error at column 3: unknown escape \\q"},
      {"'\\x4'", {}, "syntax error at column 2: invalid escape \\x: want two hexadecimal digits"},
      {"'\\uD800'", {}, "syntax error at column 2: invalid escape: not a character"},
      {"12abc", {}, "syntax error at column 1: invalid number 12abc"},
      {"0x", {}, "syntax error at column 1: invalid number 0x"},
      {"1__0", {}, "syntax error at column 1: invalid number 1__0"},
      {"99999999999999999999", {}, "syntax error at column 1: integer literal 99999999999999999999 out of range"},
      {"9223372036854775808", {}, "compile error at column 1: integer literal 9223372036854775808 out of range"},
      {"1e999", {}, "syntax error at column 1: float literal 1e999 out of range"},
      {"a[]", {}, "syntax error at column 3: missing index"},
      {"foo(1)", {}, "compile error at column 1: unknown function foo"},
      {"Payload(1)", {}, "compile error at column 1: unknown function Payload"},
      {"(Payload)(1)", {}, "compile error at column 10: only built-in functions and methods can be called"},
      {"upper()", {}, "compile error at column 1: wrong number of arguments for upper: want 1, got 0"},
      {"trim('a', 'b', 'c')", {}, "compile error at column 1: wrong number of arguments for trim: want 1 or 2, got 3"},
      {"min()", {}, "compile error at column 1: wrong number of arguments for min: want at least 1, got 0"},
      {"filter([1], 2)", {}, "compile error at column 13: filter: argument 2 must be a function literal such as x => x > 0"},
      {"x => x", {},
       "compile error at column 1: a function literal (x => ...) is only allowed as the predicate of filter, map, all, "
       "any, none, count or sort"},
      {"len(x => x)", {},
       "compile error at column 5: a function literal (x => ...) is only allowed as the predicate of filter, map, all, "
       "any, none, count or sort"},
      {"{a: 1, a: 2}", {}, "compile error at column 8: duplicate key \"a\" in map literal"},
      {"matches(Payload, '(')", {},
       "compile error at column 18: matches: error parsing regexp: missing ): ("},
      // columns count characters, and lines are named when there are several
      {"'\xC3\xA9\xC3\xA9' +", {}, "syntax error at column 7: unexpected end of expression"},
      {"Payload.level > 1 and\n  Source ==", {}, "syntax error at line 2, column 12: unexpected end of expression"},
  });
}

TEST(ExprRuntimeErrors, NameTheOperationAndKinds) {
  // Level 2.0 is above the 1 that Check() allows, so the Check row gets the method's own error.
  const Value fader = MakeFader("main", 2.0, 1);
  // Here the position comes last and marks the operator, dot, bracket or called name: in "Payload
  // > 5" column 9 is the >. A missing map key gives nil rather than an error, so Payload.a.b on an
  // empty map fails at the second dot, column 10. Integer results must fit in int64: 3037000500
  // squared is 9223372037000250000, just over the maximum of 9223372036854775807. Integer division
  // by zero is an error, while 0.0 / 0.0 gives a NaN that only toJSON refuses. Method arguments
  // are not converted, so Scaled(2) passes an int and is refused.
  RunErrors({
      {"Payload > 5", Value::OfString("x"), "invalid operation: string > int (column 9)"},
      {"'a' + 1", {}, "invalid operation: string + int (column 5)"},
      {"[1] < [2]", {}, "invalid operation: []interface {} < []interface {} (column 5)"},
      {"nil * 2", {}, "invalid operation: <nil> * int (column 5)"},
      {"true + 1", {}, "invalid operation: bool + int (column 6)"},
      {"-'a'", {}, "invalid operation: -string (column 1)"},
      {"!1", {}, "invalid operation: !int (column 1)"},
      {"not 'x'", {}, "invalid operation: not string (column 1)"},
      {"1 and true", {}, "invalid operation: int and ... (operands of and must be bool) (column 3)"},
      {"false || 'x'", {}, "invalid operation: bool || string (operands of || must be bool) (column 7)"},
      {"1 ? 2 : 3", {}, "invalid condition: int, want bool (column 3)"},
      {"1 in 'abc'", {}, "invalid operation: int in string (column 3)"},
      {"1 in {a: 1}", {}, "invalid operation: int in map[string]interface {} (column 3)"},
      {"1 in 5", {}, "invalid operation: int in int (column 3)"},
      {"1 / 0", {}, "division by zero (column 3)"},
      {"1 % 0", {}, "division by zero (column 3)"},
      {"9223372036854775807 + 1", {}, "integer overflow: 9223372036854775807 + 1 (column 21)"},
      {"-9223372036854775808 / -1", {}, "integer overflow: -9223372036854775808 / -1 (column 22)"},
      {"3037000500 * 3037000500", {}, "integer overflow: 3037000500 * 3037000500 (column 12)"},
      {"2 ** 63", {}, "integer overflow: 2 ** 63 (column 3)"},
      {"-Payload", Value::OfUint(~uint64_t{0}), "integer overflow: -18446744073709551615 (column 1)"},
      {"nope", {}, "unknown name nope (column 1)"},
      {"Payload.x", Value::OfInt(1), "cannot access member x of int (column 8)"},
      {"Payload.a.b", Value::OfMap(Map{}), "cannot access member b of <nil> (column 10)"},
      {"Payload.secret", fader, "cannot access unexported field secret of *test.Fader (column 8)"},
      {"Payload.Label", fader, "Label is a method of *test.Fader: call it as Label() (column 8)"},
      {"Payload.Nope", fader, "*test.Fader has no field or method Nope (column 8)"},
      {"Payload.Name()", fader, "Name is a field of *test.Fader, not a method (column 8)"},
      {"Payload.Nope()", fader, "*test.Fader has no method Nope (column 8)"},
      {"Payload.Scaled()", fader, "wrong number of arguments for method Scaled of *test.Fader: want 1, got 0 (column 8)"},
      {"Payload.Scaled(2)", fader, "error calling Scaled: want float64 (column 8)"},
      {"Payload.Check()", fader, "error calling Check: level above unity (column 8)"},
      {"Payload.x()", Value::OfMap(Map{}), "cannot call method x of map[string]interface {} (column 8)"},
      {"[1][3]", {}, "index 3 out of range for []interface {} of length 1 (column 4)"},
      {"[1][-2]", {}, "index -2 out of range for []interface {} of length 1 (column 4)"},
      {"''[0]", {}, "index 0 out of range for string of length 0 (column 3)"},
      {"[1][1.0]", {}, "invalid operation: []interface {}[float64] (index must be an integer) (column 4)"},
      {"{a: 1}[1]", {}, "invalid operation: map[string]interface {}[int] (key must be a string) (column 7)"},
      {"5[0]", {}, "cannot index int (column 2)"},
      {"5[0:]", {}, "cannot slice int (column 2)"},
      {"[1]['a':]", {}, "invalid operation: []interface {}[string:] (slice bounds must be integers) (column 4)"},
      {"upper(1)", {}, "upper: argument is int, want string (column 1)"},
      {"replace('a', 'b', 3)", {}, "replace: argument 3 is int, want string (column 1)"},
      {"len(5)", {}, "len: cannot take the length of int (column 1)"},
      {"join([1], ',')", {}, "join: element 0 is int, want string (column 1)"},
      {"filter([1], x => x)", {}, "filter: predicate returned int, want bool (column 1)"},
      {"sort([1, 'a'])", {}, "sort: cannot order string with int (only numbers or only strings) (column 1)"},
      {"min([])", {}, "min: empty list (column 1)"},
      {"keys([])", {}, "keys: argument is []interface {}, want map (column 1)"},
      {"bytes([256])", {}, "bytes: element 0 (256 of kind int) is not a byte (column 1)"},
      {"int('abc')", {}, "int: strconv.ParseInt: parsing \"abc\": invalid syntax (column 1)"},
      {"int(1e300)", {}, "int: 1e+300 out of range (column 1)"},
      {"float('x')", {}, "float: strconv.ParseFloat: parsing \"x\": invalid syntax (column 1)"},
      {"fromJSON('{')", {}, "fromJSON: " + [] {
         // Takes the expected text from the decoder itself, so this row checks only the prefix and
         // column that the expression adds. If "{" ever decoded, the "?" would make the row fail.
         auto e = json::Decode("{");
         return e.ok() ? std::string("?") : e.error().Message();
       }() + " (column 1)"},
      {"toJSON(0.0 / 0.0)", {}, "toJSON: json: unsupported value: NaN (column 1)"},
      {"matches('a', Payload)", Value::OfString("("), "matches: error parsing regexp: missing ): ( (column 1)"},
      {"Payload.level > 1 and\n  nope", Value::OfMap(Map{{"level", Value::OfInt(2)}}),
       "unknown name nope (line 2, column 3)"},
  });
}

TEST(ExprRuntimeErrors, MethodErrorsStayReachable) {
  // Level 5 exceeds 1, so Check returns its shared CheckFailed error.
  auto got = Eval("Payload.Check()", MakeFader("x", 5, 1));
  ASSERT_FALSE(got.ok());
  // The evaluator adds "error calling Check" and a column to the message, yet the original error
  // must still be found through Is, so that callers can test for a cause without comparing text.
  EXPECT_TRUE(got.error().Is(exprtest::Fader::CheckFailed()));
}

// Nested parentheses, long operator chains, member chains and prefix
// operators all count against the nesting limit; just under it compiles.
TEST(ExprLimits, NestingIsBounded) {
  // nest(2) gives "((1))": n pairs of parentheses around a value that stays 1.
  auto nest = [](int n) { return std::string(static_cast<size_t>(n), '(') + "1" + std::string(static_cast<size_t>(n), ')'); };
  // chain(2) gives "1 + 1 + 1", so the result is n + 1. It has no brackets at all and shows that
  // operators alone use up nesting levels.
  auto chain = [](int n) {
    std::string s = "1";
    for (int i = 0; i < n; ++i) s += " + 1";
    return s;
  };
  // members(2) gives "Payload.a.a". It is used only for compile failures, so no payload with such
  // members is needed.
  auto members = [](int n) {
    std::string s = "Payload";
    for (int i = 0; i < n; ++i) s += ".a";
    return s;
  };
  // Built from the constant so that the expected text follows a change of the limit.
  const std::string tooDeep = "nested too deeply (more than " + std::to_string(kMaxNestingDepth) + " levels)";
  // The chain and member inputs scale with kMaxNestingDepth, but the other counts are fixed.
  // Raising the limit may require raising them as well, the 3000-level inputs first.
  for (const std::string& src : {nest(20000), chain(kMaxNestingDepth + 5), members(kMaxNestingDepth + 5),
                                 std::string(50000, '-') + "1", std::string(50000, '!') + "true",
                                 std::string(3000, '[') + std::string(3000, ']'),
                                 [] {
                                   std::string s;
                                   // Each conditional sits in the else branch of the one before
                                   // it, so the nesting grows to the right.
                                   for (int i = 0; i < 3000; ++i) s += "true ? 1 : ";
                                   return s + "0";
                                 }(),
                                 [] {
                                   std::string s = "2";
                                   // Only the length matters: compilation has to fail, so this
                                   // power is never calculated.
                                   for (int i = 0; i < 5000; ++i) s += " ** 2";
                                   return s;
                                 }()}) {
    // Calls Compile directly, because the limit has to apply before anything is evaluated.
    auto p = Program::Compile(src);
    // The sources run to tens of thousands of characters, so a failure prints just the first 40.
    ASSERT_FALSE(p.ok()) << src.substr(0, 40);
    // Searches for a fragment because the full message also carries a position, which differs
    // between the inputs.
    EXPECT_NE(p.error().Message().find(tooDeep), std::string::npos) << p.error().Message();
  }
  // Parentheses and operators share one expression here, each taking about half of the limit. The
  // nest contributes 1 and the chain its length plus 1: with a limit of 100 that would be 1 + 51 =
  // 52.
  auto ok = Eval(nest(kMaxNestingDepth / 2) + " + " + chain(kMaxNestingDepth / 2));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->AsInt(), 1 + kMaxNestingDepth / 2 + 1);
}

TEST(ExprLimits, SourceLengthIsBounded) {
  // The limit counts bytes of source, blanks included: kMaxSourceBytes + 1 spaces and one digit
  // make the kMaxSourceBytes + 2 named in the message. That message has no column, since the
  // length of the whole text is at fault.
  auto p = Program::Compile(std::string(kMaxSourceBytes + 1, ' ') + "1");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "compile error: expression too long (" + std::to_string(kMaxSourceBytes + 2) +
                                     " bytes, at most " + std::to_string(kMaxSourceBytes) + ")");
}

TEST(ExprLimits, WorkIsBounded) {
  // All elements are equal, so c == a holds on each innermost run, and a count has to visit every
  // element. Nothing ends the three loops early, and the full work would be 8,000,000 innermost
  // runs.
  List hundred(200, Value::OfInt(1));
  const Value payload = Value::OfList(hundred);
  // 200^3 predicate runs
  auto got = Eval("count(Payload, a => count(Payload, b => count(Payload, c => c == a) > 0) > 0)", payload);
  ASSERT_FALSE(got.ok());
  // Compares the beginning only; the column where the limit struck is left open.
  EXPECT_TRUE(got.error().Message().starts_with("evaluation limit exceeded (more than " +
                                                std::to_string(kMaxSteps) + " steps) (column "))
      << got.error().Message();
}

TEST(ExprLimits, AllocationIsBounded) {
  // Each level doubles the text: 2^30 bytes if nothing stopped it.
  std::string src = "[Payload]";
  // The text goes "x", "xx", "xxxx" and so on while the list keeps its single element. Few steps
  // are needed, so the memory limit has to stop this, not the step limit.
  for (int i = 0; i < 30; ++i) src = "map(" + src + ", s => s + s)";
  auto got = Eval(src, Value::OfString("x"));
  ASSERT_FALSE(got.ok());
  // The limit is read from kMaxAllocBytes, and the search leaves room for the position in the
  // message.
  EXPECT_NE(got.error().Message().find("memory limit exceeded (more than " + std::to_string(kMaxAllocBytes) +
                                       " bytes built)"),
            std::string::npos)
      << got.error().Message();
  // Large texts through the scanning built-ins are charged by size.
  auto scan = Eval("count(Payload.list, x => contains(Payload.text, 'needle'))",
                   Value::OfMap(Map{{"list", Value::OfList(List(100000, Value::OfInt(0)))},
                                    {"text", Value::OfString(std::string(1 << 20, 'a'))}}));
  // The needle is absent, so each of the 100,000 calls would have to search a full 1 MiB of text,
  // roughly 10^11 bytes in all. Counting only predicate runs would miss most of that work.
  ASSERT_FALSE(scan.ok());
  EXPECT_NE(scan.error().Message().find("evaluation limit exceeded"), std::string::npos) << scan.error().Message();
}

}  // namespace
}  // namespace velmora::expr
