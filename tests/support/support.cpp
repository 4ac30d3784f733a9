/*
 * Hands out free ports, polls conditions and manages temporary files for tests. Both port
 * functions go through pick, which first tries random ports below the kernel's own range and then
 * falls back to what the kernel offers. The generator and the set of ports already claimed are
 * shared by all threads under one mutex, while lock files in a common directory carry a claim to
 * other processes. The remaining helpers are independent of each other, apart from ScopedTempDir,
 * which builds on TempDir.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <random>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace velmora::testing {

namespace {

// Binds to the wildcard address, so a socket on any local address makes the port count as taken.
// The probe closes at once and reserves nothing, hence the lock file in pick.
bool bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Port 0 lets the kernel choose and getsockname reads the choice back; 0 is returned on failure.
uint16_t kernelPick(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The lowest port the kernel hands out on its own (connect, bind to 0).
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  // 0 fails the room test in pick, which then uses the kernel's offer.
  if (!(in >> low >> high)) return 0;
  return low;
}

// Picks a port below the kernel's own range, so that no outgoing connection
// of any process takes it between the pick and its use, and claims it for
// this test process with a lock file that tests running at once respect.
uint16_t pick(std::initializer_list<int> types) {
  static std::mutex mu;
  static std::set<uint16_t> mine;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static const int low = ephemeralLow();
  constexpr int kFloor = 10000;
  std::lock_guard lock(mu);
  if (low - kFloor >= 1000) {
    const std::string dir = (std::filesystem::temp_directory_path() / "velmora-test-ports").string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 01777);
    // With a low end of 32768 the span is min(22768, 20000) = 20000, so candidates run from 12768
    // to 32767.
    const int span = std::min(low - kFloor, 20000);
    for (int attempt = 0; attempt < 500; attempt++) {
      const auto port = static_cast<uint16_t>(low - 1 - static_cast<int>(rng() % static_cast<unsigned>(span)));
      if (mine.count(port)) continue;
      const std::string path = dir + "/" + std::to_string(port);
      // The claim lasts as long as this descriptor is open; close-on-exec keeps programs started
      // by the test from prolonging it.
      int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      // Non-blocking, so a port another process has claimed is skipped rather than waited for.
      bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      for (int type : types) ok = ok && bindable(type, port);
      if (!ok) {
        ::close(fd);
        continue;
      }
      // Held until the process ends.
      mine.insert(port);
      return port;
    }
  }
  // No room below the kernel's range: take what the kernel offers.
  for (int attempt = 0; attempt < 50; attempt++) {
    const uint16_t port = kernelPick(*types.begin());
    // The offer was tried for one type on the loopback only, so each wanted type is probed again;
    // a failed pick (0) drops out here.
    bool ok = port >= 1024;
    for (int type : types) ok = ok && bindable(type, port);
    if (ok) return port;
  }
  return 0;
}

}  // namespace

uint16_t FreePort(int type) { return pick({type}); }

uint16_t FreeUdpTcpPort() { return pick({SOCK_DGRAM, SOCK_STREAM}); }

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Succeeds as soon as the port listens, even before the server calls accept; the server then
  // sees a connection that closes at once.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so it runs at least once even with a limit of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

std::string TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::filesystem::temp_directory_path().string();
}

ScopedTempDir::ScopedTempDir(const std::string& prefix) : path_(TempDir(prefix)) {}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    std::error_code ec;
    // Directories can carry the execute bit too, so access alone would not do.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace velmora::testing
