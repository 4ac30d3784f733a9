// The HTTP routes of the control API, apart from the transport.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"

namespace velmora::api {

struct HttpRequest {
  std::string method;  // as sent; compared exactly
  std::string path;    // decoded, without the query
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The path of a request target: origin or absolute form, query dropped,
// percent escapes decoded (a malformed escape leaves the text as sent).
std::string RequestPath(std::string_view target);

// True for the one path that upgrades to the event stream.
inline bool IsWebsocketPath(std::string_view path) { return path == "/ws"; }

// Answers one request to any path but the event stream; may block for the
// whole of a configuration update.
HttpResponse HandleRequest(const HttpRequest& request, Configurable& configurable);

// The plain error form, also used for the server's own answers.
HttpResponse PlainError(int status, std::string_view message);

}  // namespace velmora::api
