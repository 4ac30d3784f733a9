// free-d D1 messages: one camera's position and orientation in 29 bytes.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace freeD {

inline constexpr std::size_t kMessageSize = 29;
inline constexpr std::uint8_t kTypePosition = 0xD1;

struct FreeDPosition {
  std::uint8_t ID = 0;
  float Pan = 0;   // degrees
  float Tilt = 0;  // degrees
  float Roll = 0;  // degrees
  float PosX = 0;  // millimetres
  float PosY = 0;  // millimetres
  float PosZ = 0;  // millimetres
  std::int32_t Zoom = 0;   // raw lens encoder count
  std::int32_t Focus = 0;  // raw lens encoder count

  bool operator==(const FreeDPosition&) const = default;
};

// Always kMessageSize bytes. Angles at or beyond +-256 degrees and positions
// at or beyond +-131072 mm saturate to the largest 24-bit value of their
// sign (a wrapped value would jump to the opposite end of the range, which
// is worse for a camera than pinning it at the edge); NaN encodes as 0.
std::vector<std::uint8_t> Encode(const FreeDPosition& position);

// On failure the error carries an all-zero record.
velmora::Result<FreeDPosition> Decode(std::span<const std::uint8_t> data);

}  // namespace freeD
