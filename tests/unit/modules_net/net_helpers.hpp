// Test peers for the datagram and timer modules: loopback sockets, a
// recording router, a module runner, log capture and private network
// namespaces for multicast.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codecs/psn/encoders.hpp"
#include "internal/common/common.hpp"
#include "internal/module/module.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"
#include "tests/support/support.hpp"

namespace velmora::nettest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr milliseconds kWait{5000};

template <typename Pred>
bool Eventually(Pred pred, milliseconds limit = kWait) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return pred();
}

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A UDP socket on 127.0.0.1 (port 0: the system picks one).
class Peer {
 public:
  explicit Peer(uint16_t port = 0, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) {
      // As root the limit can be passed; otherwise the system caps it.
      if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      }
    }
    sockaddr_in a = Loopback(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  bool Bound() const { return bound_; }
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

  bool SendTo(uint16_t port, const Bytes& data) const { return SendTo(Loopback(port), data); }
  bool SendTo(const sockaddr_in& to, const Bytes& data) const {
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }

  // One datagram, or nothing within the limit.
  std::optional<Bytes> Receive(milliseconds limit = kWait, sockaddr_in* from = nullptr) const {
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(65536);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = src;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
inline uint16_t FreePort() { return velmora::testing::FreePort(SOCK_DGRAM); }

// Whether some UDP socket is bound to the port (any address), read from
// the system's socket table so that asking does not take the port.
inline bool PortInUse(uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  // thread-self: the calling thread may live in a network namespace of its own.
  for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      // The second column is the local address, "0100007F:1F90".
      char local[128] = {0};
      if (std::sscanf(line, "%*s %127s", local) != 1) continue;
      const char* colon = std::strrchr(local, ':');
      found = colon && std::strcmp(colon + 1, want) == 0;
    }
    std::fclose(f);
    if (found) return true;
  }
  return false;
}

