// Byte-level helpers shared by the encoder and the decoder.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/error.hpp"

namespace osc::wire {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "OSC floats are IEEE 754 on the wire and are copied bit for bit");

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v >> 32));
  store32(p + 4, static_cast<std::uint32_t>(v));
}

inline std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline std::uint64_t load64(const std::uint8_t* p) { return (std::uint64_t{load32(p)} << 32) | load32(p + 4); }

// A string field: the text, a zero byte, zero bytes to a multiple of 4.
constexpr std::size_t stringFieldSize(std::size_t textSize) { return textSize + 4 - textSize % 4; }
constexpr std::size_t padTo4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

template <std::size_t N>
struct Text {
  char s[N];
  constexpr Text(const char (&t)[N]) { std::copy_n(t, N, s); }  // NOLINT: implicit by design
};

// An error with a fixed text, made once: a flood of bad packets should not
// cost an allocation each.
template <Text T>
const velmora::Error& fixedError() {
  static const velmora::Error e = velmora::Error::New(T.s);
  return e;
}

}  // namespace osc::wire
