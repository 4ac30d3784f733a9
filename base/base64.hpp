// Standard Base64 (RFC 4648 alphabet, with padding), as JSON shows bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora::base64 {

void Append(std::string& out, std::span<const uint8_t> data);

inline std::string Encode(std::span<const uint8_t> data) {
  std::string out;
  Append(out, data);
  return out;
}

}  // namespace velmora::base64