// Captures every log line (debug and up) for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) : previous_(log::CurrentLevel()) {
    log::Configure(level, log::Format::Text);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::Configure(previous_, log::Format::Text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of the parts.
  size_t Count(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  bool WaitFor(std::initializer_list<std::string_view> parts, milliseconds limit = kWait) {
    return Eventually([&] { return Count(parts) > 0; }, limit);
  }

 private:
  log::Level previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A router that records every input; onInput runs inside HandleInput (a
// slow route, say).
class RecordingRouter : public RouteIO {
 public:
  struct Input {
    std::string source;
    Value payload;
    Clock::time_point at;
  };

  std::function<void(const Value&)> onInput;

  HandleInputResult HandleInput(const Context&, std::string_view sourceId, const Value& payload) override {
    {
      std::lock_guard lock(mu_);
      inputs_.push_back(Input{std::string(sourceId), payload, Clock::now()});
    }
    cv_.notify_all();
    if (onInput) onInput(payload);
    return HandleInputResult{true, {}};
  }
  Error HandleOutput(const Context&, std::string_view, const Value&) override { return Error::New("no outputs here"); }

  std::vector<Input> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return inputs_.size();
  }
  bool WaitForCount(size_t n, milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inputs_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Input> inputs_;
};

inline Result<std::shared_ptr<Module>> NewModule(const std::string& type, const std::string& paramsJson,
                                                 const std::string& id = "m") {
  auto reg = module::FindModule(type);
  if (!reg) return Error::New("unregistered " + type);
  config::ModuleConfig cfg;
  cfg.Id = id;
  cfg.Type = type;
  if (!paramsJson.empty()) {
    auto v = json::Decode(paramsJson);
    if (!v) return v.error();
    cfg.Params = config::Params(v->AsMap());
  }
  return reg->New(cfg);
}

// Runs a module's Start in a thread; stops it and waits when dropped.
class Running {
 public:
  Running(std::shared_ptr<Module> m, RouteIO* router) : module_(std::move(m)) {
    auto done = std::make_shared<std::promise<Error>>();
    result_ = done->get_future().share();
    thread_ = std::thread([this, router, done] { done->set_value(module_->Start(Context::Background(), router)); });
  }
  ~Running() {
    module_->Stop();
    thread_.join();
  }
  Module& module() { return *module_; }
  // Start's result once it has returned within the limit.
  std::optional<Error> Result(milliseconds limit = kWait) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  std::optional<Error> StopAndWait(milliseconds limit = kWait) {
    module_->Stop();
    return Result(limit);
  }

 private:
  std::shared_ptr<Module> module_;
  std::shared_future<Error> result_;
  std::thread thread_;
};

// Runs fn on a thread of its own inside a fresh network namespace with only
// loopback, up. Threads and sockets fn creates live there too, so multicast
// stays on loopback whatever the host's routes are. Returns why that is
// impossible here (not root, no namespaces), or nothing after fn ran.
inline std::optional<std::string> InPrivateNetwork(const std::function<void()>& fn) {
  std::optional<std::string> why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    if (!up) {
      why = "cannot bring loopback up in the network namespace";
      return;
    }
    fn();
  });
  t.join();
  return why;
}

// Runs fn(true) in a private network namespace, or fn(false) in the host's
// when that is impossible; multicast members should then stay out of fn so
// that no group is joined on the host's interfaces.
inline void IsolatedIfPossible(const std::function<void(bool)>& fn) {
  auto why = InPrivateNetwork([&] { fn(true); });
  if (why) {
    std::printf("multicast left out, no private network namespace: %s\n", why->c_str());
    fn(false);
  }
}

// Sends to and receives from a multicast group over loopback.
class GroupPeer {
 public:
  // join: also listen on the group (bound to its address and port).
  GroupPeer(const std::string& group, uint16_t port, bool join) {
    group_ = Peer::Loopback(port);
    inet_pton(AF_INET, group.c_str(), &group_.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    ok_ = setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) == 0;
    if (join) {
      int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&group_), sizeof group_) == 0;
      ip_mreq mreq{};
      mreq.imr_multiaddr = group_.sin_addr;
      mreq.imr_interface = lo;
      ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
    }
  }
  ~GroupPeer() { ::close(fd_); }
  GroupPeer(const GroupPeer&) = delete;
  GroupPeer& operator=(const GroupPeer&) = delete;

  bool Ok() const { return ok_; }
  bool Send(const Bytes& data) const {
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&group_), sizeof group_) ==
           static_cast<ssize_t>(data.size());
  }
  std::optional<Bytes> Receive(milliseconds limit = kWait) const {
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  sockaddr_in group_{};
  bool ok_ = false;
};

// PosiStageNet packets built with the codec's writers.
namespace psnwire {

inline Bytes Chunk(uint16_t id, const Bytes& data, bool sub) {
  return psn::encoders::EncodeChunk({.Id = id, .DataLen = static_cast<uint16_t>(data.size()), .HasSubchunks = sub},
                                    data);
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Sub(uint16_t id, std::initializer_list<Bytes> parts) { return Chunk(id, Concat(parts), true); }
inline Bytes Header(uint8_t frameId) {
  Bytes v(12);
  v[8] = 2;
  v[10] = frameId;
  v[11] = 1;  // one packet per frame
  return Chunk(0x0000, v, false);
}
inline Bytes Text(uint16_t id, std::string_view s) { return Chunk(id, Bytes(s.begin(), s.end()), false); }
inline Bytes InfoPacket(uint8_t frame, std::initializer_list<Bytes> trackers) {
  return Sub(0x6756, {Header(frame), Text(0x0001, "rig"), Sub(0x0002, trackers)});
}
inline Bytes InfoTracker(uint16_t id, std::string_view name) { return Sub(id, {Text(0x0000, name)}); }
inline Bytes DataPacket(uint8_t frame, std::initializer_list<Bytes> trackers) {
  return Sub(0x6755, {Header(frame), Sub(0x0001, trackers)});
}
inline Bytes PosOf(uint16_t id, float x) { return Sub(id, {psn::encoders::EncodeDataTrackerPosChunk(x, 2, 3)}); }

}  // namespace psnwire

}  // namespace velmora::nettest
