#include "internal/framer/framer.hpp"

namespace velmora::framer {

// The chunk is copied: it lives in a read buffer that the next read
// overwrites, and a payload must keep its bytes.
std::vector<Bytes> RawFramer::Decode(std::span<const uint8_t> chunk) {
  std::vector<Bytes> out;
  out.emplace_back(chunk.begin(), chunk.end());
  return out;
}

Bytes RawFramer::Encode(std::span<const uint8_t> message) const { return Bytes(message.begin(), message.end()); }

}  // namespace velmora::framer
