// The language as users write it: literals, operators and precedence,
// member access, conversions and the built-ins, each case an expression, a
// payload and the value it must give ("kind text").
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/unit/expr/fixture.hpp"

namespace velmora::expr {
namespace {

using exprtest::Eval;
using exprtest::MakeFader;
using exprtest::Show;

// One row of a table: `source` is evaluated with `payload` bound to the name Payload, and the
// shown result must read exactly `want`. A row with `{}` as payload runs with nil there.
struct Case {
  std::string source;
  Value payload;
  std::string want;
};

// Works through the whole table even when rows fail, because both failure forms used here only
// record and carry on. The source text goes into each message, since a line in this helper would
// not tell which row broke.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = Eval(c.source, c.payload);
    // A failed result holds no value to show, so the row is reported with its error and skipped
    // before `*got` is read.
    if (!got.ok()) {
      ADD_FAILURE() << c.source << ": unexpected error " << got.error().Message();
      continue;
    }
    // The text carries the kind as well as the value. "int 3" and "float64 3" are therefore
    // different answers here, although the language itself calls the two numbers equal.
    EXPECT_EQ(Show(*got), c.want) << c.source;
  }
}

// Builds a general list whose elements are all of kind int, not the typed list that
// `Value::OfIntList` gives. With no numbers the result is an empty list, which is still not nil;
// the comparison table depends on that.
Value ints(std::initializer_list<int64_t> xs) {
  List l;
  for (auto x : xs) l.push_back(Value::OfInt(x));
  return Value::OfList(std::move(l));
}

// NaN is unequal to itself, so a row that uses it on both sides shows whether a comparison follows
// the number rules or merely notices that both sides are the same value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A leading zero does not mean octal: `010` is 10, while `0o17` is 15. An exponent makes a float
// even when the number is whole, so `1e3` is float64 1000. The digits 9223372036854775808 are one
// more than the largest int64, so the most negative int can be read only if the minus sign counts
// when the range is judged.
TEST(ExprLiterals, ReadAsTheirKinds) {
  // Quoted texts decode their escapes and backquoted ones keep the backslash. Lists may end in a
  // comma, and words such as `in` and `nil` are plain keys inside a map literal. Maps are shown in
  // key order, so `{b: 2, 'a': 1}` reads `a:1 b:2`.
  RunTable({
      {"42", {}, "int 42"},
      {"0x1F", {}, "int 31"},
      {"0b101", {}, "int 5"},
      {"0o17", {}, "int 15"},
      {"1_000_000", {}, "int 1000000"},
      {"010", {}, "int 10"},
      {"-9223372036854775808", {}, "int -9223372036854775808"},
      {"1.5", {}, "float64 1.5"},
      {"1e3", {}, "float64 1000"},
      {"2.5e-3", {}, "float64 0.0025"},
      {"1e6", {}, "float64 1e+06"},
      {R"('it\'s')", {}, "string it's"},
      {"\"double\"", {}, "string double"},
      {R"('tab\there')", {}, "string tab\there"},
      {R"("\x41\u00e9\U0001F600")", {}, "string A\xC3\xA9\xF0\x9F\x98\x80"},
      {R"(`raw\n`)", {}, "string raw\\n"},
      {"true", {}, "bool true"},
      {"false", {}, "bool false"},
      {"nil", {}, "<nil> <nil>"},
      {"[1, 'a', nil, [2],]", {}, "[]interface {} [1 a <nil> [2]]"},
      {"[]", {}, "[]interface {} []"},
      {"{b: 2, 'a': 1, \"c d\": true}", {}, "map[string]interface {} map[a:1 b:2 c d:true]"},
      {"{}", {}, "map[string]interface {} map[]"},
      {"{in: 1, nil: 2}", {}, "map[string]interface {} map[in:1 nil:2]"},
  });
}

