// freed.encode: a camera position to its 29-byte free-d D1 message.
#include "internal/processor/freed/freed-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  RegisterFunction("freed.encode", "Encode FreeD", [](const Context&, WrappedPayload& wp) -> Error {
    const freeD::FreeDPosition* position = AsFreeDPosition(wp.Payload);
    if (!position) return Fail(wp, Error::New("freed.encode processor only accepts a FreeDPosition"));
    wp.Payload = Value::OfBytes(freeD::Encode(*position));
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
