/*
 * Runs the curl program for each request and builds the result from its exit status, the headers
 * it dumps to one file and the body it writes to another. Both files lie in a temporary directory
 * that goes when the call returns, so they are read before that.
 */
#include "tests/support/curl.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "tests/support/process.hpp"

namespace velmora::testing {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The last header block of curl's dump (a 100 Continue comes first).
void parseHeaders(const std::string& dump, CurlResult& r) {
  std::stringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // Each status line starts afresh: after a 100 and then a 200, only status 200 and its
      // headers are left.
      r.headers.clear();
      auto sp = line.find(' ');
      r.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[lower(line.substr(0, colon))] = value;
  }
}

}  // namespace

CurlResult Curl(const std::vector<std::string>& args, const std::string& url) {
  CurlResult r;
  static const std::string curl = FindTool("curl");
  ScopedTempDir dir;
  std::string headers = dir.path() + "/headers", body = dir.path() + "/body";
  std::vector<std::string> argv{curl, "-s", "--max-time", "10", "-D", headers, "-o", body};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  PipedChild p(argv);
  // Longer than curl's own 10 s, so a slow server shows as curl's exit code 28 and not as -1.
  r.exitCode = p.Wait(std::chrono::seconds(15));
  parseHeaders(ReadFile(headers), r);
  r.body = ReadFile(body);
  return r;
}

std::vector<std::string> HeaderNames(const CurlResult& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  return names;
}

}  // namespace velmora::testing
