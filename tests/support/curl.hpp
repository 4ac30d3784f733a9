// HTTP requests of the tests (the control API above all) made with curl,
// so that what is checked is what a real client sees.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmora::testing {

struct CurlResult {
  int exitCode = -1;  // curl's own: 0 ok, 7 connection refused, 28 time-out
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last answer only
  std::string body;
};

// curl with these extra arguments and the URL last (10 s at most).
CurlResult Curl(const std::vector<std::string>& args, const std::string& url);
// The header names curl saw, lower-case, last answer only.
std::vector<std::string> HeaderNames(const CurlResult& r);

}  // namespace velmora::testing
