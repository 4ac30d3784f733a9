// The HTTP request as routes see it: the payload of every http.server input.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace velmora::module {

struct HTTPRequest : Record {
  std::string Method;      // as sent ("GET")
  std::string URL;         // the request target as sent ("/cue/1?fade=2")
  std::string Path;        // decoded, without the query ("/cue/1")
  std::string RawQuery;    // after "?", as sent ("fade=2")
  // Held as values, so that reading a field shares rather than copies.
  Value Query;             // map, decoded; a repeated key keeps its first value
  Value Header;            // map, canonical names ("Content-Type"); repeats joined by ", "
  std::string Host;
  std::string Proto;       // "HTTP/1.1"
  std::string RemoteAddr;  // "127.0.0.1:53422"
  int64_t ContentLength = 0;
  Value Body;              // bytes
  const RecordType& Type() const override;
};

}  // namespace velmora::module