// Integer division cuts toward zero and the remainder takes the sign of the left side: -7 / 2 is
// -3, and -7 % 3 is -1 because -2 * 3 - 1 = -7. Power groups from the right, so 2 ** 3 ** 2 is 2
// ** 9 = 512. It also binds tighter than a leading minus, which makes -2 ** 2 equal to -4. A
// negative exponent turns the result into a float.
TEST(ExprArithmetic, IntegersStayIntFloatsWiden) {
  // Narrow payloads widen before the operator runs: uint8 255 plus 1 is int 256 and does not wrap
  // to 0. A uint payload of 2^63 does not fit an int, yet `-Payload` and `Payload - 1` succeed
  // because their results, -2^63 and 2^63 - 1, do fit. Converting the operand to int first would
  // break both rows.
  RunTable({
      {"1 + 2 * 3", {}, "int 7"},
      {"(1 + 2) * 3", {}, "int 9"},
      {"10 - 4 - 3", {}, "int 3"},
      {"7 / 2", {}, "int 3"},
      {"-7 / 2", {}, "int -3"},
      {"7 % 3", {}, "int 1"},
      {"-7 % 3", {}, "int -1"},
      {"7.0 / 2", {}, "float64 3.5"},
      {"1 + 0.5", {}, "float64 1.5"},
      {"7.5 % 2", {}, "float64 1.5"},
      {"2 ** 10", {}, "int 1024"},
      {"2 ** 3 ** 2", {}, "int 512"},
      {"-2 ** 2", {}, "int -4"},
      {"(-2) ** 63", {}, "int -9223372036854775808"},
      {"2 ** -1", {}, "float64 0.5"},
      {"4 ** 0.5", {}, "float64 2"},
      {"1 / 0.0", {}, "float64 +Inf"},
      {"-Payload", Value::OfUint(uint64_t{1} << 63), "int -9223372036854775808"},
      {"+Payload", Value::OfUint8(7), "int 7"},
      {"Payload * 2", Value::OfInt(21), "int 42"},
      {"Payload * 2", Value::OfFloat64(1.5), "float64 3"},
      {"Payload * 2", Value::OfInt32(21), "int 42"},
      {"Payload * 2", Value::OfFloat32(1.5f), "float64 3"},
      {"Payload + 1", Value::OfUint8(255), "int 256"},
      {"Payload - 1", Value::OfUint(uint64_t{1} << 63), "int 9223372036854775807"},
      {"'con' + 'cat'", {}, "string concat"},
      {"[1] + [2, 3]", {}, "[]interface {} [1 2 3]"},
      {"Payload + Payload", Value::OfBytes(Bytes{1, 2}), "[]uint8 [1 2 1 2]"},
  });
}

// The largest uint64 must stay above the largest int64; cast to a signed number it would become -1
// and the order would turn round. Different kinds such as 1 and '1' are simply unequal, with no
// error. Lists and maps compare element by element under the same number rules, so [1, 2] equals
// [1, 2.0].
TEST(ExprComparison, NumbersByValueAcrossWidths) {
  // With NaN both `< 1` and `>= 1` are false, so `>=` cannot be worked out as the opposite of `<`.
  // A typed list equals a general list with equal elements, but bytes do not equal a text with the
  // same content, and an empty list is not nil.
  RunTable({
      {"1 == 1.0", {}, "bool true"},
      {"Payload == 5", Value::OfInt32(5), "bool true"},
      {"Payload == 5", Value::OfUint8(5), "bool true"},
      {"Payload == 5.0", Value::OfFloat32(5), "bool true"},
      {"Payload > 9223372036854775807", Value::OfUint(~uint64_t{0}), "bool true"},
      {"Payload < -1", Value::OfUint(~uint64_t{0}), "bool false"},
      // exact, not through double: 2^53 + 1 is no float64
      {"9007199254740993 == 9007199254740992.0", {}, "bool false"},
      {"9007199254740992 == 9007199254740992.0", {}, "bool true"},
      {"9007199254740993 > 9007199254740992.0", {}, "bool true"},
      {"1 < 1.5", {}, "bool true"},
      {"2 >= 2", {}, "bool true"},
      {"'a' < 'b'", {}, "bool true"},
      {"'b' <= 'a'", {}, "bool false"},
      {"nil == nil", {}, "bool true"},
      {"Payload == nil", ints({}), "bool false"},
      {"1 == '1'", {}, "bool false"},
      {"1 != '1'", {}, "bool true"},
      {"[1, 2] == [1, 2.0]", {}, "bool true"},
      {"[1, 2] == [2, 1]", {}, "bool false"},
      {"{a: 1} == {a: 1.0}", {}, "bool true"},
      {"{a: 1} == {a: 1, b: 2}", {}, "bool false"},
      {"Payload == Payload", Value::OfFloat64(kNaN), "bool false"},
      {"Payload != Payload", Value::OfFloat64(kNaN), "bool true"},
      {"Payload < 1 or Payload >= 1", Value::OfFloat64(kNaN), "bool false"},
      {"Payload == [1, 2]", Value::OfIntList({1, 2}), "bool true"},
      {"Payload == ['a']", Value::OfStringList({"a"}), "bool true"},
      {"Payload == 'hi'", Value::OfBytes(Bytes{'h', 'i'}), "bool false"},
      {"Payload == Payload", MakeFader("a", 0.5, 1), "bool true"},
  });
}

