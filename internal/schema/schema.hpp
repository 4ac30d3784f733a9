// The configuration schemas (draft 2020-12), default filling and validation.
#pragma once

#include <cstddef>

#include "base/value.hpp"
#include "lib/jsonschema/jsonschema.hpp"

namespace velmora::schema {

// The common base of every schema identifier.
extern const char* const kBase;

// The fixed schemas, built once.
const Value& GetConfigSchema();
const Value& GetApiSchema();
const Value& GetRoutesSchema();
// Assembled from the registries on every call.
Value GetModulesSchema();
Value GetProcessorsSchema();

// The root schema with every reference resolved; assembled anew each call.
Result<jsonschema::Schema> GetResolvedConfigSchema();

// Adds the defaults of absent keys to the generic form, in place.
Error ApplyDefaults(Value& config);
// Checks the generic form against the configuration schema; one line per
// violation in the error's text, the first kMaxListedViolations of them, then
// "… and N more".
inline constexpr size_t kMaxListedViolations = 100;
Error ValidateConfig(const Value& config);

}  // namespace velmora::schema
