// Text-to-number parsing with the familiar rules and error texts:
//   strconv.ParseInt: parsing "abc": invalid syntax
//   strconv.ParseUint: parsing "256": value out of range
// Errors wrap ErrSyntax() or ErrRange() (or a base/bit-size error), so callers
// can test them with Error::Is.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace velmora::strconv {

const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// base 0 picks the base from a prefix (0x, 0o, 0b, a lone leading 0 for
// octal) and allows single underscores between digits; otherwise base is
// 2..36. bitSize 0 means 64; it must not exceed 64.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
// Like ParseInt without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);

// Decimal or hexadecimal (0x mantissa, p exponent) floating-point text, or
// inf/infinity/nan in any case. bitSize 32 rounds to single precision (the
// result is that float32 value as a double); anything else reads at double
// precision. Overflow fails with ErrRange; underflow rounds toward zero.
Result<double> ParseFloat(std::string_view s, int bitSize);

}  // namespace velmora::strconv
