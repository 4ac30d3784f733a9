// The parts of a request target, as handlers want them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::httpd {

struct Target {
  std::string path;      // percent escapes decoded; "/" for an empty or authority-only target
  std::string rawQuery;  // after "?", as sent, without any "#" part
};

// Origin or absolute form ("http://host/p?q"); a malformed escape leaves the
// path as sent.
Target SplitTarget(std::string_view target);

// "a=1&b=x+y" → {("a","1"),("b","x y")}, in order, repeated keys kept; "+"
// is a blank, malformed escapes stay as sent.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

// "content-type" → "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace velmora::httpd
