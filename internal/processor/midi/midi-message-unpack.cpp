// midi.message.unpack: a channel message to a record with named fields.
#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

// Drops the top bit instead of clamping as the creators do: 200 (0xC8) becomes 72 (0x48), not 127.
uint8_t data7(uint8_t b) { return b & 0x7F; }

// A message of the wrong length for its kind gives a record of zeros.
template <typename R>
Value noteRecord(std::span<const uint8_t> d) {
  // Serves note-on and note-off alike; R must have Channel, Note and Velocity, which start at
  // zero.
  auto r = std::make_shared<R>();
  if (d.size() == 3) {
    r->Channel = d[0] & 0x0F;
    r->Note = data7(d[1]);
    r->Velocity = data7(d[2]);
  }
  return Value::OfRecord(std::move(r));
}

Value controlChange(std::span<const uint8_t> d) {
  auto r = std::make_shared<MIDIControlChange>();
  if (d.size() == 3) {
    r->Channel = d[0] & 0x0F;
    r->Control = data7(d[1]);
    r->Value = data7(d[2]);
  }
  return Value::OfRecord(std::move(r));
}

Value programChange(std::span<const uint8_t> d) {
  auto r = std::make_shared<MIDIProgramChange>();
  // One data byte is enough for this kind. A third byte is tolerated and ignored.
  if (d.size() == 2 || d.size() == 3) {
    r->Channel = d[0] & 0x0F;
    r->Program = data7(d[1]);
  }
  return Value::OfRecord(std::move(r));
}

Value pitchBend(std::span<const uint8_t> d) {
  auto r = std::make_shared<MIDIPitchBend>();
  if (d.size() == 3) {
    r->Channel = d[0] & 0x0F;
    // The low seven bits come first on the wire. For 0xE0, 0x00, 0x40 this is 64 * 128 + 0 = 8192,
    // the centre, so Relative is 0; two data bytes of 0x7F give the highest value, 16383.
    r->Absolute = static_cast<uint16_t>(data7(d[2]) * 128 + data7(d[1]));
    r->Relative = static_cast<int16_t>(r->Absolute - kMIDIPitchBendCentre);
  }
  return Value::OfRecord(std::move(r));
}

const bool registered = [] {
  RegisterFunction("midi.message.unpack", "Unpack MIDI Message", [](const Context&, WrappedPayload& wp) -> Error {
    const MIDIMessage* msg = AsMIDIMessage(wp.Payload);
    if (!msg) return Fail(wp, Error::New("midi.message.unpack processor only accepts a midi.Message"));
    // A view into the message held by wp.Payload, so the payload must not be replaced until the
    // record in out is complete.
    std::span<const uint8_t> d = msg->Data();
    Value out;
    // The mask removes the channel, so 0x93 selects the note-on case. An empty message maps to 0
    // and ends in the default error, which keeps d[0] from being read. A note-on with velocity 0
    // stays a note-on record.
    switch (d.empty() ? 0 : d[0] & 0xF0) {
      case 0x80:
        out = noteRecord<MIDINoteOff>(d);
        break;
      case 0x90:
        out = noteRecord<MIDINoteOn>(d);
        break;
      case 0xB0:
        out = controlChange(d);
        break;
      case 0xC0:
        out = programChange(d);
        break;
      case 0xE0:
        out = pitchBend(d);
        break;
      default:
        return Fail(wp, Error::New("midi.message.unpack message type not supported " + std::string(msg->KindName())));
    }
    wp.Payload = std::move(out);
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
