// midi.message.encode: a MIDI message back to its bytes.
#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  RegisterFunction("midi.message.encode", "Encode MIDI Message", [](const Context&, WrappedPayload& wp) -> Error {
    // Null for a payload of another kind, so plain bytes are refused rather than passed through.
    const MIDIMessage* msg = AsMIDIMessage(wp.Payload);
    if (!msg) return Fail(wp, Error::New("midi.message.encode processor only accepts a midi.Message"));
    // msg belongs to the current payload; its data is fetched before the assignment replaces that
    // payload.
    wp.Payload = Value::OfBytes(msg->SharedData());
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
