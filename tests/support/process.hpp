// Runs the velmora binary (or any program) as a child for integration tests:
// arguments, environment, captured output, signals and bounded waits.
#pragma once

#include <chrono>
#include <map>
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

}  // namespace velmora::testing
