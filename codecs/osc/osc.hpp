// OSC 1.0 messages to bytes and back. Single messages only: a bundle is
// refused because it does not begin with "/". Stateless; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"

namespace osc {

// One argument: its value in the value model and its one-character tag.
// Encoding checks the value's kind against the tag; decoding yields
//   i int32   h int64   f float32   d float64   s string   b bytes
//   r OSCColor   t OSCTimeTag   T true   F false   N nil   I int 2147483647
struct OSCArg {
  velmora::Value Value;
  std::string Type;
};

// A message, handed around as a shared reference ("*osc.OSCMessage").
class OSCMessage final : public velmora::Record {
 public:
  OSCMessage() = default;
  OSCMessage(std::string address, std::vector<OSCArg> args, bool argsPresent = true)
      : Address(std::move(address)), Args(std::move(args)), ArgsPresent(argsPresent) {}

  std::string Address;
  std::vector<OSCArg> Args;
  // Tells an empty list from an absent one, which JSON shows as null. A
  // decoded message always has a list; a freshly built one has none until
  // it gets arguments.
  bool ArgsPresent = false;

  // The byte form, or an error and no bytes.
  velmora::Result<velmora::Bytes> ToBytes() const;
  // Appends the byte form to out; on error out is left as it was. Lets a
  // sender reuse one buffer.
  velmora::Error AppendBytes(velmora::Bytes& out) const;

  const velmora::RecordType& Type() const override;
};

// One message decoded from a packet; bytes after the last argument are
// ignored. Values never alias data.
velmora::Result<std::shared_ptr<OSCMessage>> MessageFromBytes(std::span<const std::uint8_t> data);

// An RGBA colour ("osc.OSCColor"). Its fields are private: JSON shows {}.
class OSCColor final : public velmora::Record {
 public:
  OSCColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) : r_(r), g_(g), b_(b), a_(a) {}
  std::uint8_t R() const { return r_; }
  std::uint8_t G() const { return g_; }
  std::uint8_t B() const { return b_; }
  std::uint8_t A() const { return a_; }
  const velmora::RecordType& Type() const override;

 private:
  std::uint8_t r_, g_, b_, a_;
};

// A time tag as read from the wire, not converted ("osc.OSCTimeTag"). Its
// fields are private: JSON shows {}. It cannot be encoded again.
class OSCTimeTag final : public velmora::Record {
 public:
  OSCTimeTag(std::int32_t seconds, std::int32_t fractionalSeconds)
      : seconds_(seconds), fractionalSeconds_(fractionalSeconds) {}
  std::int32_t Seconds() const { return seconds_; }
  std::int32_t FractionalSeconds() const { return fractionalSeconds_; }
  const velmora::RecordType& Type() const override;

 private:
  std::int32_t seconds_, fractionalSeconds_;
};

velmora::Value ColorValue(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
velmora::Value TimeTagValue(std::int32_t seconds, std::int32_t fractionalSeconds);

// The record type an argument has inside the value model ("osc.OSCArg"),
// as the elements of the message's "Args" field.
const velmora::RecordType& OSCArgType();

}  // namespace osc
