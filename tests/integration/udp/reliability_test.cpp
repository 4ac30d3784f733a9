// Long runs through the real router: a million datagrams relayed in order
// with every kernel drop accounted for, and reconfigurations while traffic
// flows. VELMORA_UDP_RELIABILITY_COUNT and VELMORA_UDP_RECONFIGURATIONS
// scale them down (or up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/integration/udp/udp_harness.hpp"

namespace velmora::udptest {
namespace {

constexpr size_t kDefaultDatagrams = 1'000'000;
constexpr size_t kDefaultReconfigurations = 100;
constexpr size_t kDatagramSize = 32;
// Datagrams in flight: enough to keep the relay busy, few enough for the
// default receive buffer of the module's socket.
constexpr size_t kWindow = 64;
// A window that does not move for this long is taken as lost and moves on.
constexpr milliseconds kStall{20};
constexpr int kSinkBuffer = 32 << 20;

size_t FromEnv(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

// The system's UDP drop counters of the calling thread's network namespace.
struct UdpCounters {
  uint64_t inErrors = 0;
  uint64_t rcvbufErrors = 0;
};

UdpCounters ReadUdpCounters() {
  std::ifstream f("/proc/thread-self/net/snmp");
  std::string names, values;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  UdpCounters c;
  while (n >> name && v >> value) {
    if (name == "InErrors") c.inErrors = std::stoull(value);
    if (name == "RcvbufErrors") c.rcvbufErrors = std::stoull(value);
  }
  return c;
}

Bytes Numbered(uint64_t seq) {
  Bytes d(kDatagramSize, 0x5A);
  for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(seq >> (8 * i));
  return d;
}

uint64_t NumberOf(const Bytes& d) {
  uint64_t seq = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(d.size()); ++i) seq |= static_cast<uint64_t>(d[i]) << (8 * i);
  return seq;
}

// Reads the sink until told to stop, checking order as it goes.
class Collector {
 public:
  explicit Collector(const Peer& sink) : sink_(sink), thread_([this] { run(); }) {}
  ~Collector() {
    stop_ = true;
    thread_.join();
  }
  size_t Received() const { return received_.load(); }
  size_t OutOfOrder() const { return outOfOrder_.load(); }
  size_t Malformed() const { return malformed_.load(); }

 private:
  void run() {
    bool first = true;
    uint64_t last = 0;
    while (!stop_) {
      auto d = sink_.Receive(milliseconds(50));
      if (!d) continue;
      if (d->size() != kDatagramSize || *d != Numbered(NumberOf(*d))) {
        ++malformed_;
        continue;
      }
      uint64_t seq = NumberOf(*d);
      if (!first && seq <= last) ++outOfOrder_;
      first = false;
      last = seq;
      ++received_;
    }
  }

  const Peer& sink_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0}, outOfOrder_{0}, malformed_{0};
  std::thread thread_;
};

void MillionDatagrams(bool isolated) {
  const size_t total = FromEnv("VELMORA_UDP_RELIABILITY_COUNT", kDefaultDatagrams);
  Peer sink(0, kSinkBuffer);
  const uint16_t in = FreePort();
  RunningRouter r(RelayConfig(in, sink.Port()));
  Peer source;
  ASSERT_TRUE(WaitForRelay(source, in, sink, Numbered(UINT64_MAX)));
  while (sink.Receive(milliseconds(20))) {
  }

  const UdpCounters before = ReadUdpCounters();
  Collector collector(sink);
  const auto started = Clock::now();
  size_t stalls = 0;
  for (size_t seq = 0; seq < total; ++seq) {
    if (seq >= collector.Received() + kWindow) {
      const size_t at = collector.Received();
      const auto until = Clock::now() + kStall;
      while (seq >= collector.Received() + kWindow && Clock::now() < until) std::this_thread::yield();
      if (collector.Received() == at) ++stalls;
    }
    ASSERT_TRUE(source.SendTo(in, Numbered(seq))) << "send failed at " << seq;
  }
  // Wait until every datagram has come out or been counted as dropped.
  auto accounted = [&] {
    const UdpCounters now = ReadUdpCounters();
    return collector.Received() + (now.rcvbufErrors - before.rcvbufErrors) >= total;
  };
  Eventually(accounted, milliseconds(10000));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const UdpCounters after = ReadUdpCounters();
  const uint64_t dropped = after.rcvbufErrors - before.rcvbufErrors;
  const uint64_t inErrors = after.inErrors - before.inErrors;
  std::printf("relayed %zu of %zu datagrams in %.2f s (%.0f/s); kernel drops: %llu RcvbufErrors, %llu InErrors%s; "
              "%zu window stalls\n",
              collector.Received(), total, seconds, collector.Received() / seconds,
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(inErrors),
              isolated ? " (private namespace)" : " (whole system)", stalls);

  EXPECT_EQ(collector.Malformed(), 0u);
  EXPECT_EQ(collector.OutOfOrder(), 0u);
  if (isolated) {
    // Only this test's traffic: every datagram came out or the kernel
    // dropped it (at the module's socket or at the sink).
    EXPECT_EQ(collector.Received() + dropped, total);
  } else {
    EXPECT_GE(collector.Received() + dropped, total);
    EXPECT_LE(collector.Received(), total);
  }
}

TEST(Reliability, MillionDatagramsInOrderWithDropsAccounted) {
  auto why = InPrivateNetwork([] { MillionDatagrams(true); });
  if (why) {
    std::printf("running in the host's network namespace: %s\n", why->c_str());
    MillionDatagrams(false);
  }
}

// Reads the sink, keeping the marker numbers (top bit set) that came out.
class MarkerCollector {
 public:
  explicit MarkerCollector(const Peer& sink) : sink_(sink), thread_([this] { run(); }) {}
  ~MarkerCollector() {
    stop_ = true;
    thread_.join();
  }
  bool Seen(uint64_t marker) {
    std::lock_guard lock(mu_);
    return markers_.count(marker) > 0;
  }
  size_t Traffic() const { return traffic_.load(); }

