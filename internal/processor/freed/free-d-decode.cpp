// freed.decode: a free-d D1 message to a camera position.
#include "internal/common/coerce.hpp"
#include "internal/processor/freed/freed-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  RegisterFunction("freed.decode", "Decode FreeD", [](const Context&, WrappedPayload& wp) -> Error {
    // The converted value is kept in a local until decoding is done, because the decoder reads the
    // bytes through it.
    auto bytes = GetAnyAsByteSlice(wp.Payload);
    if (!bytes) return Fail(wp, Error::New("freed.decode processor only accepts a []byte"));
    auto position = freeD::Decode(bytes->AsBytes());
    if (!position) return Fail(wp, position.error());
    // The record holds its own copy of the position, so it does not depend on the message bytes it
    // replaces.
    wp.Payload = FreeDPositionValue(*position);
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
