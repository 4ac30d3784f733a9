// JSON with the system's encoding rules (sorted keys, HTML-safe escapes,
// shortest floats, Base64 bytes, records by public fields) and decoding into
// the value model (objects -> maps, arrays -> lists, numbers -> float64).
#pragma once

#include <string>
#include <string_view>

#include "base/value.hpp"

namespace velmora::json {

// Errors: NaN and infinities are refused ("json: unsupported value: NaN").
Result<std::string> Encode(const Value& v);
Error AppendEncoded(std::string& out, const Value& v);
// A JSON string literal for s (escapes as Encode).
void AppendString(std::string& out, std::string_view s);

Result<Value> Decode(std::string_view text);

}  // namespace velmora::json
