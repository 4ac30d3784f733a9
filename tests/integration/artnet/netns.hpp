// Private network namespaces for the Art-Net tests: broadcasts, shared
// ports and a real node stay off the host's networks. Each namespace is
// named after the test process, so parallel runs do not meet, and deleted
// with its object (which takes its interfaces with it).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace velmora::artnettest {

inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a command to its end; its exit status, output in *out when given.
inline int RunCommand(std::vector<std::string> argv, std::string* out = nullptr,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  testing::Child c(std::move(argv));
  int status = c.Wait(limit);
  if (out) *out = c.Stdout() + c.Stderr();
  return status;
}

class NetNamespace {
 public:
  explicit NetNamespace(const std::string& tag)
      : ip_(FindProgram("ip")), name_("vlm-" + tag + "-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (ip_.empty()) {
      why_ = "ip (Debian package iproute2) not found";
      return;
    }
    RunCommand({ip_, "netns", "del", name_});  // left over from a killed run
    std::string out;
    if (RunCommand({ip_, "netns", "add", name_}, &out) != 0) {
      why_ = "cannot create a network namespace: " + out;
      return;
    }
    created_ = true;
    if (RunCommand({ip_, "-n", name_, "link", "set", "lo", "up"}, &out) != 0) {
      why_ = "cannot bring loopback up: " + out;
    }
  }
  ~NetNamespace() {
    if (created_) RunCommand({ip_, "netns", "del", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool Ok() const { return created_ && why_.empty(); }
  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }

  // A veth pair between the two, each end with its address (a /24 with its
  // broadcast address). False with Why() set when it cannot be made.
  bool Link(NetNamespace& other, const std::string& address, const std::string& otherAddress) {
    const std::string mine = "va" + std::to_string(::getpid()) + name_.substr(4, 1);
    const std::string theirs = "vb" + std::to_string(::getpid()) + other.name_.substr(4, 1);
    std::string out;
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "link", "add", mine, "netns", name_, "type", "veth", "peer", "name", theirs, "netns", other.name_},
        {ip_, "-n", name_, "addr", "add", address + "/24", "brd", "+", "dev", mine},
        {ip_, "-n", other.name_, "addr", "add", otherAddress + "/24", "brd", "+", "dev", theirs},
        {ip_, "-n", name_, "link", "set", mine, "up"},
        {ip_, "-n", other.name_, "link", "set", theirs, "up"},
    };
    for (const auto& step : steps) {
      if (RunCommand(step, &out) != 0) {
        why_ = "cannot link the namespaces: " + out;
        return false;
      }
    }
    return true;
  }

  // argv run inside the namespace (ip netns exec replaces itself with it,
  // so the child's process id is the program's).
  std::vector<std::string> Exec(std::vector<std::string> argv) const {
    std::vector<std::string> out = {ip_, "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Runs fn on a thread that has entered the namespace: sockets it opens
  // stay there for their whole life, whichever thread uses them later.
  bool In(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string ip_;
  std::string name_;
  std::string why_;
  bool created_ = false;
};

using Bytes = std::vector<uint8_t>;

inline sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket opened inside a namespace.
class NsSocket {
 public:
  struct Options {
    bool reuseAddress = false;
    bool reusePort = false;
    bool broadcast = false;
  };
  NsSocket(const NetNamespace& ns, const std::string& ip, uint16_t port, Options o) {
    ns.In([&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      if (o.reuseAddress) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (o.reusePort) setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      if (o.broadcast) setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      sockaddr_in a = Address(ip, port);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
  }
  ~NsSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NsSocket(const NsSocket&) = delete;
  NsSocket& operator=(const NsSocket&) = delete;

  bool Bound() const { return bound_; }
  bool SendTo(const std::string& ip, uint16_t port, const Bytes& data) const {
    sockaddr_in to = Address(ip, port);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram, or nothing within the limit.
  std::optional<Bytes> Receive(std::chrono::milliseconds limit, std::string* from = nullptr) const {
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(65536);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
      *from = text;
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Reads until nothing comes for quiet; how many arrived.
  size_t Drain(std::chrono::milliseconds quiet) const {
    size_t n = 0;
    while (Receive(quiet)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace velmora::artnettest
