/*
 * Decodes and encodes SLIP frames byte by byte. Decode keeps the partial frame, a pending escape
 * and the discarding state in members, so a frame may span chunks. Decoded bytes pass through
 * append, which enforces the size bound.
 */
#include "internal/framer/framer.hpp"

namespace velmora::framer {

namespace {
constexpr size_t kKeepCapacity = 64 * 1024;
}  // namespace

SlipFramer::SlipFramer(Options options) : options_(std::move(options)) {}

void SlipFramer::append(uint8_t b) {
  if (discarding_) return;
  // The bound counts decoded bytes, an escape pair as one. With MaxBuffer 4, the fifth byte
  // reports 4 and drops the frame up to its END.
  if (buffer_.size() >= options_.MaxBuffer) {
    if (options_.OnOverflow) options_.OnOverflow(buffer_.size());
    buffer_.clear();
    discarding_ = true;
    return;
  }
  buffer_.push_back(b);
}

std::vector<Bytes> SlipFramer::Decode(std::span<const uint8_t> chunk) {
  std::vector<Bytes> out;
  for (uint8_t b : chunk) {
    if (b == kSlipEsc) {
      // A run of escapes leaves one pending.
      escaped_ = true;
      continue;
    }
    if (escaped_) {
      escaped_ = false;
      if (b == kSlipEscEnd) {
        append(kSlipEnd);
      } else if (b == kSlipEscEsc) {
        append(kSlipEsc);
      }
      // Anything else, END included, goes with the escape; the frame goes on.
      continue;
    }
    if (b == kSlipEnd) {
      if (discarding_) {
        discarding_ = false;
      } else if (!buffer_.empty()) {
        out.push_back(std::move(buffer_));
        // A moved-from vector has no guaranteed content, so the next frame starts from a fresh
        // one.
        buffer_ = Bytes();
      }
      continue;
    }
    append(b);
  }
  return out;
}

Bytes SlipFramer::Encode(std::span<const uint8_t> message) const {
  Bytes out;
  out.reserve(message.size() + 2 + message.size() / 8);
  // The leading END closes off any line noise before the frame; message C0 01 becomes C0 DB DC 01
  // C0.
  out.push_back(kSlipEnd);
  for (uint8_t b : message) {
    if (b == kSlipEnd) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEnd);
    } else if (b == kSlipEsc) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEsc);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kSlipEnd);
  return out;
}

void SlipFramer::Clear() {
  buffer_.clear();
  if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
  escaped_ = false;
  discarding_ = false;
}

}  // namespace velmora::framer
