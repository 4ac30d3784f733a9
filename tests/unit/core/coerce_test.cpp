/*
 * Pins down which kinds of Value convert to integers, bytes and slices, how config::Params getters
 * report failure, and how errors wrap and join. The free GetAny functions answer with an empty
 * optional when a value does not fit, while the getters turn a missing key or a wrong kind into an
 * error with a fixed message. Both are strict about kind: a string holding digits is not parsed,
 * and a fraction is refused, not rounded. The last tests check that such errors can still be
 * recognised after wrapping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/common/coerce.hpp"
#include "internal/config/config.hpp"

namespace velmora {
namespace {

// Makes the plain int kind, which the conversions accept. OfInt32 and OfInt64 make separate kinds,
// which the tables below expect to be refused even for the value 1.
Value I(int64_t i) { return Value::OfInt(i); }
Value F(double d) { return Value::OfFloat64(d); }
Value S(const char* s) { return Value::OfString(s); }

TEST(GetAnyAsInt, Table) {
  // The largest uint64 keeps its bits and so reads as -1; there is no range check. Floats pass
  // only when whole: 3.0 gives 3, while 3.5 and NaN give nothing.
  const std::pair<Value, std::optional<int64_t>> cases[] = {
      {I(5), 5},
      {Value::OfUint(std::numeric_limits<uint64_t>::max()), -1},
      {Value::OfUint8(200), 200},
      {F(3.0), 3},
      {Value::OfFloat32(-2.0f), -2},
      {F(3.5), std::nullopt},
      {F(std::nan("")), std::nullopt},
      {Value::OfInt32(1), std::nullopt},
      {Value::OfInt64(1), std::nullopt},
      {S("3"), std::nullopt},
      {Value::OfBool(true), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(GetAnyAsInt(v), want) << v.TypeName();
}

TEST(GetAnyAsByte, Table) {
  // Whole numbers are cut to their low eight bits instead of being refused: 300 = 256 + 44 gives
  // 44, 513 = 2 * 256 + 1 gives 1, and -1 gives 255. Whole floats follow the same rule, so 256.0
  // gives 0.
  const std::pair<Value, std::optional<uint8_t>> cases[] = {
      {I(300), 44},          {I(-1), 255},           {F(255.0), 255}, {F(256.0), 0},
      {F(1.5), std::nullopt}, {Value::OfUint8(7), 7}, {Value::OfUint(513), 1},
      {Value::OfFloat32(-1.0f), 255}, {S("1"), std::nullopt}, {Value::OfInt32(1), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(GetAnyAsByte(v), want) << v.TypeName();
}

TEST(GetAnyAsByteSlice, SameStorageForBytesAndConversionForLists) {
  Value b = Value::OfBytes(Bytes{1, 2});
  auto same = GetAnyAsByteSlice(b);
  ASSERT_TRUE(same);
  // Compares addresses because a copy would hold equal bytes and pass a check of contents.
  EXPECT_EQ(&same->AsBytes(), &b.AsBytes());

  // Elements follow the single-byte rule above, so 300 wraps to 0x2C, which is 44.
  auto conv = GetAnyAsByteSlice(Value::OfList(List{I(1), F(2.0), I(300)}));
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->AsBytes(), (Bytes{1, 2, 0x2C}));
  EXPECT_EQ(GetAnyAsByteSlice(Value::OfIntList({1, 256}))->AsBytes(), (Bytes{1, 0}));
  // One element that cannot convert fails the whole list; no partial result is returned.
  EXPECT_FALSE(GetAnyAsByteSlice(Value::OfList(List{I(1), S("a")})));
  EXPECT_FALSE(GetAnyAsByteSlice(S("abc")));
}

TEST(GetAnyAsIntSlice, Table) {
  // Bytes widen as unsigned, so 0xFF becomes 255 and not -1.
  EXPECT_EQ(*GetAnyAsIntSlice(Value::OfBytes(Bytes{1, 0xFF})), (std::vector<int64_t>{1, 255}));
  EXPECT_EQ(*GetAnyAsIntSlice(Value::OfIntList({4})), (std::vector<int64_t>{4}));
  EXPECT_EQ(*GetAnyAsIntSlice(Value::OfList(List{F(1), I(2)})), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(GetAnyAsIntSlice(Value::OfList(List{F(1.5)})));
  EXPECT_FALSE(GetAnyAsIntSlice(I(1)));
}

config::Params P(Map m) { return config::Params(std::move(m)); }

TEST(ParamsGetters, ErrorsAreFixedSentinels) {
  auto p = P(Map{{"f3", F(3.0)},
                 {"f35", F(3.5)},
                 {"s", S("3")},
                 {"i64", Value::OfInt64(3)},
                 {"null", Value()},
                 {"list", Value::OfList(List{I(1), F(2.0), I(300)})},
                 {"mixed", Value::OfList(List{S("a"), I(1)})},
                 {"strs", Value::OfList(List{S("a"), S("b")})},
                 {"typedStrs", Value::OfStringList({"a"})},
                 {"empty", Value::OfList({})},
                 {"bytes", Value::OfBytes(Bytes{1, 0xFF})},
                 {"int", I(3)},
                 {"t", S("true")}});
  EXPECT_EQ(*p.GetInt("f3"), 3);
  // SameAs checks that the getter hands back the shared sentinel, which lets callers test for it
  // without comparing message text.
  EXPECT_TRUE(p.GetInt("f35").error().SameAs(config::ErrNotNumber()));
  EXPECT_TRUE(p.GetInt("s").error().SameAs(config::ErrNotNumber()));
  EXPECT_TRUE(p.GetInt("i64").error().SameAs(config::ErrNotNumber()));
  EXPECT_TRUE(p.GetInt("absent").error().SameAs(config::ErrNotFound()));
  EXPECT_EQ(p.GetInt("absent").error().Message(), "not found");
  // The key is present but holds null, so this is a wrong kind and not ErrNotFound.
  EXPECT_TRUE(p.GetString("null").error().SameAs(config::ErrNotString()));
  EXPECT_EQ(p.GetString("null").error().Message(), "not a string");
  EXPECT_EQ(*p.GetByteSlice("list"), (Bytes{1, 2, 0x2C}));
  EXPECT_EQ(p.GetByteSlice("mixed").error().Message(), "not a byte slice");
  EXPECT_EQ(p.GetByteSlice("s").error().Message(), "not a byte slice");
  EXPECT_EQ(*p.GetIntSlice("bytes"), (std::vector<int64_t>{1, 255}));
  EXPECT_EQ(p.GetIntSlice("s").error().Message(), "not an int slice");
  // Two different failures: a generic list with a non-string element is "not a string slice",
  // while anything that is not a generic list is "not a slice". The typed string list falls in the
  // second group too.
  EXPECT_EQ(p.GetStringSlice("mixed").error().Message(), "not a string slice");
  EXPECT_EQ(p.GetStringSlice("s").error().Message(), "not a slice");
  EXPECT_EQ(p.GetStringSlice("typedStrs").error().Message(), "not a slice");
  EXPECT_TRUE(p.GetStringSlice("empty")->empty());
  EXPECT_EQ(*p.GetStringSlice("strs"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*p.GetFloat32("int"), 3.0f);
  EXPECT_EQ(*p.GetFloat64("f35"), 3.5);
  EXPECT_EQ(p.GetFloat64("s").error().Message(), "not a number");
  EXPECT_EQ(p.GetBool("t").error().Message(), "not a boolean");
  // Same object each time, reachable through a wrap.
  Error wrapped = Error::Wrap("string.split separator error: %w", p.GetString("absent").error());
  EXPECT_EQ(wrapped.Message(), "string.split separator error: not found");
  EXPECT_TRUE(wrapped.Is(config::ErrNotFound()));
  // Is must match the particular sentinel inside the wrap, not just any config error.
  EXPECT_FALSE(wrapped.Is(config::ErrNotString()));
}

TEST(ErrorValues, WrapAndJoin) {
  Error base = Error::New("boom");
  Error w = Error::Wrap("router.output failed to send output: %w", base);
  EXPECT_EQ(w.Message(), "router.output failed to send output: boom");
  EXPECT_TRUE(w.Cause().SameAs(base));
  EXPECT_TRUE(w.Is(base));
  // The search runs from a wrapper down to its cause, never the other way.
  EXPECT_FALSE(base.Is(w));
  // The empty Error is dropped and leaves no blank line. The base error is found two levels down,
  // through the second joined error and then its cause.
  Error j = Error::Join({Error::New("a"), Error(), w});
  EXPECT_EQ(j.Message(), "a\nrouter.output failed to send output: boom");
  EXPECT_TRUE(j.Is(base));
}

}  // namespace
}  // namespace velmora
