// An in-process router over real sockets, built from JSON configuration,
// and "test.sink": an output module that keeps every payload it is given.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/config/config.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/modules_net/net_helpers.hpp"
#include "velmora/router.hpp"

namespace velmora::udptest {

using namespace nettest;

// What every test.sink instance was given, by module id.
class Sinks {
 public:
  static Sinks& Get() {
    static Sinks s;
    return s;
  }
  void Add(const std::string& id, const Value& v) {
    {
      std::lock_guard lock(mu_);
      got_[id].push_back(v);
    }
    cv_.notify_all();
  }
  std::vector<Value> Of(const std::string& id) {
    std::lock_guard lock(mu_);
    return got_[id];
  }
  bool WaitForCount(const std::string& id, size_t n, milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_[id].size() >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Value>> got_;
};

inline config::Config Cfg(const std::string& jsonText) {
  auto v = json::Decode(jsonText);
  EXPECT_TRUE(v.ok()) << jsonText;
  if (!v.ok()) return {};
  auto c = config::FromValue(*v);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : config::Config{};
}

// A router running in a thread of its own until dropped.
class RunningRouter {
 public:
  explicit RunningRouter(const std::string& configJson) {
    auto built = Router::NewRouter(Cfg(configJson));
    if (built.moduleErrors) {
      for (const auto& e : *built.moduleErrors) ADD_FAILURE() << "module " << e.Config.Id << ": " << e.Error;
    }
    if (built.routeErrors) {
      for (const auto& e : *built.routeErrors) ADD_FAILURE() << "route " << e.Index << ": " << e.Error;
    }
    router_ = std::move(built.router);
    thread_ = std::thread([this] { router_->Start(Context::Background()); });
  }
  ~RunningRouter() { StopAndJoin(); }

  Router& router() { return *router_; }
  void StopAndJoin() {
    if (!thread_.joinable()) return;
    router_->Stop();
    thread_.join();
  }

 private:
  std::unique_ptr<Router> router_;
  std::thread thread_;
};

inline std::string Port(uint16_t p) { return std::to_string(p); }

// net.udp.server on 127.0.0.1:in relayed by router.output to a
// net.udp.client that sends to 127.0.0.1:out.
inline std::string RelayConfig(uint16_t in, uint16_t out, const std::string& inId = "in", const std::string& outId = "out") {
  return R"({"modules":[{"id":")" + inId + R"(","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" + Port(in) +
         R"(}},{"id":")" + outId + R"(","type":"net.udp.client","params":{"host":"127.0.0.1","port":)" + Port(out) +
         R"(}}],"routes":[{"input":")" + inId + R"(","processors":[{"type":"router.output","params":{"module":")" + outId +
         R"("}}]}]})";
}

// Sends probes until one comes out at sink (the modules start in their own
// threads, so the first datagrams may find nobody listening).
inline bool WaitForRelay(const Peer& from, uint16_t port, const Peer& sink, const Bytes& probe = B("probe")) {
  return Eventually([&] {
    from.SendTo(port, probe);
    auto got = sink.Receive(milliseconds(50));
    return got && *got == probe;
  });
}

// Reads until a datagram other than the probe arrives (late probe copies
// may still be queued).
inline std::optional<Bytes> ReceiveSkippingProbes(const Peer& sink, const Bytes& probe = B("probe"),
                                                  milliseconds limit = kWait) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto got = sink.Receive(std::chrono::duration_cast<milliseconds>(until - Clock::now()) + milliseconds(1));
    if (!got) return std::nullopt;
    if (*got != probe) return got;
  }
  return std::nullopt;
}

}  // namespace velmora::udptest
