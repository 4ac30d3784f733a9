// osc.message.decode: received bytes to an OSC message.
#include "codecs/osc/osc.hpp"
#include "internal/common/coerce.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

// Registers during static initialisation; the bool exists only to run the lambda.
const bool registered = [] {
  RegisterFunction("osc.message.decode", "Decode OSC Message", [](const Context&, WrappedPayload& wp) -> Error {
    auto bytes = GetAnyAsByteSlice(wp.Payload);
    if (!bytes) return Fail(wp, Error::New("osc.message.decode processor only accepts a []byte payload"));
    const Bytes& data = bytes->AsBytes();
    if (data.empty()) return Fail(wp, Error::New("osc.message.decode processor can't work on empty []byte"));
    // The empty check above makes data[0] valid. An OSC address starts with '/', so a bundle,
    // which starts with "#bundle", is refused here.
    if (data[0] != '/') return Fail(wp, Error::New("osc.message.decode processor needs an OSC looking []byte"));
    auto msg = osc::MessageFromBytes(data);
    if (!msg)
      return Fail(wp, Error::Wrap("osc.message.decode processor failed to decode OSC message: %w", msg.error()));
    // The payload is replaced only after decoding has succeeded; the failures above return with
    // End set instead.
    wp.Payload = Value::OfRecord(std::move(msg).value());
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
