// A hundred hang-up reloads of a relay while datagrams flow through it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/process.hpp"

namespace velmora {
namespace {

int BoundSocket(int& port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Reload, HundredHangupsWhileTrafficFlows) {
  int outPort = 0;
  int out = BoundSocket(outPort);
  int in = testing::FreePort(SOCK_DGRAM);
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
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(in));
    while (!stop) {
      sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      usleep(200);
    }
    close(fd);
  });
  std::thread receiver([&] {
    char buf[64];
    while (!stop) {
      if (recv(out, buf, sizeof buf, 0) > 0) ++received;
    }
  });

  for (int i = 1; i <= 100; ++i) {
    c.Signal(SIGHUP);
    // Each hang-up ends in one of the two outcomes before the next is sent.
    bool handled = false;
    for (int t = 0; t < 500 && !handled; ++t) {
      std::string err = c.Stderr();
      handled = Count(err, "configuration reloaded successfully") + Count(err, "failed to update router config") >=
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
  close(out);
  EXPECT_GE(received.load(), before + 100) << "traffic did not flow after the reloads";
  std::string err = c.Stderr();
  EXPECT_GT(Count(err, "configuration reloaded successfully"), 0u);
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace velmora
