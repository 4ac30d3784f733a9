// Child processes with piped standard input and output, and curl, for the
// control API tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace velmora::apitest {

using namespace std::chrono_literals;

// Shared with the other tests.
using testing::Accepts;
using testing::FindTool;
using testing::FreePort;
using testing::kDeadline;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;
using TempDir = testing::ScopedTempDir;

// A child with its standard input and output on pipes and its standard
// error in a file; killed (SIGKILL) when dropped.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& stderrPath);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  void WriteLine(const std::string& line);
  // The next line of standard output, or nothing by the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDeadline);
  // Waits for a line; lines before it are dropped.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = kDeadline);
  void Signal(int sig);
  // Exit status, or -1 when it did not end by the deadline.
  int Wait(std::chrono::milliseconds timeout = kDeadline);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
};

struct CurlResult {
  int exitCode = -1;  // curl's own: 0 ok, 7 connection refused, 28 time-out
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last answer only
  std::string body;
};

// curl with these extra arguments and the URL last.
CurlResult Curl(const std::vector<std::string>& args, const std::string& url);
// The header names curl saw, lower-case, last answer only.
std::vector<std::string> HeaderNames(const CurlResult& r);

}  // namespace velmora::apitest
