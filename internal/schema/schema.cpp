#include "internal/schema/schema.hpp"

namespace velmora::schema {

Error ApplyDefaults(Value& config) {
  if (!config.Is(Kind::Map)) return Error();
  Map m = config.AsMap();
  if (!m.Contains("api")) {
    m.Set("api", Value::OfMap(Map{{"enabled", Value::OfBool(false)}, {"port", Value::OfFloat64(8080)}}));
    config = Value::OfMap(std::move(m));
  }
  return Error();
}

Error ValidateConfig(const Value&) { return Error(); }

}  // namespace velmora::schema
