// Runs the velmora binary (or any program) as a child for integration tests:
// arguments, environment, captured output, signals and bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace velmora::testing {

std::string VelmoraPath();

class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig);
  // Waits for the exit; -1 when it did not end in time (then it is killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the collected standard error holds text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string Stderr();
  std::string Stdout();

 private:
  void drain(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

// Runs to completion and returns the exit status.
int RunVelmora(const std::vector<std::string>& args, std::string* err = nullptr,
               std::map<std::string, std::string> env = {});

// The velmora binary on a configuration file of its own (config.yaml in a
// fresh directory, removed at the end), at debug level; killed when
// dropped.
class VelmoraChild {
 public:
  explicit VelmoraChild(const std::string& yaml, std::map<std::string, std::string> env = {});
  ~VelmoraChild();
  VelmoraChild(const VelmoraChild&) = delete;
  VelmoraChild& operator=(const VelmoraChild&) = delete;

  Child& child() { return *child_; }
  const std::string& Dir() const { return dir_.path(); }
  std::string ConfigPath() const { return dir_.path() + "/config.yaml"; }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = kDeadline);
  // Waits until text stands in the log n times.
  bool WaitForLogCount(const std::string& text, size_t n, std::chrono::milliseconds limit = kDeadline);
  std::string Log() { return child_->Stderr(); }
  size_t Count(const std::string& text) { return CountOf(child_->Stderr(), text); }
  // Interrupts and returns the exit status (-1: did not end in time).
  int Stop();

 private:
  ScopedTempDir dir_;
  std::unique_ptr<Child> child_;
};

// A child spoken to by line: standard input and output on pipes, standard
// error in a file (or nowhere); killed (SIGKILL) when dropped. env entries
// are added to (or replace) the test's environment; an empty value removes
// the variable.
class PipedChild {
 public:
  PipedChild(const std::vector<std::string>& argv, const std::string& stderrPath = "",
             const std::map<std::string, std::string>& env = {});
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool Started() const { return pid_ > 0; }
  void WriteLine(const std::string& line);
  // The next line of standard output, or nothing by the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDeadline);
  // Waits for exactly this line; lines before it are dropped.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = kDeadline);
  // The first line that starts with prefix; lines before it are dropped.
  std::optional<std::string> WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = kDeadline);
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

// A peer program whose standard output and error are read line by line
// under deadlines (the program is looked up on PATH). Dropping it ends the
// program gently first (SIGTERM, then SIGKILL), so that a wrapper such as
// timeout(1) takes its own child along.
class LineChild {
 public:
  using Clock = std::chrono::steady_clock;
  enum Stream { kOut = 0, kErr = 1 };

  explicit LineChild(const std::vector<std::string>& argv);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads until some complete line of the stream not yet looked at
  // satisfies pred, or the deadline passes, or the child closes its output.
  std::optional<std::string> WaitForLine(Stream s, const std::function<bool(const std::string&)>& pred,
                                         Clock::time_point deadline);
  // Every line read so far.
  const std::vector<std::string>& Lines(Stream s) const { return lines_[s]; }
  // Waits for the child to end by itself; its remaining output is read.
  std::optional<int> Wait(Clock::time_point deadline);

 private:
  bool pump(Clock::time_point deadline);
  void reap(bool block);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int pipes_[2] = {-1, -1};
  std::string partial_[2];
  std::vector<std::string> lines_[2];
  size_t next_[2] = {0, 0};
};

}  // namespace velmora::testing