// `true or nope` and `true ? 1 : nope` succeed because the side that is not needed is not
// evaluated: an unknown name becomes an error only when a run looks it up. The same goes for the
// division by zero after `false and`.
TEST(ExprLogic, ShortCircuitAndPrecedence) {
  RunTable({
      {"true and false", {}, "bool false"},
      {"true && !false", {}, "bool true"},
      {"false or true", {}, "bool true"},
      {"false || false", {}, "bool false"},
      {"false and 1 / 0 == 1", {}, "bool false"},
      {"true or nope", {}, "bool true"},
      {"not true or true", {}, "bool true"},
      {"not 1 == 2", {}, "bool true"},
      {"!true == false", {}, "bool true"},
      {"not not true", {}, "bool true"},
      {"true or false and false", {}, "bool true"},
      {"1 + 2 == 3 and 'a' < 'b'", {}, "bool true"},
      {"Payload > 5 ? 'big' : 'small'", Value::OfInt(7), "string big"},
      {"Payload > 5 ? 'big' : 'small'", Value::OfInt(3), "string small"},
      {"false ? 1 : true ? 2 : 3", {}, "int 2"},
      {"true ? false ? 1 : 2 : 3", {}, "int 2"},
      {"true ? 1 : nope", {}, "int 1"},
      {"Payload.missing ?? 'default'", Value::OfMap(Map{}), "string default"},
      {"Payload.a ?? 'default'", Value::OfMap(Map{{"a", Value::OfBool(false)}}), "bool false"},
      {"nil ?? nil ?? 3", {}, "int 3"},
  });
}

// What `in` looks at depends on the right side: elements of a list, keys of a map, a piece of a
// text, or member names of a record. List search uses the language's number equality, so 2.0 is
// found among ints and 104 is found in the bytes of "hi", where 'h' is 104. On a record, methods
// such as Label count as members and private fields do not.
TEST(ExprMembership, ListsMapsTextsRecords) {
  RunTable({
      {"2 in [1, 2]", {}, "bool true"},
      {"2.0 in [1, 2]", {}, "bool true"},
      {"3 not in [1, 2]", {}, "bool true"},
      {"'a' in Payload", Value::OfStringList({"a", "b"}), "bool true"},
      {"104 in Payload", Value::OfBytes(Bytes{'h', 'i'}), "bool true"},
      {"'a' in {a: 1}", {}, "bool true"},
      {"'x' not in {a: 1}", {}, "bool true"},
      {"'ell' in 'hello'", {}, "bool true"},
      {"'' in 'x'", {}, "bool true"},
      {"'Level' in Payload", MakeFader("a", 0.5, 1), "bool true"},
      {"'Label' in Payload", MakeFader("a", 0.5, 1), "bool true"},
      {"'secret' in Payload", MakeFader("a", 0.5, 1), "bool false"},
      {"not 2 in [1]", {}, "bool true"},
  });
}

