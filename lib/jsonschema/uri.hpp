// URI references (RFC 3986) and JSON pointers, as schema identifiers need
// them: resolution against a base, fragments, pointer tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::jsonschema {

// The reference resolved against base (RFC 3986 section 5.2, strict). An
// empty base leaves the reference as it is, dot segments removed.
std::string ResolveURI(std::string_view base, std::string_view ref);

// Splits "abs#frag" into its two halves; the fragment excludes the '#'.
// hasFragment tells "x#" from "x".
struct SplitURI {
  std::string_view absolute;
  std::string_view fragment;
  bool hasFragment = false;
};
SplitURI SplitFragment(std::string_view uri);

// %XX sequences decoded; malformed ones are kept as they are.
std::string PercentDecode(std::string_view s);

// One pointer token escaped ("~" -> "~0", "/" -> "~1") and back.
std::string EscapePointerToken(std::string_view token);
// Tokens of a pointer ("" -> none, "/a~1b/0" -> {"a/b", "0"}); nullopt when
// the pointer does not start with '/' or holds a bad "~" escape.
std::optional<std::vector<std::string>> SplitPointer(std::string_view pointer);

}  // namespace velmora::jsonschema
