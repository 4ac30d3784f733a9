/*
 * Fixes the exact text that the formatting library gives for Values: the default form, the type
 * names, the printf-style verbs, and the Sprint and Quote helpers. The pieces depend on each
 * other, since Sprintf falls back on type names and default text when a verb does not suit its
 * argument. Misuse of a format shows up as a marker inside the output and not as a separate error,
 * so those markers are compared like any other result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/fmt/fmt.hpp"
#include "tests/unit/core/test_records.hpp"

namespace velmora {
namespace {

using testing::MakePoint;
using testing::MakeResponse;

Value S(const char* s) { return Value::OfString(s); }
Value I(int64_t i) { return Value::OfInt(i); }
Value F(double d) { return Value::OfFloat64(d); }

// One value with its two expected texts: plain is FormatValue's default, and plus is the form with
// its second argument true, which adds field names to records.
struct DefaultFormCase {
  Value value;
  std::string plain;
  std::string plus;
};

TEST(DefaultTextForm, EveryKind) {
  // Floats switch to an exponent at the edges shown: 100000 stays plain but 1000000 becomes 1e+06,
  // and 0.0001 stays but 0.00001 becomes 1e-05. Map keys come out sorted, so b inserted before a
  // still prints a first. Only the records differ between the two forms, and the flag reaches
  // records nested in a list as well.
  const DefaultFormCase cases[] = {
      {S("abc"), "abc", "abc"},
      {Value::OfBytes(Bytes{104, 105}), "[104 105]", "[104 105]"},
      {I(7), "7", "7"},
      {I(-7), "-7", "-7"},
      {Value::OfUint(std::numeric_limits<uint64_t>::max()), "18446744073709551615", "18446744073709551615"},
      {Value::OfUint8(255), "255", "255"},
      {Value::OfInt32(-3), "-3", "-3"},
      {F(1000000), "1e+06", "1e+06"},
      {F(100000), "100000", "100000"},
      {F(0.00001), "1e-05", "1e-05"},
      {F(0.0001), "0.0001", "0.0001"},
      {F(2.5), "2.5", "2.5"},
      {F(123456789), "1.23456789e+08", "1.23456789e+08"},
      {F(1e100), "1e+100", "1e+100"},
      {F(-0.0), "-0", "-0"},
      {F(std::nan("")), "NaN", "NaN"},
      {F(-INFINITY), "-Inf", "-Inf"},
      {Value::OfFloat32(0.1f), "0.1", "0.1"},
      {Value::OfFloat32(16777216.0f), "1.6777216e+07", "1.6777216e+07"},
      {Value::OfBool(true), "true", "true"},
      {Value(), "<nil>", "<nil>"},
      {Value::OfMap(Map{{"b", F(2)}, {"a", F(1)}}), "map[a:1 b:2]", "map[a:1 b:2]"},
      {Value::OfList(List{I(1), S("x"), Value()}), "[1 x <nil>]", "[1 x <nil>]"},
      {Value::OfStringList({"a", "b"}), "[a b]", "[a b]"},
      {Value::OfIntList({1, 2}), "[1 2]", "[1 2]"},
      {MakeResponse(200, Bytes{104, 105}), "{200 [104 105]}", "{Status:200 Body:[104 105]}"},
      {MakePoint(1, 2), "&{1 2 s}", "&{X:1 Y:2 secret:s}"},
      {Value::OfList(List{MakeResponse(1, {})}), "[{1 []}]", "[{Status:1 Body:[]}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::FormatValue(c.value), c.plain) << c.plain;
    EXPECT_EQ(fmt::FormatValue(c.value, true), c.plus) << c.plus;
  }
}

TEST(TypeNames, AsPrinted) {
  // The values are mostly zero or empty because the name depends on the kind and not the contents.
  // Typed lists and the generic list have different names, and the two records show one name with
  // a leading star and one without.
  const std::pair<Value, std::string> cases[] = {
      {Value::OfBytes(Bytes{}), "[]uint8"},
      {S(""), "string"},
      {I(0), "int"},
      {Value::OfUint(0), "uint"},
      {Value::OfUint8(0), "uint8"},
      {Value::OfInt32(0), "int32"},
      {Value::OfInt64(0), "int64"},
      {Value::OfFloat32(0), "float32"},
      {F(0), "float64"},
      {Value::OfBool(false), "bool"},
      {Value(), "<nil>"},
      {Value::OfMap({}), "map[string]interface {}"},
      {Value::OfList({}), "[]interface {}"},
      {Value::OfStringList({}), "[]string"},
      {Value::OfIntList({}), "[]int"},
      {MakePoint(0, 0), "*test.Point"},
      {MakeResponse(0, {}), "test.Response"},
  };
  for (const auto& [v, name] : cases) EXPECT_EQ(v.TypeName(), name);
}

struct SprintfCase {
  std::string format;
  std::vector<Value> args;
  std::string want;
};

TEST(Sprintf, Verbs) {
  // A mismatched verb yields a marker with the type and value, as in %!s(int=5); a missing
  // argument, a spare one and a lone trailing percent each have their own. Width counts the sign,
  // so %05d of -42 is -0042 with the zeros after the minus. Hex of a negative number is a sign and
  // magnitude, -ff, not two's complement. In %*d the first argument, 4, is the width and the
  // second, 7, is the number.
  const SprintfCase cases[] = {
      {"%v", {I(5)}, "5"},
      {"%+v", {MakeResponse(200, {})}, "{Status:200 Body:[]}"},
      {"%T", {F(1)}, "float64"},
      {"%T", {Value()}, "<nil>"},
      {"%s", {S("hi")}, "hi"},
      {"%s", {Value::OfBytes(Bytes{104, 105})}, "hi"},
      {"%s", {I(5)}, "%!s(int=5)"},
      {"%d", {S("x")}, "%!d(string=x)"},
      {"%d", {Value()}, "%!d(<nil>)"},
      {"%d", {I(-42)}, "-42"},
      {"%d", {Value::OfList({I(1), I(2)})}, "[1 2]"},
      {"%d", {Value::OfBytes(Bytes{1, 2})}, "[1 2]"},
      {"%5d|%-5d|%05d", {I(42), I(42), I(-42)}, "   42|42   |-0042"},
      {"%+d", {I(3)}, "+3"},
      {"%q", {S("a\"b\n")}, "\"a\\\"b\\n\""},
      {"%q", {I(65)}, "'A'"},
      {"%x", {I(255)}, "ff"},
      {"%X", {I(255)}, "FF"},
      {"%#x", {I(255)}, "0xff"},
      {"%x", {I(-255)}, "-ff"},
      {"%x", {S("hi")}, "6869"},
      {"% x", {Value::OfBytes(Bytes{1, 171})}, "01 ab"},
      {"%c", {I(0x263A)}, "\xe2\x98\xba"},
      {"%b", {I(5)}, "101"},
      {"%o", {I(8)}, "10"},
      {"%U", {I(0x41)}, "U+0041"},
      {"%t", {Value::OfBool(true)}, "true"},
      {"%f", {F(3.14159)}, "3.141590"},
      {"%.2f", {F(3.14159)}, "3.14"},
      {"%8.3f", {F(-3.14159)}, "  -3.142"},
      {"%e", {F(1234.5678)}, "1.234568e+03"},
      {"%g", {F(1e6)}, "1e+06"},
      {"%g", {F(0.5)}, "0.5"},
      {"%v", {Value::OfFloat32(0.1f)}, "0.1"},
      {"%.3s", {S("abcdef")}, "abc"},
      {"%6s|%-6s", {S("ab"), S("ab")}, "    ab|ab    "},
      {"%%", {}, "%"},
      {"%d %d", {I(1)}, "1 %!d(MISSING)"},
      {"%d", {I(1), S("x")}, "1%!(EXTRA string=x)"},
      {"%z", {I(1)}, "%!z(int=1)"},
      {"100%", {}, "100%!(NOVERB)"},
      {"%*d", {I(4), I(7)}, "   7"},
      {"%s-%d", {S("src"), I(5)}, "src-5"},
      {"%v", {Value::OfMap(Map{{"k", S("v")}})}, "map[k:v]"},
  };
  for (const auto& c : cases) {
    // The format string labels a failure, since the cases have no names and many share the same
    // arguments.
    EXPECT_EQ(fmt::Sprintf(c.format, c.args), c.want) << c.format;
  }
}

TEST(Sprint, SpacesBetweenNonStrings) {
  std::vector<Value> args{I(1), I(2), S("a"), I(3), S("b"), S("c")};
  // Sprint puts a space only where neither neighbour is a string: between 1 and 2, but not around
  // "a" or between "b" and "c". Sprintln separates all of them and ends with a newline.
  EXPECT_EQ(fmt::Sprint(args), "1 2a3bc");
  EXPECT_EQ(fmt::Sprintln(args), "1 2 a 3 b c\n");
}

TEST(Quote, EscapesAndInvalidUtf8) {
  EXPECT_EQ(fmt::Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(fmt::Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(fmt::Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(fmt::Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
}

}  // namespace
}  // namespace velmora
