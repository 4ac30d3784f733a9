// string.encode: text to its bytes.
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {
const bool registered = [] {
  RegisterFunction("string.encode", "Encode String", [](const Context&, WrappedPayload& wp) -> Error {
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("string.encode processor only accepts a string"));
    const std::string& s = wp.Payload.AsString();
    // The bytes are copied before the assignment replaces the payload that s refers to. An empty
    // string gives empty bytes, not an error.
    wp.Payload = Value::OfBytes(Bytes(s.begin(), s.end()));
    return Error();
  });
  return true;
}();
}  // namespace
}  // namespace velmora::processor