TEST(ExprAccess, MembersIndexesSlices) {
  // The key `in` is also an operator word, so `Payload.in` shows that such a word is an ordinary
  // member name after a dot. Its value 1 then serves as a computed index:
  // `Payload.list[Payload.in]` is element 1, which is 20.
  const Value nested = Value::OfMap(Map{
      {"a", Value::OfMap(Map{{"b", Value::OfString("deep")}})},
      {"list", ints({10, 20, 30})},
      {"in", Value::OfInt(1)},
  });
  // Negative indexes count from the end. Slice bounds outside the list, or in reverse order, give
  // an empty list and no error. Texts are indexed by character, not byte, so position 1 of
  // "h\xC3\xA9llo" is a whole two-byte letter. Once `?.` meets nil the rest of the chain is
  // skipped, which is why `Payload?.x.y` is nil although `.y` is a plain access. Slices of typed
  // lists and bytes keep their kind.
  RunTable({
      {"Payload.a.b", nested, "string deep"},
      {"Payload['a']['b']", nested, "string deep"},
      {"Payload.in", nested, "int 1"},
      {"Payload.nothing", nested, "<nil> <nil>"},
      {"Payload?.a?.b", {}, "<nil> <nil>"},
      {"Payload?.x.y", {}, "<nil> <nil>"},
      {"Payload?.Label()", {}, "<nil> <nil>"},
      {"Payload.list[0]", nested, "int 10"},
      {"Payload.list[-1]", nested, "int 30"},
      {"Payload.list[Payload.in]", nested, "int 20"},
      {"Payload[1]", Value::OfBytes(Bytes{7, 8}), "uint8 8"},
      {"Payload[0]", Value::OfStringList({"s"}), "string s"},
      {"'h\xC3\xA9llo'[1]", {}, "string \xC3\xA9"},
      {"'h\xC3\xA9llo'[-1]", {}, "string o"},
      {"[1, 2, 3, 4][1:3]", {}, "[]interface {} [2 3]"},
      {"[1, 2, 3][-2:]", {}, "[]interface {} [2 3]"},
      {"[1, 2, 3][:-1]", {}, "[]interface {} [1 2]"},
      {"[1, 2, 3][5:]", {}, "[]interface {} []"},
      {"[1, 2, 3][2:1]", {}, "[]interface {} []"},
      {"[1, 2, 3][:]", {}, "[]interface {} [1 2 3]"},
      {"'h\xC3\xA9llo'[1:3]", {}, "string \xC3\xA9l"},
      {"Payload[1:]", Value::OfBytes(Bytes{1, 2, 3}), "[]uint8 [2 3]"},
      {"Payload[:1]", Value::OfStringList({"a", "b"}), "[]string [a]"},
      {"Payload.Name", MakeFader("main", 0.5, 3), "string main"},
      {"Payload['Level']", MakeFader("main", 0.5, 3), "float64 0.5"},
      {"Payload.Channel", MakeFader("main", 0.5, 3), "int32 3"},
      {"Payload.Channel + 1", MakeFader("main", 0.5, 3), "int 4"},
      {"Payload.Label()", MakeFader("main", 0.5, 3), "string main@3"},
      {"Payload.Scaled(2.0)", MakeFader("main", 0.5, 3), "float64 1"},
      {"Payload.Touch()", MakeFader("main", 0.5, 3), "<nil> <nil>"},
      {"Payload.Check()", MakeFader("main", 0.5, 3), "bool true"},
      {"Source", {}, "string desk"},
      {"End", {}, "bool false"},
  });
}

