#include <algorithm>

#include "internal/framer/framer.hpp"

namespace velmora::framer {

namespace {
// A buffer that once held a long message gives its memory back; a server
// holds one framer per connection.
constexpr size_t kKeepCapacity = 64 * 1024;

void trimCapacity(Bytes& buffer) {
  if (buffer.capacity() > kKeepCapacity && buffer.size() < buffer.capacity() / 4) buffer.shrink_to_fit();
}
}  // namespace

ByteSeparatorFramer::ByteSeparatorFramer(Bytes separator, Options options)
    : separator_(std::move(separator)), options_(std::move(options)) {}

std::vector<Bytes> ByteSeparatorFramer::Decode(std::span<const uint8_t> chunk) {
  std::vector<Bytes> out;
  // An empty separator never matches; the buffer bound still applies.
  const size_t sepLen = separator_.size();
  const size_t prefixLen = sepLen > 0 ? sepLen - 1 : 0;
  // A separator may straddle the previous chunk and this one.
  size_t scan = buffer_.size() > prefixLen ? buffer_.size() - prefixLen : 0;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());

  size_t start = 0;
  if (sepLen > 0) {
    const auto begin = buffer_.begin();
    for (;;) {
      auto it = std::search(begin + static_cast<ptrdiff_t>(scan), buffer_.end(), separator_.begin(), separator_.end());
      if (it == buffer_.end()) break;
      const auto pos = static_cast<size_t>(it - begin);
      const size_t length = pos - start;
      if (discarding_) {
        discarding_ = false;
      } else if (length > options_.MaxBuffer) {
        // Whole in one chunk, but as long as one the bound would have cut.
        if (options_.OnOverflow) options_.OnOverflow(length);
      } else {
        out.emplace_back(begin + static_cast<ptrdiff_t>(start), it);
      }
      start = scan = pos + sepLen;
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start));

  // Up to prefixLen trailing bytes may be the start of a separator rather
  // than content, so they do not count against the bound.
  if (!discarding_ && buffer_.size() > options_.MaxBuffer + prefixLen) {
    discarding_ = true;
    if (options_.OnOverflow) options_.OnOverflow(buffer_.size());
  }
  if (discarding_ && buffer_.size() > prefixLen) {
    buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<ptrdiff_t>(prefixLen));
  }
  trimCapacity(buffer_);
  return out;
}

Bytes ByteSeparatorFramer::Encode(std::span<const uint8_t> message) const {
  Bytes out;
  out.reserve(message.size() + separator_.size());
  out.insert(out.end(), message.begin(), message.end());
  out.insert(out.end(), separator_.begin(), separator_.end());
  return out;
}

void ByteSeparatorFramer::Clear() {
  buffer_.clear();
  discarding_ = false;
  trimCapacity(buffer_);
}

std::span<const uint8_t> ByteSeparatorFramer::Buffer() const {
  if (discarding_) return {};
  return buffer_;
}

}  // namespace velmora::framer
