/*
 * Writes an event as JSON text in the order type, data, error, leaving out nil data and an empty
 * error; a data encoding failure is returned.
 */
#include "internal/common/common.hpp"
#include "lib/json/json.hpp"

namespace velmora {

Result<std::string> Event::ToJSON() const {
  std::string out = "{\"type\":";
  json::AppendString(out, Type);
  if (!Data.IsNil()) {
    out += ",\"data\":";
    if (auto err = json::AppendEncoded(out, Data)) return err;
  }
  if (!Error.empty()) {
    out += ",\"error\":";
    json::AppendString(out, Error);
  }
  out += '}';
  return out;
}

}  // namespace velmora
