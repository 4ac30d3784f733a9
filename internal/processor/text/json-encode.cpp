// json.encode: any payload to compact JSON bytes.
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"

namespace velmora::processor {
namespace {
const bool registered = [] {
  RegisterFunction("json.encode", "Encode JSON", [](const Context&, WrappedPayload& wp) -> Error {
    auto text = json::Encode(wp.Payload);
    if (!text) return Fail(wp, text.error());
    wp.Payload = Value::OfBytes(Bytes(text->begin(), text->end()));
    return Error();
  });
  return true;
}();
}  // namespace
}  // namespace velmora::processor
