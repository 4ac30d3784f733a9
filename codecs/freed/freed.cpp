/*
 * Converts a FreeDPosition to the 29-byte message and back. Angles and positions are signed 24-bit
 * fixed-point numbers, held in the top three bytes of an int32 in both directions, while lens
 * counts are read as unsigned. Encode writes the checksum last because it covers the 28 bytes
 * before it; Decode tests length, type and checksum before it reads a field.
 */
#include "codecs/freed/freed.hpp"

#include <cmath>
#include <limits>

namespace freeD {

namespace {

constexpr float kRotationScale = 32768.0f;  // units per degree
constexpr float kPositionScale = 64.0f;     // units per millimetre

// The 24-bit value is scaled into the top three bytes of an int32, so that
// truncation toward zero keeps the sign of tiny negative values (-0.5 unit
// becomes FF FF FF, not 0) and int32 saturation is 24-bit saturation.
std::int32_t toTopBytes(float value, float scale) {
  float product = value * scale * 256.0f;
  // NaN fails both range tests below, and converting it to an integer is undefined, so it has to
  // leave first.
  if (std::isnan(product)) return 0;
  // 2147483648 is exact as a float, INT32_MAX is not. 256 degrees gives 256 * 32768 * 256 =
  // 2147483648, so it saturates and goes out as 7F FF FF.
  if (product >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (product < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(product);
}

// Drops the low byte, the fraction below one unit. One degree is 8388608, hex 00800000, and goes
// out as 00 80 00.
void putTopBytes(std::uint8_t* out, std::int32_t value) {
  auto u = static_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(u >> 24);
  out[1] = static_cast<std::uint8_t>(u >> 16);
  out[2] = static_cast<std::uint8_t>(u >> 8);
}

void rotationToFreeDUnits(std::uint8_t* out, float degrees) {
  putTopBytes(out, toTopBytes(degrees, kRotationScale));
}

void positionToFreeDUnits(std::uint8_t* out, float millimetres) {
  putTopBytes(out, toTopBytes(millimetres, kPositionScale));
}

// Low byte zero: at most 24 significant bits, so the float is exact.
float fromTopBytes(const std::uint8_t* in) {
  auto u = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8);
  // The field's sign bit already sits in bit 31, so the cast restores the sign with no extension
  // step.
  return static_cast<float>(static_cast<std::int32_t>(u));
}

float freeDUnitsToRotation(const std::uint8_t* in) {
  // The factors are 1/256 and 1/32768, both powers of two, so scaling adds no rounding: 00 80 00
  // gives exactly 1 degree.
  return fromTopBytes(in) * 0.00390625f * 0.000030517578125f;
}

float freeDUnitsToPosition(const std::uint8_t* in) {
  return fromTopBytes(in) * 0.00390625f * 0.015625f;
}

void putLens(std::uint8_t* out, std::int32_t value) {
  out[0] = static_cast<std::uint8_t>(value / 65536);
  out[1] = static_cast<std::uint8_t>(value / 256);
  out[2] = static_cast<std::uint8_t>(value);
}

std::int32_t getLens(const std::uint8_t* in) {
  // No sign extension here: FF FF FF reads as 16777215, not -1.
  return static_cast<std::int32_t>((std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2]);
}

std::uint8_t checksum(const std::uint8_t* data, std::size_t n) {
  std::uint8_t sum = 0x40;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum - data[i]);
  return sum;
}

}  // namespace

std::vector<std::uint8_t> Encode(const FreeDPosition& position) {
  std::vector<std::uint8_t> out(kMessageSize, 0);
  out[0] = kTypePosition;
  out[1] = position.ID;
  rotationToFreeDUnits(&out[2], position.Pan);
  rotationToFreeDUnits(&out[5], position.Tilt);
  rotationToFreeDUnits(&out[8], position.Roll);
  positionToFreeDUnits(&out[11], position.PosX);
  positionToFreeDUnits(&out[14], position.PosY);
  positionToFreeDUnits(&out[17], position.PosZ);
  putLens(&out[20], position.Zoom);
  putLens(&out[23], position.Focus);
  // Bytes 26 and 27 keep their initial zeros but still count towards the sum.
  out[28] = checksum(out.data(), 28);
  return out;
}

velmora::Result<FreeDPosition> Decode(std::span<const std::uint8_t> data) {
  if (data.size() != kMessageSize) return velmora::Error::New("FreeD packet must be 29 bytes long");
  if (data[0] != kTypePosition) {
    return velmora::Error::New("only FreeD position messages are currently supported");
  }
  if (data[28] != checksum(data.data(), 28)) return velmora::Error::New("FreeD packet checksum failed");
  FreeDPosition p;
  p.ID = data[1];
  p.Pan = freeDUnitsToRotation(&data[2]);
  p.Tilt = freeDUnitsToRotation(&data[5]);
  p.Roll = freeDUnitsToRotation(&data[8]);
  p.PosX = freeDUnitsToPosition(&data[11]);
  p.PosY = freeDUnitsToPosition(&data[14]);
  p.PosZ = freeDUnitsToPosition(&data[17]);
  p.Zoom = getLens(&data[20]);
  p.Focus = getLens(&data[23]);
  return p;
}

}  // namespace freeD
