// Framers turn the chunks a stream read delivers into whole messages, keeping
// the unfinished rest between reads, and mark the boundaries of a message to
// be sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace velmora::framer {

// A stream that never ends a message must not grow the buffer without limit;
// real messages of show protocols are far smaller than this.
inline constexpr size_t kDefaultMaxBuffer = size_t{1} << 20;

struct Options {
  // Largest unfinished message kept between chunks. Past it the partial
  // message is dropped, and so is the rest of it up to its end mark.
  size_t MaxBuffer = kDefaultMaxBuffer;
  // Told once per dropped message, with the bytes held at that moment.
  std::function<void(size_t bufferedBytes)> OnOverflow{};
};

// Decode and Clear need one caller at a time; Encode may run concurrently.
class Framer {
 public:
  virtual ~Framer() = default;
  // The messages this chunk completed, in order; each owns its bytes.
  virtual std::vector<Bytes> Decode(std::span<const uint8_t> chunk) = 0;
  // The bytes to write for one message.
  virtual Bytes Encode(std::span<const uint8_t> message) const = 0;
  // Drops the unfinished message (and any pending escape).
  virtual void Clear() = 0;
  // The unfinished message; valid until the next Decode or Clear.
  virtual std::span<const uint8_t> Buffer() const = 0;
};

// The framing methods by their configuration names, in schema order.
enum class Method { LF, CR, CRLF, SLIP, RAW };
inline constexpr std::array<std::string_view, 5> kMethodNames = {"LF", "CR", "CRLF", "SLIP", "RAW"};

// Exact, upper-case names only.
std::optional<Method> ParseMethod(std::string_view name);
std::unique_ptr<Framer> New(Method method, Options options = {});

// Every chunk is one message.
class RawFramer final : public Framer {
 public:
  std::vector<Bytes> Decode(std::span<const uint8_t> chunk) override;
  Bytes Encode(std::span<const uint8_t> message) const override;
  void Clear() override {}
  std::span<const uint8_t> Buffer() const override { return {}; }
};

// Messages end with a separator of one or more bytes; only the whole
// sequence ends one, and two separators in a row make an empty message.
class ByteSeparatorFramer final : public Framer {
 public:
  explicit ByteSeparatorFramer(Bytes separator, Options options = {});
  std::vector<Bytes> Decode(std::span<const uint8_t> chunk) override;
  Bytes Encode(std::span<const uint8_t> message) const override;
  void Clear() override;
  std::span<const uint8_t> Buffer() const override;

 private:
  Bytes buffer_;
  const Bytes separator_;
  const Options options_;
  // Past the bound: bytes are dropped until the next separator. The buffer
  // then holds only what could be the start of a separator.
  bool discarding_ = false;
};

// RFC 1055 framing.
inline constexpr uint8_t kSlipEnd = 0xC0;
inline constexpr uint8_t kSlipEsc = 0xDB;
inline constexpr uint8_t kSlipEscEnd = 0xDC;
inline constexpr uint8_t kSlipEscEsc = 0xDD;

// Empty frames yield nothing; an escape followed by anything but ESC_END or
// ESC_ESC drops both bytes and the frame goes on. An escape at the end of one
// chunk applies to the first byte of the next.
class SlipFramer final : public Framer {
 public:
  explicit SlipFramer(Options options = {});
  std::vector<Bytes> Decode(std::span<const uint8_t> chunk) override;
  Bytes Encode(std::span<const uint8_t> message) const override;
  void Clear() override;
  std::span<const uint8_t> Buffer() const override { return buffer_; }

 private:
  void append(uint8_t b);

  Bytes buffer_;
  const Options options_;
  bool escaped_ = false;
  bool discarding_ = false;
};

}  // namespace velmora::framer
