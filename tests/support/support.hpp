// What many tests need: free loopback ports, waits on a condition with a
// deadline, unique temporary directories, files and tools on PATH.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::testing {

// Every wait in the tests ends by this at the latest.
inline constexpr std::chrono::milliseconds kDeadline{10000};

// A port that nothing was bound to a moment ago (SOCK_STREAM or
// SOCK_DGRAM), outside the range the kernel hands out by itself and not
// handed to another test running at the same time.
uint16_t FreePort(int type = SOCK_STREAM);
// A port on 127.0.0.1 free for UDP and TCP alike, at or above 1024 (for
// peers such as sipp that bind one number for both).
uint16_t FreeUdpTcpPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);

// Polls condition until it holds or the limit passes; its last answer.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline,
               std::chrono::milliseconds poll = std::chrono::milliseconds(2));

// A fresh directory of its own under the system's temporary one (kept).
std::string TempDir(const std::string& prefix = "velmora-test");
// A fresh directory, removed with everything in it when the object goes.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "velmora-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// An executable found on PATH (then in the usual bin and sbin folders,
// which a test's PATH may lack), or empty.
std::string FindTool(const std::string& name);

// How often what occurs in text.
size_t CountOf(const std::string& text, const std::string& what);

}  // namespace velmora::testing
