// Loose conversions of payload values; each reports success instead of
// failing, and the caller words the error.
#pragma once

#include <optional>
#include <vector>

#include "base/value.hpp"

namespace velmora {

std::optional<int64_t> GetAnyAsInt(const Value& v);
std::optional<uint8_t> GetAnyAsByte(const Value& v);
// A bytes value comes back as is (same storage); other lists convert
// element by element.
std::optional<Value> GetAnyAsByteSlice(const Value& v);
std::optional<std::vector<int64_t>> GetAnyAsIntSlice(const Value& v);

}  // namespace velmora
