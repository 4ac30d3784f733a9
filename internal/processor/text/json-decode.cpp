// json.decode: a JSON object in bytes or text to a map.
#include "internal/common/coerce.hpp"
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"

namespace velmora::processor {
namespace {

// Words the error for decoded values that are no object. The caller has dealt with nil and maps
// before, so the default stands for numbers.
std::string_view JsonKindName(const Value& v) {
  switch (v.kind()) {
    case Kind::List:
      return "array";
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    default:
      return "number";
  }
}

const bool registered = [] {
  RegisterFunction("json.decode", "Decode JSON", [](const Context&, WrappedPayload& wp) -> Error {
    std::string_view text;
    // Declared outside the branch because text may point into it; inside, the bytes could be gone
    // before Decode reads them.
    std::optional<Value> bytes;
    if (wp.Payload.Is(Kind::String)) {
      text = wp.Payload.AsString();
    } else {
      bytes = GetAnyAsByteSlice(wp.Payload);
      if (!bytes) return Fail(wp, Error::New("json.decode can only process a string or []byte"));
      const Bytes& b = bytes->AsBytes();
      text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    auto v = json::Decode(text);
    if (!v) return Fail(wp, v.error());
    // A JSON null counts as an empty object, so the step gives a map whenever it succeeds.
    if (v->IsNil()) {
      wp.Payload = Value::OfMap({});
      return Error();
    }
    // Valid JSON is not enough: "[1,2]" decodes well but is refused here as an "array", and the
    // payload stays as it was.
    if (!v->Is(Kind::Map)) {
      return Fail(wp, Error::New("json: cannot unmarshal " + std::string(JsonKindName(*v)) +
                                 " into value of type map[string]interface {}"));
    }
    wp.Payload = std::move(v).value();
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
