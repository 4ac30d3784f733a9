// Peers for the stream modules: loopback TCP sockets from the test's side
// and socat pseudo-terminal pairs standing in for serial lines.
#pragma once

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <memory>
#include <string>

#include "tests/support/process.hpp"
#include "tests/unit/modules_net/net_helpers.hpp"

namespace velmora::streamtest {

using namespace nettest;

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::vector<std::string> Texts(const std::vector<RecordingRouter::Input>& inputs) {
  std::vector<std::string> out;
  for (const auto& in : inputs) out.push_back(in.payload.Is(Kind::Bytes) ? Text(in.payload.AsBytes()) : "<not bytes>");
  return out;
}

// Waits until fd is readable; false when the limit passes first.
inline bool Readable(int fd, milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// One end of a TCP connection on 127.0.0.1.
class TcpConn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() { Close(); }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects, retrying while nobody listens yet (a module starts in a
  // thread of its own).
  static std::unique_ptr<TcpConn> Connect(uint16_t port, milliseconds limit = kWait) {
    std::unique_ptr<TcpConn> conn;
    Eventually(
        [&] {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a = Peer::Loopback(port);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            conn = std::make_unique<TcpConn>(fd);
            return true;
          }
          ::close(fd);
          return false;
        },
        limit);
    return conn;
  }

  int Fd() const { return fd_; }
  bool Send(const Bytes& data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(std::string_view s) const { return Send(B(s)); }

  // Exactly n bytes, or what came before the limit or the end.
  Bytes Read(size_t n, milliseconds limit = kWait) const {
    Bytes out;
    auto until = Clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !Readable(fd_, left)) break;
      uint8_t buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Nothing more arrives within the limit (and the connection is open).
  bool Quiet(milliseconds limit) const {
    if (!Readable(fd_, limit)) return true;
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_PEEK) < 0;
  }
  // The other side closed: end of stream or reset within the limit.
  bool WaitClosed(milliseconds limit = kWait) const {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!Readable(fd_, std::chrono::duration_cast<milliseconds>(until - Clock::now()))) return false;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 for the client module to dial.
class TcpListenPeer {
 public:
  explicit TcpListenPeer(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Peer::Loopback(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 512) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpListenPeer() { Close(); }
  TcpListenPeer(const TcpListenPeer&) = delete;
  TcpListenPeer& operator=(const TcpListenPeer&) = delete;

  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  std::unique_ptr<TcpConn> Accept(milliseconds limit = kWait) const {
    if (!Readable(fd_, limit)) return nullptr;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? std::make_unique<TcpConn>(fd) : nullptr;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A TCP port that was free a moment ago.
inline uint16_t FreeTcpPort() { return velmora::testing::FreePort(SOCK_STREAM); }

inline std::string Find(const std::string& tool) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + tool;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// socat joining two pseudo-terminals, DIR/ttyA and DIR/ttyB: what is written
// to one end comes out of the other.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir) : a_(dir + "/ttyA"), b_(dir + "/ttyB") { Start(); }
  static bool Available() { return !Find("socat").empty(); }

  void Start() {
    // Links left by an earlier socat may point at terminals handed out anew.
    ::unlink(a_.c_str());
    ::unlink(b_.c_str());
    child_ = std::make_unique<testing::Child>(std::vector<std::string>{
        Find("socat"), "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
    ready_ = Eventually([&] { return Exists(a_) && Exists(b_); });
  }
  // The line goes away: socat ends and its terminals with it.
  void Kill() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait(std::chrono::seconds(5));
    }
    child_.reset();
    ::unlink(a_.c_str());
    ::unlink(b_.c_str());
  }
  bool Ready() const { return ready_; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  std::string a_, b_;
  std::unique_ptr<testing::Child> child_;
  bool ready_ = false;
};

// The test's end of a pseudo-terminal, raw.
class PtyEnd {
 public:
  explicit PtyEnd(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~PtyEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Write(const Bytes& data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EAGAIN) {
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  Bytes Read(size_t n, milliseconds limit = kWait) const {
    Bytes out;
    auto until = Clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !Readable(fd_, left)) break;
      uint8_t buf[4096];
      ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

inline std::shared_ptr<Module> Must(const std::string& type, const std::string& params, const std::string& id = "m") {
  auto m = NewModule(type, params, id);
  EXPECT_TRUE(m.ok()) << type << " " << params << ": " << (m.ok() ? "" : m.error().Message());
  return m.ok() ? *m : nullptr;
}

inline OutputModule& Out(Module& m) { return dynamic_cast<OutputModule&>(m); }

inline std::string ServerParams(uint16_t port, const std::string& framing) {
  return R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"framing":")" + framing + R"("})";
}
inline std::string ClientParams(uint16_t port, const std::string& framing) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"framing":")" + framing + R"("})";
}
inline std::string SerialParams(const std::string& port, const std::string& framing, int64_t baud = 115200) {
  return R"({"port":")" + port + R"(","baudRate":)" + std::to_string(baud) + R"(,"framing":")" + framing + R"("})";
}

}  // namespace velmora::streamtest
