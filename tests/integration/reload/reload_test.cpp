// A hundred hang-up reloads of a relay while datagrams flow through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;

// Runs the relay as a child process, pushes UDP datagrams through it from one socket to another
// and sends it SIGHUP again and again. The child's stderr is the only feedback: counting its log
// lines tells when a reload has ended. Both tests wait for the running line before the first
// signal and for an outcome before the next, because pending SIGHUPs merge into one and would
// break the count. The first test asks only that traffic still flows at the end, while the second
// numbers its datagrams and checks them for loss and repeats.
TEST(Reload, HundredHangupsWhileTrafficFlows) {
  testing::UdpSocket out;
  const int outPort = out.Port();
  const int in = testing::FreeUdpPort();
  std::string cfg = testing::TempDir() + "/show.yaml";
  testing::WriteFile(cfg, "modules:\n  - id: in\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " +
                              std::to_string(in) + "}\n  - id: out\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: " +
                              std::to_string(outPort) +
                              "}\nroutes:\n  - input: in\n    processors:\n      - type: router.output\n"
                              "        params: {module: out}\n");
  testing::Child c({testing::VelmoraPath(), "--config", cfg});
  ASSERT_TRUE(c.WaitForStderr("msg=running component=router"));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread sender([&] {
    testing::UdpSocket s;
    while (!stop) {
      s.SendTo(in, "ping");
      usleep(200);
    }
  });
  std::thread receiver([&] {
    while (!stop) {
      // The 200 ms limit brings the loop back to stop even when nothing arrives, so the join below
      // can finish.
      if (out.Receive(200ms)) ++received;
    }
  });

  for (int i = 1; i <= 100; ++i) {
    c.Signal(SIGHUP);
    // Each hang-up ends in one of the two outcomes before the next is sent.
    bool handled = false;
    // 500 polls of 10 ms give each hang-up about five seconds.
    for (int t = 0; t < 500 && !handled; ++t) {
      std::string err = c.Stderr();
      // The counts cover the whole log since the start, so after hang-up i the two outcomes
      // together must reach i: for i = 3, two successes and one failure will do.
      handled = CountOf(err, "configuration reloaded successfully") + CountOf(err, "failed to update router config") >=
                static_cast<size_t>(i);
      if (!handled) usleep(10000);
    }
    ASSERT_TRUE(handled) << "hang-up " << i << " not handled\n" << c.Stderr().substr(0, 4000);
  }
  // The baseline is taken after the last reload, so the 100 further datagrams, awaited for about
  // two seconds, must have come through the final configuration.
  uint64_t before = received.load();
  for (int t = 0; t < 200 && received.load() < before + 100; ++t) usleep(10000);
  stop = true;
  sender.join();
  receiver.join();
  EXPECT_GE(received.load(), before + 100) << "traffic did not flow after the reloads";
  std::string err = c.Stderr();
  EXPECT_GT(CountOf(err, "configuration reloaded successfully"), 0u);
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

// Numbered datagrams through thirty reloads: every one comes out, each once
// (the server's socket, and what waited in it, passes to the next
// generation; inputs wait for the update instead of being dropped).
TEST(Reload, NoDatagramIsLostAcrossReloads) {
  testing::UdpSocket out;
  int big = 8 << 20;
  // Nothing reads this socket while the reloads run, so the kernel has to hold what arrives until
  // the loop at the end. The forced variant may exceed the system limit but needs a privilege; the
  // plain one is the fallback and may be capped.
  if (setsockopt(out.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    setsockopt(out.Fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  const int in = testing::FreeUdpPort();
  std::string cfg = testing::TempDir() + "/show.yaml";
  testing::WriteFile(cfg, "modules:\n  - id: in\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " +
                              std::to_string(in) + "}\n  - id: out\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: " +
                              std::to_string(out.Port()) +
                              "}\nroutes:\n  - input: in\n    processors:\n      - type: router.output\n"
                              "        params: {module: out}\n");
  testing::Child c({testing::VelmoraPath(), "--config", cfg});
  ASSERT_TRUE(c.WaitForStderr("msg=running component=router"));
  // The relay is up once a probe comes through.
  testing::UdpSocket s;
  bool up = false;
  // A UDP sender gets no sign of delivery, so the probe is repeated, up to 100 times, until one
  // comes out.
  for (int t = 0; t < 100 && !up; ++t) {
    s.SendTo(in, "probe");
    up = out.Receive(100ms).has_value();
  }
  ASSERT_TRUE(up) << c.Stderr();
  while (out.Receive(100ms)) {
  }

  std::atomic<bool> sending{true};
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    for (uint32_t n = 0; sending; ++n) {
      char b[4];
      std::memcpy(b, &n, 4);
      s.SendTo(in, std::string_view(b, 4));
      // Stored after the send as a count: number 0 gives 1, so the numbers sent are 0 to sent - 1.
      sent = n + 1;
      usleep(300);
    }
  });
  for (int i = 1; i <= 30; ++i) {
    c.Signal(SIGHUP);
    bool handled = false;
    for (int t = 0; t < 500 && !handled; ++t) {
      // Only successes count here, so a failed reload runs into the assertion below.
      handled = CountOf(c.Stderr(), "configuration reloaded successfully") >= static_cast<size_t>(i);
      if (!handled) usleep(10000);
    }
    ASSERT_TRUE(handled) << "hang-up " << i << " not handled\n" << c.Stderr().substr(0, 4000);
    usleep(20000);
  }
  sending = false;
  // Joining first makes sent final before it is compared.
  sender.join();
  std::set<uint32_t> got;
  size_t repeated = 0;
  // Ends once each number has been seen or after two seconds of silence. A repeat leaves the set
  // unchanged and is counted apart.
  while (got.size() < sent.load()) {
    auto d = out.Receive(2s);
    if (!d) break;
    // A late probe has five bytes and is skipped by its size.
    if (d->size() != 4) continue;
    uint32_t n = 0;
    std::memcpy(&n, d->data(), 4);
    if (!got.insert(n).second) ++repeated;
  }
  EXPECT_EQ(got.size(), sent.load()) << "lost " << sent.load() - got.size() << " of " << sent.load();
  EXPECT_EQ(repeated, 0u);
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace velmora
