// A hundred hang-up reloads of a relay while datagrams flow through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;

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
      if (out.Receive(200ms)) ++received;
    }
  });

  for (int i = 1; i <= 100; ++i) {
    c.Signal(SIGHUP);
    // Each hang-up ends in one of the two outcomes before the next is sent.
    bool handled = false;
    for (int t = 0; t < 500 && !handled; ++t) {
      std::string err = c.Stderr();
      handled = CountOf(err, "configuration reloaded successfully") + CountOf(err, "failed to update router config") >=
                static_cast<size_t>(i);
      if (!handled) usleep(10000);
    }
    ASSERT_TRUE(handled) << "hang-up " << i << " not handled\n" << c.Stderr().substr(0, 4000);
  }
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

}  // namespace
}  // namespace velmora
