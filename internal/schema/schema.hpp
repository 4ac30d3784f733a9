// The configuration schemas, default filling and validation.
#pragma once

#include "internal/common/value.hpp"

namespace velmora::schema {

// Adds the defaults of absent keys to the generic form, in place.
Error ApplyDefaults(Value& config);
// Checks the generic form against the configuration schema; one line per
// violation in the error's text.
Error ValidateConfig(const Value& config);

}  // namespace velmora::schema