// Lengths and positions count characters: the first `l` of "h\xC3\xA9llo" is at 2, though it is
// the fourth byte. Splitting an empty text still gives one empty piece. Replacing an empty text
// inserts before each character and at the end, so 'ab' becomes '-a-b-'. Changing case keeps a
// character that has no single-letter counterpart, such as \xC3\x9F.
TEST(ExprBuiltins, Texts) {
  // Two C++ details matter when editing rows. A literal is split after a hex escape when the next
  // letter is a hex digit, because "\x9Fe" would be read as one longer escape. Backslashes in a
  // quoted pattern pass through two readers: four in the C++ source are two in the expression and
  // one in the regular expression.
  RunTable({
      {"len('h\xC3\xA9llo')", {}, "int 5"},
      {"len([1, 2])", {}, "int 2"},
      {"len({a: 1})", {}, "int 1"},
      {"len(Payload)", Value::OfBytes(Bytes{1, 2, 3}), "int 3"},
      {"upper('Stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9')", {}, "string STRA\xC3\x9F" "E \xC3\x89T\xC3\x89"},
      {"lower('\xD0\x9F\xD0\xA0\xD0\x98 ABC')", {}, "string \xD0\xBF\xD1\x80\xD0\xB8 abc"},
      {"trim('  x y \\n')", {}, "string x y"},
      {"trim('--x-', '-')", {}, "string x"},
      {"trim('   ')", {}, "string "},
      {"trimPrefix('/cue/1', '/cue/')", {}, "string 1"},
      {"trimSuffix('a.wav', '.wav')", {}, "string a"},
      {"split('a,b,,c', ',')", {}, "[]interface {} [a b  c]"},
      {"split('h\xC3\xA9', '')", {}, "[]interface {} [h \xC3\xA9]"},
      {"len(split('', ','))", {}, "int 1"},
      {"join(['a', 'b'], '-')", {}, "string a-b"},
      {"join(Payload, '/')", Value::OfStringList({"x", "y"}), "string x/y"},
      {"join([], ',')", {}, "string "},
      {"replace('a.b.c', '.', '/')", {}, "string a/b/c"},
      {"replace('ab', '', '-')", {}, "string -a-b-"},
      {"contains('hello', 'ell')", {}, "bool true"},
      {"startsWith('/cue/1', '/cue')", {}, "bool true"},
      {"endsWith('/cue/1', '/2')", {}, "bool false"},
      {"indexOf('h\xC3\xA9llo', 'l')", {}, "int 2"},
      {"indexOf('abc', 'z')", {}, "int -1"},
      {"matches('cue 12', '^cue \\\\d+$')", {}, "bool true"},
      {"matches('Cue', `(?i)^cue`)", {}, "bool true"},
      {"matches('abc', Payload)", Value::OfString("b+"), "bool true"},
      {"matches('xyz', Payload)", Value::OfString("b+"), "bool false"},
  });
}

