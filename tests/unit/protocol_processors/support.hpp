// Shared by the protocol processor tests: hex text and payload shorthands.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"

namespace velmora::prototest {

// "90 3c 64" or "903C64"; anything but hex digits is ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

inline Value S(std::string s) { return Value::OfString(std::move(s)); }
inline Value B(std::string_view hex) { return Value::OfBytes(Hex(hex)); }

// How a result reads in a table: bytes as hex, everything else as %v.
inline std::string Show(const Value& v) { return v.Is(Kind::Bytes) ? ToHex(v.AsBytes()) : fmt::FormatValue(v); }

inline std::string JSON(const Value& v) {
  auto text = json::Encode(v);
  return text.ok() ? *text : "error: " + text.error().Message();
}

}  // namespace velmora::prototest