 private:
  void run() {
    while (!stop_) {
      auto d = sink_.Receive(milliseconds(50));
      if (!d) continue;
      uint64_t seq = NumberOf(*d);
      if (seq >> 63) {
        std::lock_guard lock(mu_);
        markers_.insert(seq);
      } else {
        ++traffic_;
      }
    }
  }

  const Peer& sink_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<uint64_t> markers_;
  std::atomic<size_t> traffic_{0};
  std::thread thread_;
};

// One generation of the relay: its own module ids and server port.
std::string Generation(size_t gen, uint16_t in, uint16_t out) {
  return RelayConfig(in, out, "in-" + std::to_string(gen), "out-" + std::to_string(gen));
}

void Reconfigurations() {
  const size_t rounds = FromEnv("VELMORA_UDP_RECONFIGURATIONS", kDefaultReconfigurations);
  LogCapture logs;
  Peer sink(0, kSinkBuffer);
  // Alternate between two ports, so that a socket that stayed bound would
  // show, and a new one must bind where the last but one was.
  const uint16_t ports[2] = {FreePort(), FreePort()};
  RunningRouter r(Generation(0, ports[0], sink.Port()));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread traffic([&] {
    Peer source;
    while (!stop) {
      uint64_t seq = sent++;
      source.SendTo(ports[seq % 2], Numbered(seq));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // A hung reconfiguration must fail the test, not hang it.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    auto until = Clock::now() + std::chrono::seconds(120);
    while (!finished && Clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
    if (!finished) {
      std::fprintf(stderr, "reconfiguration deadlocked\n");
      std::abort();
    }
  });

  MarkerCollector out(sink);
  Peer probe;
  // The first generation must be running before the first update: an
  // update that comes before Router::Start has started its modules makes
  // Start start the new generation a second time.
  ASSERT_TRUE(Eventually([&] {
    probe.SendTo(ports[0], Numbered(1ull << 63));
    return Eventually([&] { return out.Seen(1ull << 63); }, milliseconds(20));
  }));
  size_t refused = 0;
  for (size_t gen = 1; gen <= rounds; ++gen) {
    const uint16_t port = ports[gen % 2];
    Router::UpdateResult result;
    // The writer only tries; dispatches in flight make it refuse.
    ASSERT_TRUE(Eventually([&] {
      result = r.router().UpdateConfig(Cfg(Generation(gen, port, sink.Port())), false);
      if (result.error) ++refused;
      return !result.error;
    })) << "update " << gen << ": " << result.error.Message();
    ASSERT_FALSE(result.moduleErrors) << "update " << gen << ": " << (*result.moduleErrors)[0].Error;
    // Every module of the last generation ended, and its socket is gone.
    const std::string previous = std::to_string(gen - 1);
    EXPECT_EQ(logs.Count({"msg=done", "id=in-" + previous + " "}), 1u) << gen;
    EXPECT_EQ(logs.Count({"msg=done", "id=out-" + previous + " "}), 1u) << gen;
    EXPECT_FALSE(PortInUse(ports[(gen + 1) % 2])) << "update " << gen << " left the old socket bound";
    // The new generation is bound and relays.
    const uint64_t marker = (1ull << 63) + gen;
    ASSERT_TRUE(Eventually([&] {
      probe.SendTo(port, Numbered(marker));
      return Eventually([&] { return out.Seen(marker); }, milliseconds(20));
    })) << "update " << gen << " does not relay";
  }
  stop = true;
  traffic.join();
  finished = true;
  watchdog.join();
  std::printf("%zu reconfigurations; %llu datagrams sent meanwhile, %zu relayed; %zu updates refused while a dispatch "
              "ran\n",
              rounds, static_cast<unsigned long long>(sent.load()), out.Traffic(), refused);
  r.StopAndJoin();
  EXPECT_EQ(logs.Count({"msg=done", "id=in-" + std::to_string(rounds) + " "}), 1u);
}

TEST(Reliability, ReconfigurationsWhileTrafficFlows) {
  auto why = InPrivateNetwork(Reconfigurations);
  if (why) {
    std::printf("running in the host's network namespace: %s\n", why->c_str());
    Reconfigurations();
  }
}

}  // namespace
}  // namespace velmora::udptest
