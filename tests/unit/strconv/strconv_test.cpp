/*
 * Checks the parsing of signed, unsigned and floating-point text against tables of inputs. Each
 * row goes through one parse and is then compared either with the exact value or with the complete
 * error text, which quotes the input. Further tests cover what a table comparison cannot show:
 * which sentinel an error matches, infinities and NaN, and rounding to single precision. The cases
 * share no state and can run in any order, but a failed ASSERT inside a loop ends that test and
 * skips its remaining rows.
 */
#include "lib/strconv/strconv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::strconv {
namespace {

// expect is either the value or the full error text.
struct IntCase {
  const char* text;
  int base;
  // Width the result must fit in; 0 gives the 64-bit range, as the row for INT64_MIN shows.
  int bitSize;
  // Looked at just when the parse should succeed; error rows put 0 here as a filler.
  int64_t value;
  const char* error;  // null when the parse succeeds
};

TEST(ParseInt, Table) {
  // Base 0 takes the base from the prefix, so "017" is 15 and "08" is bad syntax, and it permits
  // single underscores between digits or after the prefix. With an explicit base 10 neither is
  // accepted, and "007" is simply 7. The limits are not symmetric: -128 fits in 8 bits and 128
  // does not.
  const IntCase cases[] = {
      {"0", 10, 64, 0, nullptr},
      {"-128", 10, 8, -128, nullptr},
      {"127", 10, 8, 127, nullptr},
      {"+5", 10, 64, 5, nullptr},
      {"-0", 10, 64, 0, nullptr},
      {"007", 10, 64, 7, nullptr},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, 0, INT64_MIN, nullptr},
      {"ff", 16, 64, 255, nullptr},
      {"FF", 16, 64, 255, nullptr},
      {"zz", 36, 64, 35 * 36 + 35, nullptr},
      {"0x1F", 0, 64, 31, nullptr},
      {"0X1f", 0, 64, 31, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"0b1_0", 0, 64, 2, nullptr},
      {"0x_1F", 0, 64, 31, nullptr},
      {"1_000_000", 0, 64, 1000000, nullptr},
      {"0_7", 0, 64, 7, nullptr},
      {"-0x80", 0, 8, -128, nullptr},
      {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 10, 8, 0, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775808", 10, 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", 10, 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"abc", 10, 64, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"+-1", 10, 64, 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {" 5", 10, 64, 0, "strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"5 ", 10, 64, 0, "strconv.ParseInt: parsing \"5 \": invalid syntax"},
      {"0x1F", 10, 64, 0, "strconv.ParseInt: parsing \"0x1F\": invalid syntax"},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_10", 0, 64, 0, "strconv.ParseInt: parsing \"_10\": invalid syntax"},
      {"10_", 0, 64, 0, "strconv.ParseInt: parsing \"10_\": invalid syntax"},
      {"0x", 0, 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", 0, 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"12", 8, 64, 10, nullptr},
      {"19", 8, 64, 0, "strconv.ParseInt: parsing \"19\": invalid syntax"},
      {"12", 1, 64, 0, "strconv.ParseInt: parsing \"12\": invalid base 1"},
      {"12", 37, 64, 0, "strconv.ParseInt: parsing \"12\": invalid base 37"},
      {"12", 10, 65, 0, "strconv.ParseInt: parsing \"12\": invalid bit size 65"},
      {"\"q\"", 10, 64, 0, "strconv.ParseInt: parsing \"\\\"q\\\"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Adds the input to failure messages, since the line number is the same for all rows.
    SCOPED_TRACE(c.text);
    auto r = ParseInt(c.text, c.base, c.bitSize);
    if (c.error == nullptr) {
      // Dereferencing a failed result has no value to give, so the test stops before the
      // comparison.
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      // The whole text is compared, including the quoting: an input of "q" with its quotes appears
      // with them escaped.
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// Unsigned parsing refuses any sign, even the plus that ParseInt takes. The sign is a syntax error
// and not a range error, so "-1" and "256" fail differently. The base is fixed at 10, where the
// leading zero of "0255" does not mean octal.
TEST(ParseUint, Table) {
  struct Case {
    const char* text;
    int bitSize;
    uint64_t value;
    const char* error;
  } cases[] = {
      {"255", 8, 255, nullptr},
      {"0255", 8, 255, nullptr},
      {"18446744073709551615", 64, UINT64_MAX, nullptr},
      {"256", 8, 0, "strconv.ParseUint: parsing \"256\": value out of range"},
      {"18446744073709551616", 64, 0, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"-1", 8, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 8, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {" 5", 8, 0, "strconv.ParseUint: parsing \" 5\": invalid syntax"},
      {"", 8, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseUint(c.text, 10, c.bitSize);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// Callers can tell bad syntax from overflow with Is, without reading the message. The third line
// checks that a range error does not match the syntax sentinel as well.
TEST(ParseInt, ErrorsKeepTheirSentinel) {
  EXPECT_TRUE(ParseInt("x", 10, 64).error().Is(ErrSyntax()));
  EXPECT_TRUE(ParseInt("300", 10, 8).error().Is(ErrRange()));
  EXPECT_TRUE(ParseFloat("1e999", 64).error().Is(ErrRange()));
  EXPECT_FALSE(ParseInt("300", 10, 8).error().Is(ErrSyntax()));
  // Input that itself holds "%w" must not confuse the message.
  EXPECT_EQ(ParseInt("%w", 10, 64).error().Message(), "strconv.ParseInt: parsing \"%w\": invalid syntax");
}

// Values are returned as double for both widths, so rows with 32 bits expect a float widened to
// double. Hexadecimal input needs a binary exponent: 0x1.8P3 is 1.5 * 8 = 12. Too large is an
// error, but too small is not: 1e-400 gives 0, and 4e-324 goes to the smallest subnormal. The
// limit follows the width, so 1e39 overflows 32 bits.
TEST(ParseFloat, Table) {
  struct Case {
    const char* text;
    int bitSize;
    double value;
    const char* error;
  } cases[] = {
      {"2.5", 64, 2.5, nullptr},
      {"-2.5e3", 64, -2500, nullptr},
      {"+.5", 64, 0.5, nullptr},
      {"5.", 64, 5, nullptr},
      {"1E-2", 64, 0.01, nullptr},
      {"1_000.5", 64, 1000.5, nullptr},
      {"0x1p-2", 64, 0.25, nullptr},
      {"0x1.8P3", 64, 12, nullptr},
      {"-0x.8p1", 64, -1, nullptr},
      {"0x1e", 64, 0, "strconv.ParseFloat: parsing \"0x1e\": invalid syntax"},  // hex needs an exponent
      {"0.1", 32, static_cast<double>(0.1f), nullptr},
      {"0.1", 64, 0.1, nullptr},
      {"1e-400", 64, 0, nullptr},  // underflow rounds to zero
      {"4e-324", 64, 5e-324, nullptr},
      {"3.4028235e38", 32, static_cast<double>(std::numeric_limits<float>::max()), nullptr},
      {"1e39", 32, 0, "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"1e309", 64, 0, "strconv.ParseFloat: parsing \"1e309\": value out of range"},
      {"-1e309", 64, 0, "strconv.ParseFloat: parsing \"-1e309\": value out of range"},
      {"", 64, 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {".", 64, 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1e", 64, 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1e+", 64, 0, "strconv.ParseFloat: parsing \"1e+\": invalid syntax"},
      {"1.5x", 64, 0, "strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1__0", 64, 0, "strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {"infin", 64, 0, "strconv.ParseFloat: parsing \"infin\": invalid syntax"},
      {"+nan", 64, 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseFloat(c.text, c.bitSize);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // Exact equality is intended; a result off by one unit in the last place must fail.
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// The words are accepted in any mix of cases, and the infinities with a sign. The table above
// holds the counterparts that must fail: "infin" and "+nan".
TEST(ParseFloat, SpecialWords) {
  for (const char* s : {"inf", "Inf", "+INF", "infinity", "+Infinity"}) {
    auto r = ParseFloat(s, 64);
    ASSERT_TRUE(r.ok()) << s;
    // isinf does not tell the sign on every platform, so the comparison with 0 checks it.
    EXPECT_TRUE(std::isinf(*r) && *r > 0) << s;
  }
  for (const char* s : {"-inf", "-InFiNiTy"}) {
    auto r = ParseFloat(s, 32);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(std::isinf(*r) && *r < 0) << s;
  }
  for (const char* s : {"nan", "NaN", "NAN"}) {
    auto r = ParseFloat(s, 64);
    ASSERT_TRUE(r.ok()) << s;
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*r)) << s;
  }
}

TEST(ParseFloat, SinglePrecisionRoundsOnceFromDecimal) {
  // Halfway between two floats when read as a double first; read directly it
  // rounds up to 1+2^-23.
  auto r = ParseFloat("1.00000005960464477550", 32);
  ASSERT_TRUE(r.ok());
  // The text lies about 1e-19 above 1 + 2^-24, much less than the spacing of doubles near 1. Going
  // through double would therefore land exactly on the midpoint, and rounding to even would then
  // give 1.0.
  EXPECT_EQ(*r, static_cast<double>(1.0f + 0x1p-23f));
  // This is the float nearest to 0.1, written as a double. Parsing at 64 bits and returning that
  // unrounded would give 0.1 and fail.
  EXPECT_EQ(*ParseFloat("0.1", 32), 0.10000000149011612);
}

}  // namespace
}  // namespace velmora::strconv
