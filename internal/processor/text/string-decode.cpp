// string.decode: bytes to text, without checking their encoding.
#include "internal/common/coerce.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {
const bool registered = [] {
  RegisterFunction("string.decode", "Decode String", [](const Context&, WrappedPayload& wp) -> Error {
    // The optional owns the converted bytes, and b refers into it, so it must live until the
    // string is built.
    auto bytes = GetAnyAsByteSlice(wp.Payload);
    if (!bytes) return Fail(wp, Error::New("string.decode processor only accepts a []byte"));
    const Bytes& b = bytes->AsBytes();
    // The length is passed along, so a zero byte does not end the text.
    wp.Payload = Value::OfString(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
    return Error();
  });
  return true;
}();
}  // namespace
}  // namespace velmora::processor
