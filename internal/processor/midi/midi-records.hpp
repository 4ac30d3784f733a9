// MIDI 1.0 messages as payloads, and the records midi.message.unpack makes.
//
// A MIDI message value ("midi.Message") is the bytes of one message, status
// byte first, without running status or timestamp. It is a kind of its own:
// processors that want bytes refuse it and the other way round. The MIDI
// port modules build one from what a port delivers:
//
//   Value v = processor::MIDIMessageValue(Bytes{0x90, 0x3C, 0x64});
//   if (const auto* m = processor::AsMIDIMessage(v)) port.send(m->Data());
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"
#include "codecs/midi/message.hpp"

namespace velmora::processor {

// Highest channel and data value a message can carry; the creators clamp
// to them.
inline constexpr uint8_t kMIDIMaxChannel = 15;
inline constexpr uint8_t kMIDIMaxData = 127;
inline uint8_t MIDIChannel(uint8_t c) { return c > kMIDIMaxChannel ? kMIDIMaxChannel : c; }
inline uint8_t MIDIData(uint8_t d) { return d > kMIDIMaxData ? kMIDIMaxData : d; }
using midi::kMIDIPitchBendCentre;

// The message value itself lives with the MIDI codec, shared with the port
// modules.
using midi::AsMIDIMessage;
using midi::MIDIKindName;
using midi::MIDIMessage;
using midi::MIDIMessageValue;
using midi::MIDIText;

// Channel messages with named fields ("processor.MIDINoteOn" ...), values
// rather than references.
struct MIDINoteOn final : Record {
  uint8_t Channel = 0;
  uint8_t Note = 0;
  uint8_t Velocity = 0;
  const RecordType& Type() const override;
};

struct MIDINoteOff final : Record {
  uint8_t Channel = 0;
  uint8_t Note = 0;
  uint8_t Velocity = 0;
  const RecordType& Type() const override;
};

struct MIDIControlChange final : Record {
  uint8_t Channel = 0;
  uint8_t Control = 0;
  uint8_t Value = 0;
  const RecordType& Type() const override;
};

struct MIDIProgramChange final : Record {
  uint8_t Channel = 0;
  uint8_t Program = 0;
  const RecordType& Type() const override;
};

struct MIDIPitchBend final : Record {
  uint8_t Channel = 0;
  int16_t Relative = 0;   // -8192 .. 8191
  uint16_t Absolute = 0;  // 0 .. 16383
  const RecordType& Type() const override;
};

}  // namespace velmora::processor
