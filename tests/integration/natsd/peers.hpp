// Peers for the NATS and MQTT tests: free loopback ports, nats-server and
// mosquitto processes on them, and a raw protocol connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace velmora::msgtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::Accepts;
using testing::FindTool;
using testing::FreePort;
using testing::WaitUntil;

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open. It
// dials the IPv4 loopback only, so a server bound to ::1 alone is not reached.
inline int ConnectTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, small commands could be held back until earlier data is acknowledged, which
  // would upset the short time limits in the tests.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A raw protocol connection with a line reader.
class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(ConnectTCP(port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the data, hence the loop, and it blocks while the peer's
      // buffers are full. MSG_NOSIGNAL turns a closed peer into a false result instead of a
      // SIGPIPE that would end the test process. False can come after some bytes have already gone
      // out.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what arrives within limit; false on end of stream.
  bool ReadSome(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout counts as true, so true means "not ended yet" and not that data came.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset connection is treated like an orderly close.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // The next line without its CRLF, or nothing within limit.
  std::optional<std::string> Line(std::chrono::milliseconds limit = 3000ms) {
    auto until = Clock::now() + limit;
    for (;;) {
      // The buffer is searched before the clock and eof_ are looked at, so lines that came before
      // a close are still handed out, and a limit of zero still yields a buffered line. A bare
      // line feed does not end a line here.
      auto pos = buf_.find("\r\n", head_);
      if (pos != std::string::npos) {
        std::string line = buf_.substr(head_, pos - head_);
        head_ = pos + 2;
        // Compact now and then rather than per line.
        if (head_ > 65536 || head_ == buf_.size()) buf_.erase(0, std::exchange(head_, 0));
        return line;
      }
      // Rounds down, so less than one millisecond left counts as time up.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms || eof_) return std::nullopt;
      ReadSome(left);
    }
  }
  // Skips lines until one starts with prefix.
  std::optional<std::string> LineStartingWith(std::string_view prefix, std::chrono::milliseconds limit = 3000ms) {
    // One deadline covers all the lines skipped, and those lines are gone for later readers.
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto l = Line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!l) return std::nullopt;
      if (l->starts_with(prefix)) return l;
    }
    return std::nullopt;
  }
  bool Eof() const { return eof_; }
  // What has been read and not yet taken as lines.
  std::string& Buffer() {
    // Dropping the consumed front first makes index 0 the first unread byte and head_ zero. The
    // caller may therefore erase from the returned string, and Line carries on correctly with what
    // remains.
    buf_.erase(0, std::exchange(head_, 0));
    return buf_;
  }

 private:
  int fd_;
  std::string buf_;
  size_t head_ = 0;
  bool eof_ = false;
};

// A Debian nats-server on a free loopback port; extra arguments as given.
class NatsServerProcess {
 public:
  explicit NatsServerProcess(std::vector<std::string> extra = {}, uint16_t port = 0)
      : port_(port ? port : FreePort()) {
    std::vector<std::string> argv = {FindTool("nats-server"), "-a", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<testing::Child>(argv);
    // The constructor waits up to 10 s for the port to accept and does not fail by itself; callers
    // have to check Ready().
    ready_ = WaitUntil([&] { return Accepts(port_); }, 10s);
  }
  static bool Available() { return !FindTool("nats-server").empty(); }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // ready_ keeps the outcome of the start, so Ready() does not tell whether the process is still
  // there after this.
  void Kill() { child_.reset(); }

 private:
  uint16_t port_;
  std::unique_ptr<testing::Child> child_;
  bool ready_ = false;
};

// mosquitto on a free loopback port, anonymous, without persistence.
class MosquittoProcess {
 public:
  explicit MosquittoProcess(uint16_t port = 0) : port_(port ? port : FreePort()) {
    dir_ = testing::TempDir();
    conf_ = dir_ + "/mosquitto.conf";
    testing::WriteFile(conf_, "listener " + std::to_string(port_) +
                                  " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    // Needs port_ and the written conf_. As both outlive Kill, a test can call Start again and get
    // a broker on the same port.
    Start();
  }
  ~MosquittoProcess() {
    // The process is dropped before its directory is removed. The error_code form keeps a failed
    // removal from throwing out of the destructor.
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static bool Available() { return !FindTool("mosquitto").empty(); }
  void Start() {
    child_ = std::make_unique<testing::Child>(std::vector<std::string>{FindTool("mosquitto"), "-c", conf_});
    ready_ = WaitUntil([&] { return Accepts(port_); }, 10s);
  }
  void Kill() { child_.reset(); }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  std::string dir_, conf_;
  std::unique_ptr<testing::Child> child_;
  bool ready_ = false;
};

}  // namespace velmora::msgtest
