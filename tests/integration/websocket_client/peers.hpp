// What the websocket.client and http.request.do tests drive: children with
// their standard input and output on pipes, UDP ends and free ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::peers {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline = 10s;

std::string FindTool(const std::string& name);
std::string VelmoraBinary();
int FreeTcpPort();
int FreeUdpPort();
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDeadline);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::string Base64(const std::string& bytes);

// A fresh directory, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child with standard input and output on pipes and standard error in a
// file (or nowhere); killed when dropped. env entries are added to (or
// replace) the test's environment; an empty value removes the variable.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& stderrPath = "",
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  void WriteLine(const std::string& line);
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDeadline);
  // The first line that starts with prefix; lines before it are dropped.
  std::optional<std::string> WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = kDeadline);
  void Signal(int sig);
  // Exit status, or -1 when it did not end by the deadline.
  int Wait(std::chrono::milliseconds timeout = kDeadline);

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
};

// A UDP socket on 127.0.0.1.
class Udp {
 public:
  Udp();
  ~Udp();
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int Port() const { return port_; }
  void SendTo(int port, const std::string& data) const;
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = kDeadline) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace velmora::peers
