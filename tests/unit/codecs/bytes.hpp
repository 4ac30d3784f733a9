// Hex text <-> bytes for byte-exact tables, and the fixture corpus.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace codectest {

using Bytes = std::vector<std::uint8_t>;

// "d1 01 ff" (whitespace optional, '#' starts a comment to the line's end).
inline Bytes Hex(std::string_view text) {
  Bytes out;
  // The first digit of a pair waits here, with -1 for none. Whitespace and comments leave it
  // alone, so a pair may be split across them.
  int high = -1;
  bool comment = false;
  for (char c : text) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      comment = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      // 'd' then '1' gives 13 * 16 + 1 = 209, or 0xd1.
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Lowercase pairs with one space between them and none at the ends, so results compare directly
// with string literals; no bytes give an empty string.
inline std::string HexOf(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Fixture files are hex text read through Hex, so they may hold comments; one that can't be opened
// throws instead of passing as empty input.
inline Bytes Fixture(const std::string& name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/codecs/" + name);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream text;
  text << in.rdbuf();
  return Hex(text.str());
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace codectest