// `round` takes halves away from zero, so -2.5 gives -3, while `int` just drops the fraction.
// `min` and `max` return the winning element in its own kind: max(3, 1.5, 2) is int 3 and min is
// float64 1.5. Elements of bytes come out as int, not uint8. One float in `sum` makes the total a
// float, and an empty list sums to int 0.
TEST(ExprBuiltins, NumbersAndConversions) {
  // The shown text names only the outer kind, so the row reading `.a` from the decoded JSON is the
  // one that proves JSON numbers arrive as float64. Encoding sorts map keys, writes `<` as an
  // escape and turns bytes into base64, where "hi" becomes "aGk=". Decoding accepts bytes as well
  // as text.
  RunTable({
      {"abs(-3)", {}, "int 3"},
      {"abs(-2.5)", {}, "float64 2.5"},
      {"int(3.9)", {}, "int 3"},
      {"int(-3.9)", {}, "int -3"},
      {"int('42')", {}, "int 42"},
      {"int(Payload)", Value::OfUint8(200), "int 200"},
      {"float(2)", {}, "float64 2"},
      {"float('2.5')", {}, "float64 2.5"},
      {"float(Payload)", Value::OfFloat32(0.5f), "float64 0.5"},
      {"round(2.5)", {}, "float64 3"},
      {"round(-2.5)", {}, "float64 -3"},
      {"floor(-1.5)", {}, "float64 -2"},
      {"ceil(1.2)", {}, "float64 2"},
      {"round(7)", {}, "int 7"},
      {"min(3, 1.5, 2)", {}, "float64 1.5"},
      {"max(3, 1.5, 2)", {}, "int 3"},
      {"min([4, 2, 8])", {}, "int 2"},
      {"max(['b', 'c', 'a'])", {}, "string c"},
      {"max(Payload)", Value::OfBytes(Bytes{3, 9, 1}), "int 9"},
      {"sum([1, 2, 3])", {}, "int 6"},
      {"sum([1, 2.5])", {}, "float64 3.5"},
      {"sum([])", {}, "int 0"},
      {"string(1.5)", {}, "string 1.5"},
      {"string(1000000.0)", {}, "string 1e+06"},
      {"string([1, 'a'])", {}, "string [1 a]"},
      {"string(nil)", {}, "string <nil>"},
      {"string(Payload)", Value::OfBytes(Bytes{'h', 'i'}), "string hi"},
      {"'n=' + string(42)", {}, "string n=42"},
      {"bytes('hi')", {}, "[]uint8 [104 105]"},
      {"bytes([1, 255])", {}, "[]uint8 [1 255]"},
      {"bytes(Payload)", Value::OfIntList({7}), "[]uint8 [7]"},
      {"type(1)", {}, "string int"},
      {"type(1.0)", {}, "string float64"},
      {"type('')", {}, "string string"},
      {"type([])", {}, "string []interface {}"},
      {"type({})", {}, "string map[string]interface {}"},
      {"type(nil)", {}, "string <nil>"},
      {"type(Payload)", MakeFader("a", 0, 1), "string *test.Fader"},
      {"type(Payload)", Value::OfBytes(Bytes{}), "string []uint8"},
      {"toJSON({b: [1, 2.5, 'x<'], a: nil})", {}, "string {\"a\":null,\"b\":[1,2.5,\"x\\u003c\"]}"},
      {"toJSON(Payload)", Value::OfBytes(Bytes{'h', 'i'}), "string \"aGk=\""},
      {"fromJSON('{\"a\": [1, true]}')", {}, "map[string]interface {} map[a:[1 true]]"},
      {"fromJSON('{\"a\": 1}').a", {}, "float64 1"},
      {"fromJSON(Payload)", Value::OfBytes(Bytes{'[', '2', ']'}), "[]interface {} [2]"},
  });
}

// On an empty list `all` is true, `any` is false and `first` is nil. The row with three objects
// needs a stable sort: the keys are 1, 0, 1 and the two objects with key 1 must keep their order,
// giving 1 0 2 and not 1 2 0. `values` follows the sorted order of the keys, so {b: 1, a: 2} gives
// [2 1].
TEST(ExprBuiltins, ListsAndMaps) {
  // In the nested filter, x = 1 leaves the inner list [3, 4] and is dropped, x = 2 leaves [2, 4]
  // and stays, and x = 3 leaves [2, 3] and stays. In the shadowing row the payload is 100, so a
  // wrong lookup would give 101 and not 2.
  RunTable({
      {"first([3, 4])", {}, "int 3"},
      {"last([3, 4])", {}, "int 4"},
      {"first([])", {}, "<nil> <nil>"},
      {"filter([1, 5, 2, 8], x => x > 2)", {}, "[]interface {} [5 8]"},
      {"map([1, 2], x => x * 10)", {}, "[]interface {} [10 20]"},
      {"map(Payload, b => b + 1)", Value::OfBytes(Bytes{1, 2}), "[]interface {} [2 3]"},
      {"all([1, 2], x => x > 0)", {}, "bool true"},
      {"all([], x => false)", {}, "bool true"},
      {"any([1, 2], x => x > 1)", {}, "bool true"},
      {"any([], x => true)", {}, "bool false"},
      {"none([1, 2], x => x > 5)", {}, "bool true"},
      {"count([1, 2, 3], x => x % 2 == 1)", {}, "int 2"},
      // nested predicates see their own and the outer parameter
      {"map([1, 2], x => map([10, 20], y => x + y))", {}, "[]interface {} [[11 21] [12 22]]"},
      {"filter([1, 2, 3], x => x in filter([2, 3, 4], y => y != x + 1))", {}, "[]interface {} [2 3]"},
      // a parameter shadows an environment name
      {"map([1], Payload => Payload + 1)", Value::OfInt(100), "[]interface {} [2]"},
      {"sort([3, 1.5, 2])", {}, "[]interface {} [1.5 2 3]"},
      {"sort(['b', 'a'])", {}, "[]interface {} [a b]"},
      {"sort([{n: 'b', v: 1}, {n: 'a', v: 2}], e => e.n)", {}, "[]interface {} [map[n:a v:2] map[n:b v:1]]"},
      {"map(sort([{k: 1, i: 0}, {k: 0, i: 1}, {k: 1, i: 2}], e => e.k), e => e.i)", {}, "[]interface {} [1 0 2]"},
      {"sort([])", {}, "[]interface {} []"},
      {"reverse([1, 2, 3])", {}, "[]interface {} [3 2 1]"},
      {"reverse('h\xC3\xA9y')", {}, "string y\xC3\xA9h"},
      {"reverse(Payload)", Value::OfBytes(Bytes{1, 2}), "[]uint8 [2 1]"},
      {"keys({b: 1, a: 2})", {}, "[]interface {} [a b]"},
      {"values({b: 1, a: 2})", {}, "[]interface {} [2 1]"},
  });
}

