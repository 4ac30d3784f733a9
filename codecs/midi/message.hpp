// MIDI 1.0 messages as values: the bytes of one message, status byte first,
// without running status or timestamp. A kind of its own: processors that
// want bytes refuse it and the other way round. The MIDI port modules build
// one from what a port delivers and the MIDI processors read and make them:
//
//   Value v = midi::MIDIMessageValue(velmora::Bytes{0x90, 0x3C, 0x64});
//   if (const auto* m = midi::AsMIDIMessage(v)) port.send(m->Data());
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace midi {

// Centre of the 14-bit pitch-bend range.
inline constexpr int kMIDIPitchBendCentre = 8192;

// The name of a message's kind, from its first byte ("NoteOn", "SysExType",
// "UnknownType" for an empty message or a data byte first).
std::string_view MIDIKindName(std::span<const uint8_t> data);

// The message as text: its kind's name and, when it has the length its kind
// needs, its fields ("NoteOn channel: 0 key: 60 velocity: 100").
std::string MIDIText(std::span<const uint8_t> data);

class MIDIMessage final : public velmora::Record {
 public:
  explicit MIDIMessage(velmora::Bytes data) : data_(std::make_shared<const velmora::Bytes>(std::move(data))) {}
  // Shares the storage; bytes handed on are immutable.
  explicit MIDIMessage(std::shared_ptr<const velmora::Bytes> data)
      : data_(data ? std::move(data) : std::make_shared<const velmora::Bytes>()) {}

  std::span<const uint8_t> Data() const { return *data_; }
  const std::shared_ptr<const velmora::Bytes>& SharedData() const { return data_; }
  std::string_view KindName() const { return MIDIKindName(*data_); }
  std::string String() const { return MIDIText(*data_); }

  const velmora::RecordType& Type() const override;

 private:
  std::shared_ptr<const velmora::Bytes> data_;
};

velmora::Value MIDIMessageValue(velmora::Bytes data);
velmora::Value MIDIMessageValue(std::shared_ptr<const velmora::Bytes> data);
// The message a value holds, or null for any other kind.
const MIDIMessage* AsMIDIMessage(const velmora::Value& v);

}  // namespace midi
