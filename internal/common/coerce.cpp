/*
 * Converts dynamically typed values to integers, bytes and lists of them. The list functions apply
 * the scalar ones to each element and give up at the first that does not convert, so a caller gets
 * a complete list or nothing. Floats pass through WholeFloat, which accepts only finite whole
 * numbers.
 */
#include "internal/common/coerce.hpp"

#include <cmath>
#include <limits>

namespace velmora {

namespace {

// Whole floats outside the int64 range saturate rather than invoke
// undefined conversion.
int64_t TruncateToInt64(double d) {
  // The literal rounds to 2^63 as a double, one more than int64 can hold, so equality has to
  // saturate too. The next lower double is 2^63 - 1024, which fits.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<int64_t> WholeFloat(double d) {
  // Infinity equals its own floor, so it needs its own test or it would saturate. 3.0 gives 3, 3.5
  // gives nothing.
  if (std::isnan(d) || std::isinf(d) || d != std::floor(d)) return std::nullopt;
  return TruncateToInt64(d);
}

}  // namespace

std::optional<int64_t> GetAnyAsInt(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
      return v.AsInt();
    case Kind::Uint:
      return static_cast<int64_t>(v.AsUint());
    case Kind::Uint8:
      return static_cast<int64_t>(v.AsUint());
    case Kind::Float32:
      return WholeFloat(v.AsFloat32());
    case Kind::Float64:
      return WholeFloat(v.AsFloat64());
    default:
      return std::nullopt;
  }
}

std::optional<uint8_t> GetAnyAsByte(const Value& v) {
  switch (v.kind()) {
    case Kind::Uint8:
      return static_cast<uint8_t>(v.AsUint());
    case Kind::Int:
      // Keeps the low eight bits instead of checking the range: 300 gives 44 and -1 gives 255.
      return static_cast<uint8_t>(static_cast<uint64_t>(v.AsInt()) & 0xFF);
    case Kind::Uint:
      return static_cast<uint8_t>(v.AsUint() & 0xFF);
    case Kind::Float32:
    case Kind::Float64: {
      double d = v.Is(Kind::Float32) ? v.AsFloat32() : v.AsFloat64();
      auto whole = WholeFloat(d);
      if (!whole) return std::nullopt;
      // Through a 32-bit integer first, as the conversion is defined.
      auto i32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*whole)));
      return static_cast<uint8_t>(static_cast<uint32_t>(i32) & 0xFF);
    }
    default:
      return std::nullopt;
  }
}

std::optional<Value> GetAnyAsByteSlice(const Value& v) {
  // Must come before the list branch, which would copy the bytes into new storage.
  if (v.Is(Kind::Bytes)) return v;
  if (v.Is(Kind::List) || v.Is(Kind::StringList) || v.Is(Kind::IntList)) {
    size_t n = v.ListSize();
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
      auto b = GetAnyAsByte(v.ListAt(i));
      if (!b) return std::nullopt;
      out[i] = *b;
    }
    return Value::OfBytes(std::move(out));
  }
  return std::nullopt;
}

std::optional<std::vector<int64_t>> GetAnyAsIntSlice(const Value& v) {
  if (v.Is(Kind::IntList)) return v.AsIntList();
  if (v.Is(Kind::List) || v.Is(Kind::StringList) || v.Is(Kind::Bytes)) {
    size_t n = v.ListSize();
    std::vector<int64_t> out(n);
    for (size_t i = 0; i < n; ++i) {
      auto x = GetAnyAsInt(v.ListAt(i));
      // An empty list never gets here and yields an empty vector, which is distinct from nullopt.
      if (!x) return std::nullopt;
      out[i] = *x;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace velmora
