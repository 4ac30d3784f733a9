// The velmora binary on a UDP port that other programs share, and sending
// to a broadcast address: in a private network namespace (loopback only,
// whose broadcast address is 127.255.255.255), so nothing reaches the host.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/integration/artnet/netns.hpp"

namespace velmora::artnettest {
namespace {

using namespace std::chrono_literals;
using testing::Child;

constexpr uint16_t kArtNet = 6454;
const std::string kBroadcast = "127.255.255.255";

std::string WriteConfig(const std::string& text) {
  std::string path = testing::TempDir() + "/config.yaml";
  testing::WriteFile(path, text);
  return path;
}

// An ArtDmx for universe 1 with a few channels.
Bytes Dmx(uint8_t sequence) {
  Bytes b = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0, 14, sequence, 0, 1, 0, 0, 4, 1, 2, 3, sequence};
  return b;
}

TEST(ArtNetSharedPort, BroadcastReachesEverySocketUnicastOne) {
  NetNamespace ns("share");
  if (!ns.Ok()) GTEST_SKIP() << ns.Why();
  // Another Art-Net program that holds the port before velmora starts.
  NsSocket first(ns, "0.0.0.0", kArtNet, {.reuseAddress = true});
  ASSERT_TRUE(first.Bound());
  NsSocket tap(ns, "127.0.0.1", 7000, {});
  NsSocket broadcastPeer(ns, "0.0.0.0", 7001, {});
  ASSERT_TRUE(tap.Bound() && broadcastPeer.Bound());

  const std::string config = WriteConfig(R"(
modules:
  - {id: shared, type: net.udp.server, params: {port: 6454, reuseAddress: true}}
  - {id: tap, type: net.udp.client, params: {host: 127.0.0.1, port: 7000}}
  - {id: console, type: net.udp.server, params: {ip: 127.0.0.1, port: 7002}}
  - {id: lan, type: net.udp.client, params: {host: 127.255.255.255, port: 7001}}
routes:
  - input: shared
    processors: [{type: router.output, params: {module: tap}}]
  - input: console
    processors:
      - type: artnet.packet.decode
      - type: artnet.packet.encode
      - type: router.output
        params: {module: lan}
)");
  Child velmora(ns.Exec({testing::VelmoraPath(), "--config", config}));
  NsSocket sender(ns, "127.0.0.1", 0, {.broadcast = true});
  // Broadcasts until velmora has bound the port too.
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !up && std::chrono::steady_clock::now() < until;) {
    sender.SendTo(kBroadcast, kArtNet, Dmx(0));
    up = tap.Receive(50ms).has_value();
  }
  ASSERT_TRUE(up) << velmora.Stderr();
  // A third program can still start after velmora.
  NsSocket late(ns, "0.0.0.0", kArtNet, {.reuseAddress = true});
  ASSERT_TRUE(late.Bound());
  first.Drain(100ms);
  tap.Drain(100ms);

  // A broadcast reaches every socket on the port.
  ASSERT_TRUE(sender.SendTo(kBroadcast, kArtNet, Dmx(1)));
  for (const NsSocket* s : {&first, &tap, &late}) EXPECT_EQ(s->Receive(2s), Dmx(1));

  // Each unicast datagram reaches exactly one of them (the kernel picks).
  constexpr size_t kUnicast = 20;
  for (uint8_t i = 0; i < kUnicast; ++i) {
    NsSocket fresh(ns, "127.0.0.1", 0, {});  // a new source port each time
    ASSERT_TRUE(fresh.SendTo("127.0.0.1", kArtNet, Dmx(static_cast<uint8_t>(10 + i))));
  }
  const size_t got = first.Drain(300ms) + tap.Drain(300ms) + late.Drain(300ms);
  EXPECT_EQ(got, kUnicast);

  // An ArtDmx sent to the broadcast address by net.udp.client.
  NsSocket console(ns, "127.0.0.1", 0, {});
  ASSERT_TRUE(console.SendTo("127.0.0.1", 7002, Dmx(42)));
  EXPECT_EQ(broadcastPeer.Receive(5s), Dmx(42)) << velmora.Stderr();

  velmora.Signal(SIGINT);
  EXPECT_EQ(velmora.Wait(), 0);
  EXPECT_EQ(velmora.Stderr().find("level=ERROR"), std::string::npos) << velmora.Stderr();
}

TEST(ArtNetSharedPort, WithoutReuseAddressThePortStaysExclusive) {
  NetNamespace ns("excl");
  if (!ns.Ok()) GTEST_SKIP() << ns.Why();
  NsSocket other(ns, "0.0.0.0", kArtNet, {.reuseAddress = true, .reusePort = true});
  ASSERT_TRUE(other.Bound());
  const std::string config = WriteConfig(R"(
modules:
  - {id: shared, type: net.udp.server, params: {port: 6454}}
)");
  Child velmora(ns.Exec({testing::VelmoraPath(), "--config", config}));
  EXPECT_TRUE(velmora.WaitForStderr("listen udp 0.0.0.0:6454: bind: address already in use")) << velmora.Stderr();
  velmora.Signal(SIGINT);
  velmora.Wait();
}

}  // namespace
}  // namespace velmora::artnettest
