// Hexadecimal digits for escapes and dumps.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora::hex {

inline constexpr char kLower[] = "0123456789abcdef";
inline constexpr char kUpper[] = "0123456789ABCDEF";

// Appends the two digits of b.
inline void AppendByte(std::string& out, uint8_t b, bool upper = false) {
  const char* digits = upper ? kUpper : kLower;
  out += digits[b >> 4];
  out += digits[b & 0xf];
}

// The bytes as lower-case digits, two a byte, no separator.
inline std::string Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) AppendByte(out, b);
  return out;
}

}  // namespace velmora::hex
