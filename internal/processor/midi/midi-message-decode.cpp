// midi.message.decode: bytes taken as one MIDI message, unchecked.
#include "internal/common/coerce.hpp"
#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  RegisterFunction("midi.message.decode", "Decode MIDI Message", [](const Context&, WrappedPayload& wp) -> Error {
    // The result tests false when the payload cannot be taken as bytes; that case must be left
    // before the dereference below.
    auto bytes = GetAnyAsByteSlice(wp.Payload);
    if (!bytes) return Fail(wp, Error::New("midi.message.decode processor only accepts a []byte"));
    // Neither length nor status byte is examined here, so even an empty byte slice is passed on.
    wp.Payload = MIDIMessageValue(bytes->BytesPtr());
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
