// Loading, writing back and reloading the configuration file.
#pragma once

#include <string>

#include "internal/config/config.hpp"

namespace velmora::app {

// Files larger than this are refused before parsing.
constexpr size_t kMaxConfigFileBytes = 32 * 1024 * 1024;
// Deeper nesting of mappings and lists is refused.
constexpr int kMaxNesting = 256;
// What aliases may add to a document, measured as JSON text: a few hundred
// bytes of aliases to aliases would otherwise expand to gigabytes.
constexpr size_t kMaxAliasExpansion = 4 * 1024 * 1024;

// YAML (or JSON) text into the generic form: maps with text keys, lists,
// every number a float64. Errors carry the line and column. The text must
// hold one document and nothing after it.
Result<Value> ParseYaml(const std::string& text);
// Block-style YAML with sorted keys and whole numbers without a fraction.
std::string EmitYaml(const Value& v);

Result<config::Config> readConfig(const std::string& path);
Error writeConfig(const std::string& path, const config::Config& cfg);

}  // namespace velmora::app