// NaN is neither less than nor greater than any number, so an order built from `<` alone would be
// inconsistent and the outcome could depend on where NaN starts. Here it starts in the middle and
// has to be moved to the end, past an int and a float that are sorted together.
TEST(ExprBuiltins, SortPutsNaNLast) {
  List l{Value::OfFloat64(2), Value::OfFloat64(kNaN), Value::OfInt(1)};
  auto got = Eval("sort(Payload)", Value::OfList(l));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Show(*got), "[]interface {} [1 2 NaN]");
}

TEST(ExprEnvironment, RecordFieldsAreNames) {
  auto p = Program::Compile("Name + ':' + string(Level)");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Value fader = MakeFader("main", 0.25, 1);
  // The record takes the place of the usual envelope: its field names are looked up directly,
  // without a leading `Payload.`.
  auto got = p->Run(RecordEnvironment(fader.AsRecord()));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Show(*got), "string main:0.25");
  // private fields are not names
  auto hidden = Program::Compile("secret");
  // Compiling succeeds because names are resolved at run time against whichever environment is
  // given. The error therefore has to be looked for in the run.
  ASSERT_TRUE(hidden.ok());
  auto err = hidden->Run(RecordEnvironment(fader.AsRecord()));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "unknown name secret (column 1)");
}

// The program keeps the expression and each run brings its own names, so the loop must see 0, 2
// and 4. A payload remembered from an earlier run would repeat the first result.
TEST(ExprProgram, CompiledOnceRunsManyTimes) {
  auto p = Program::Compile("Payload * 2");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Source(), "Payload * 2");
  for (int i = 0; i < 3; ++i) {
    Map names{{"Payload", Value::OfInt(i)}};
    auto got = p->Run(MapEnvironment(names));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->AsInt(), 2 * i);
  }
  // A default-made program has no expression in it. Running it must come back as an error, which
  // callers can handle like any other failed run.
  Program empty;
  Map none;
  EXPECT_FALSE(empty.Run(MapEnvironment(none)).ok());
}

// The C++ function must agree with `==` in the expression language: int32 3 equals float64 3, NaN
// does not equal itself, and a typed list equals a general one with equal numbers. Emptiness does
// not make values equal, so nil, an empty list and an empty map stay distinct. The change filter
// uses stricter rules, where kinds must match too.
TEST(ExprEqual, PublicEqualityMatchesTheOperator) {
  EXPECT_TRUE(Equal(Value::OfInt32(3), Value::OfFloat64(3)));
  EXPECT_FALSE(Equal(Value::OfFloat64(kNaN), Value::OfFloat64(kNaN)));
  EXPECT_TRUE(Equal(Value::OfIntList({1}), Value::OfList({Value::OfUint8(1)})));
  EXPECT_FALSE(Equal(Value(), Value::OfList({})));
  EXPECT_FALSE(Equal(Value::OfMap(Map{}), Value::OfList({})));
}

}  // namespace
}  // namespace velmora::expr
