/*
 * Checks the JSON encoder and decoder against exact text, value kinds and error messages. Encoding
 * tests hand built values to json::Encode and compare the output; decoding tests parse text and
 * then look into the Map, List and scalar values that come back. One test sends a value through
 * both directions and compares the ends with DeepEqual, and the last covers Event::ToJSON. The
 * record cases rely on the field descriptions in test_records.hpp for their JSON names and for
 * which fields are left out.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal/common/common.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/core/test_records.hpp"

namespace velmora {
namespace {

Value S(const char* s) { return Value::OfString(s); }
Value F(double d) { return Value::OfFloat64(d); }

TEST(JsonEncode, Rules) {
  // Map keys come out in order, a before b, though b is listed first; record fields keep their
  // declared order. Plain digits give way to an exponent at 1e21 and below 1e-6. The float32 row
  // must print 0.1, not the longer digits that 0.1f gains when widened to a double. Status 204 has
  // an empty body, which omitEmpty drops, and the point's unexported secret does not appear.
  const std::pair<Value, std::string> cases[] = {
      {Value::OfMap(Map{{"b", F(1)}, {"a", S("x")}}), R"({"a":"x","b":1})"},
      {S("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {S("line\u2028sep\u2029"), R"("line\u2028sep\u2029")"},
      {S("bad\xff"), R"("bad\ufffd")"},
      {S("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")"},
      {F(1e21), "1e+21"},
      {F(1e20), "100000000000000000000"},
      {F(0.000001), "0.000001"},
      {F(0.0000001), "1e-7"},
      {F(1.5), "1.5"},
      {F(-0.0), "-0"},
      {Value::OfFloat32(0.1f), "0.1"},
      {Value::OfInt(-3), "-3"},
      {Value::OfUint8(200), "200"},
      {Value::OfBytes(Bytes{'h', 'i', '!'}), R"("aGkh")"},
      {Value::OfBytes(Bytes{1}), R"("AQ==")"},
      {Value::OfBytes(Bytes{}), R"("")"},
      {Value(), "null"},
      {Value::OfList(List{Value::OfBool(true), Value()}), "[true,null]"},
      {Value::OfStringList({"a"}), R"(["a"])"},
      {Value::OfIntList({1, 2}), "[1,2]"},
      {testing::MakeResponse(200, Bytes{'h', 'i'}), R"({"status":200,"body":"aGk="})"},
      {testing::MakeResponse(204, {}), R"({"status":204})"},
      {testing::MakePoint(1, 2), R"({"X":1,"Y":2})"},
  };
  for (const auto& [v, want] : cases) {
    auto got = json::Encode(v);
    // ASSERT leaves the test here on failure, so the dereference below is reached only with a
    // value present.
    ASSERT_TRUE(got.ok()) << want << ": " << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(JsonEncode, RefusesNaNAndInfinity) {
  auto nan = json::Encode(F(std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  // The bad number sits inside a list to show that one element's error fails the whole encoding,
  // with the same message as at top level.
  auto inf = json::Encode(Value::OfList(List{F(INFINITY)}));
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: +Inf");
}

TEST(JsonDecode, Kinds) {
  auto v = json::Decode(R"({"n": 8080, "f": 2.5, "s": "x", "b": true, "z": null, "l": [1, "a"], "o": {"k": 1}})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const Map& m = v->AsMap();
  // 8080 is written without a fraction and still decodes as Float64, never as an integer kind.
  EXPECT_EQ(m.Find("n")->kind(), Kind::Float64);
  EXPECT_EQ(m.Find("n")->AsFloat64(), 8080);
  EXPECT_EQ(m.Find("f")->AsFloat64(), 2.5);
  EXPECT_EQ(m.Find("s")->AsString(), "x");
  EXPECT_TRUE(m.Find("b")->AsBool());
  EXPECT_TRUE(m.Find("z")->IsNil());
  EXPECT_EQ(m.Find("l")->kind(), Kind::List);
  EXPECT_EQ(m.Find("l")->AsList()[0].kind(), Kind::Float64);
  EXPECT_EQ(m.Find("o")->kind(), Kind::Map);
}

// Every number is a float64, whatever its size: integers beyond the 64-bit
// ranges round like any other number, and -0 keeps its sign.
TEST(JsonDecode, NumbersAreFloatsOfEverySizeAndSign) {
  // Doubles near 2^63 are 1024 or more apart, so -9223372036854775809 lands on -2^63, and
  // 18446744073709551615, which is 2^64 - 1, rounds up to 2^64.
  const std::pair<const char*, double> cases[] = {
      {"-9223372036854775809", -9223372036854775808.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"-99999999999999999999999", -1e23},
      {"9223372036854775808", 9223372036854775808.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"-0e0", -0.0},
      {"0", 0.0},
      {"-1", -1.0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The same number is tried alone, in a list and in a map, so it is followed in turn by the end
    // of input, a bracket and a space.
    for (const std::string& doc : {std::string(text), "[" + std::string(text) + "]", "{\"n\": " + std::string(text) + " }"}) {
      auto v = json::Decode(doc);
      ASSERT_TRUE(v.ok()) << doc << ": " << v.error().Message();
      const Value& n = v->Is(Kind::List) ? v->AsList()[0] : v->Is(Kind::Map) ? *v->AsMap().Find("n") : *v;
      ASSERT_EQ(n.kind(), Kind::Float64) << doc;
      EXPECT_EQ(n.AsFloat64(), want) << doc;
      // -0.0 == 0.0 holds for doubles, so the comparison above cannot notice a lost sign; only the
      // sign bit can.
      EXPECT_EQ(std::signbit(n.AsFloat64()), std::signbit(want)) << doc;
    }
  }
  // A -0 beside other numbers and inside strings: only the number changes.
  auto v = json::Decode(R"({"a": [-0, 0, -0.5, 7], "s": "-0", "t": "x\"-0"})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const List& a = v->AsMap().Find("a")->AsList();
  EXPECT_TRUE(std::signbit(a[0].AsFloat64()));
  EXPECT_FALSE(std::signbit(a[1].AsFloat64()));
  EXPECT_EQ(a[2].AsFloat64(), -0.5);
  EXPECT_EQ(a[3].AsFloat64(), 7);
  EXPECT_EQ(v->AsMap().Find("s")->AsString(), "-0");
  EXPECT_EQ(v->AsMap().Find("t")->AsString(), "x\"-0");
  // Still malformed: leading zeros, a bare sign, a float beyond range.
  for (const char* bad : {"-00", "-", "-01", "1e400", "[-0x]"}) EXPECT_FALSE(json::Decode(bad).ok()) << bad;
  // And back: out-of-range integers and -0 encode as the floats they became.
  auto text = json::Encode(*json::Decode("[-9223372036854775809, 18446744073709551616, -0]"));
  ASSERT_TRUE(text.ok());
  // The encoder writes the shortest digits that read back as the same double and pads with zeros:
  // 2^64 becomes 18446744073709552000. Both values are below 1e21 in size, so no exponent appears.
  EXPECT_EQ(*text, "[-9223372036854776000,18446744073709552000,-0]");
}

TEST(JsonDecode, LaterDuplicateKeyWins) {
  auto v = json::Decode(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(v.ok());
  // Two entries, not three: the second "a" replaces the value of the first.
  EXPECT_EQ(v->AsMap().size(), 2u);
  EXPECT_EQ(v->AsMap().Find("a")->AsFloat64(), 3);
}

TEST(JsonDecode, Errors) {
  for (const char* bad : {"", "   ", "{", "[1,", "{\"a\" 1}", "tru", "\"abc", "{\"a\":1}x", "01"}) {
    auto v = json::Decode(bad);
    EXPECT_FALSE(v.ok()) << bad;
    // error() is read only after a failure; an input that wrongly decodes is already reported by
    // the line above.
    if (!v.ok()) {
      EXPECT_FALSE(v.error().Message().empty());
    }
  }
  EXPECT_EQ(json::Decode("").error().Message(), "unexpected end of JSON input");
}

TEST(JsonRoundTrip, EncodeDecode) {
  // The numbers are built as float64 because decoding yields that kind and DeepEqual tells kinds
  // apart; an OfInt(1) here would come back unequal.
  Value original = Value::OfMap(Map{{"list", Value::OfList(List{F(1), S("two"), Value()})}, {"x", F(0.25)}});
  auto text = json::Encode(original);
  ASSERT_TRUE(text.ok());
  auto back = json::Decode(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(DeepEqual(original, *back));
}

TEST(EventJson, LeavesOutEmptyParts) {
  // A nil data value and an empty error string both vanish from the output. The second event keeps
  // its data although the index inside is 0: only the part as a whole counts as empty.
  Event bare{"input", Value(), ""};
  EXPECT_EQ(*bare.ToJSON(), R"({"type":"input"})");
  Event failed{"route", Value::OfMap(Map{{"index", Value::OfInt(0)}}), "filter.regex processor only accepts a string"};
  EXPECT_EQ(*failed.ToJSON(),
            R"({"type":"route","data":{"index":0},"error":"filter.regex processor only accepts a string"})");
}

}  // namespace
}  // namespace velmora
