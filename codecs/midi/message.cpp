/*
 * Names a MIDI message from its status byte, renders it as text and describes it to the generic
 * value code. MIDIText starts from MIDIKindName's answer and appends fields only when the length
 * fits, so a message of the wrong length still yields its name. Type() publishes that text and the
 * raw bytes through callbacks that read the message's shared storage. The MIDIMessageValue
 * overloads wrap bytes into a value, and AsMIDIMessage gets the message back out.
 */
#include "codecs/midi/message.hpp"

#include "lib/json/json.hpp"

namespace midi {

using velmora::Bytes;
using velmora::Record;
using velmora::RecordType;
using velmora::Result;
using velmora::Value;

namespace {

// Masks off the top bit, so a malformed data byte still prints within 0 to 127.
uint8_t data7(uint8_t b) { return b & 0x7F; }
// Zero-based, 0 to 15. Reads d[0] unchecked, so the caller must have ruled out an empty message.
uint8_t channelOf(std::span<const uint8_t> d) { return d[0] & 0x0F; }

void appendNumber(std::string& out, const char* label, unsigned long v) {
  out += label;
  out += std::to_string(v);
}

void appendHexByte(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
}

// The cast is unchecked: r must really be an R, which holds for callbacks reached through that
// record's own type.
template <typename R>
const R& as(const Record& r) {
  return static_cast<const R&>(r);
}

}  // namespace

std::string_view MIDIKindName(std::span<const uint8_t> d) {
  if (d.empty()) return "UnknownType";
  const uint8_t b = d[0];
  if (b < 0x80) return "UnknownType";
  // Channel messages carry the channel in the low four bits, so 0x93 is a NoteOn just like 0x90.
  // The 0xF0 group has no channel and needs the whole byte, hence the second switch.
  switch (b & 0xF0) {
    case 0x80:
      return "NoteOff";
    case 0x90:
      return "NoteOn";
    case 0xA0:
      return "PolyAfterTouch";
    case 0xB0:
      return "ControlChange";
    case 0xC0:
      return "ProgramChange";
    case 0xD0:
      return "AfterTouch";
    case 0xE0:
      return "PitchBend";
    default:
      break;
  }
  switch (b) {
    case 0xF0:
    case 0xF7:
      return "SysExType";
    case 0xF1:
      return "MTC";
    case 0xF2:
      return "SPP";
    case 0xF3:
      return "SongSelect";
    case 0xF6:
      return "Tune";
    case 0xF8:
      return "TimingClock";
    case 0xF9:
      return "Tick";
    case 0xFA:
      return "Start";
    case 0xFB:
      return "Continue";
    case 0xFC:
      return "Stop";
    case 0xFE:
      return "ActiveSense";
    case 0xFF:
      return "Reset";
    default:
      return "UnknownType";
  }
}

std::string MIDIText(std::span<const uint8_t> d) {
  std::string out(MIDIKindName(d));
  if (d.empty() || d[0] < 0x80) return out;
  const size_t n = d.size();
  switch (d[0] & 0xF0) {
    case 0x80:
    case 0x90:
      if (n == 3) {
        appendNumber(out, " channel: ", channelOf(d));
        appendNumber(out, " key: ", data7(d[1]));
        // A released key without release velocity reads as just the key.
        if ((d[0] & 0xF0) == 0x90 || data7(d[2]) != 0) appendNumber(out, " velocity: ", data7(d[2]));
      }
      return out;
    case 0xA0:
      if (n == 3) {
        appendNumber(out, " channel: ", channelOf(d));
        appendNumber(out, " key: ", data7(d[1]));
        appendNumber(out, " pressure: ", data7(d[2]));
      }
      return out;
    case 0xB0:
      if (n == 3) {
        appendNumber(out, " channel: ", channelOf(d));
        appendNumber(out, " controller: ", data7(d[1]));
        appendNumber(out, " value: ", data7(d[2]));
      }
      return out;
    case 0xC0:
      // A third byte is tolerated and ignored, although these kinds use just one data byte.
      if (n == 2 || n == 3) {
        appendNumber(out, " channel: ", channelOf(d));
        appendNumber(out, " program: ", data7(d[1]));
      }
      return out;
    case 0xD0:
      if (n == 2 || n == 3) {
        appendNumber(out, " channel: ", channelOf(d));
        appendNumber(out, " pressure: ", data7(d[1]));
      }
      return out;
    case 0xE0:
      if (n == 3) {
        // The low seven bits come first on the wire. E0 00 40 gives 64 * 128 + 0 = 8192, printed
        // as pitch: 0 (8192).
        const int absolute = data7(d[2]) * 128 + data7(d[1]);
        appendNumber(out, " channel: ", channelOf(d));
        out += " pitch: " + std::to_string(absolute - kMIDIPitchBendCentre) + " (" + std::to_string(absolute) + ")";
      }
      return out;
    default:
      break;
  }
  switch (d[0]) {
    case 0xF1:
      if (n == 2) appendNumber(out, " mtc: ", data7(d[1]));
      break;
    case 0xF2:
      if (n == 3) appendNumber(out, " spp: ", data7(d[2]) * 128ul + data7(d[1]));
      break;
    case 0xF3:
      if (n == 2) appendNumber(out, " song: ", data7(d[1]));
      break;
    case 0xF0:
      // Needs the closing F7 and at least one byte before it: F0 7E 01 F7 prints data: 7E 01.
      // These bytes are shown unmasked.
      if (n >= 3 && d[n - 1] == 0xF7) {
        out += " data:";
        for (size_t i = 1; i + 1 < n; ++i) {
          out += ' ';
          appendHexByte(out, d[i]);
        }
      }
      break;
    default:
      break;
  }
  return out;
}

const RecordType& MIDIMessage::Type() const {
  // Built once, on the first call, and shared by all messages, so the returned reference stays
  // valid. The callbacks capture nothing and work on the record passed to them.
  static const RecordType t{
      .typeName = "midi.Message",
      // Private, so that JSON and struct access leave it alone, but deep
      // equality still compares messages by their bytes.
      .fields = {{.name = "data",
                  .exported = false,
                  .get = [](const Record& r) { return Value::OfBytes(as<MIDIMessage>(r).SharedData()); }}},
      .methods = {{.name = "Bytes",
                   .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                     return Value::OfBytes(as<MIDIMessage>(r).SharedData());
                   }},
                  {.name = "String",
                   .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                     return Value::OfString(as<MIDIMessage>(r).String());
                   }}},
      .textForm = [](const Record& r) { return as<MIDIMessage>(r).String(); },
      .jsonForm = [](const Record& r) { return velmora::json::Encode(Value::OfBytes(as<MIDIMessage>(r).SharedData())); },
  };
  return t;
}

Value MIDIMessageValue(Bytes data) { return Value::OfRecord(std::make_shared<const MIDIMessage>(std::move(data))); }

// A null pointer is accepted and makes an empty message, since the constructor replaces it with
// empty storage.
Value MIDIMessageValue(std::shared_ptr<const Bytes> data) {
  return Value::OfRecord(std::make_shared<const MIDIMessage>(std::move(data)));
}

const MIDIMessage* AsMIDIMessage(const Value& v) { return v.As<MIDIMessage>(); }

}  // namespace midi
