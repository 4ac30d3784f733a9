// The datagram modules inside a real router: relays, output errors through
// the router, multicast and PosiStageNet on loopback, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/module/psn/psn-record.hpp"
#include "tests/integration/udp/udp_harness.hpp"

namespace velmora::udptest {
namespace {

using ::testing::HasSubstr;
using namespace psnwire;

TEST(Relay, DatagramsComeOutUnchangedAndInOrder) {
  Peer sink;
  const uint16_t in = FreePort();
  RunningRouter r(RelayConfig(in, sink.Port()));
  Peer source;
  ASSERT_TRUE(WaitForRelay(source, in, sink));
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    Bytes d(static_cast<size_t>(i * 7 % 1500));
    for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(k * 31 + i);
    if (!d.empty()) d[0] = 0xFE;  // never the probe
    sent.push_back(d);
  }
  // A few in flight at a time: a burst could overflow the default socket
  // buffers, and drops are not what this test is about.
  constexpr size_t kInFlight = 8;
  size_t next = 0;
  for (size_t k = 0; k < sent.size(); ++k) {
    while (next < sent.size() && next < k + kInFlight) ASSERT_TRUE(source.SendTo(in, sent[next++]));
    auto d = ReceiveSkippingProbes(sink);
    ASSERT_TRUE(d) << "datagram " << k << " did not come out";
    ASSERT_TRUE(*d == sent[k]) << "datagram " << k << " came out as " << d->size() << " other bytes";
  }
}

TEST(Relay, OutputErrorsReachTheRoute) {
  LogCapture logs;
  Peer sink;
  const uint16_t in = FreePort();
  // Two routes: one to the client, one to the server itself, which answers
  // the datagram's sender.
  RunningRouter r(R"({"modules":[
      {"id":"in","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" + Port(in) + R"(}},
      {"id":"out","type":"net.udp.client","params":{"host":"127.0.0.1","port":)" + Port(sink.Port()) + R"(}}],
    "routes":[
      {"input":"in","processors":[{"type":"router.output","params":{"module":"out"}}]},
      {"input":"in","processors":[{"type":"router.output","params":{"module":"in"}}]}]})");
  Peer source;
  ASSERT_TRUE(WaitForRelay(source, in, sink));
  EXPECT_EQ(source.Receive(), B("probe"));

  // Outside a dispatch of its own input the server has no one to answer.
  const auto ctx = Context::Background();
  EXPECT_EQ(r.router().HandleOutput(ctx, "out", Value::OfString("text")).Message(),
            "net.udp.client is only able to output bytes");
  EXPECT_EQ(r.router().HandleOutput(ctx, "in", Value::OfBytes(B("x"))).Message(),
            "net.udp.server output is not implemented");
  EXPECT_FALSE(r.router().HandleOutput(ctx, "out", Value::OfList({Value::OfInt(111), Value::OfInt(107)})));
  EXPECT_EQ(ReceiveSkippingProbes(sink), B("ok"));
}

void RouterStopScenario(bool withMulticast) {
  const uint16_t in = FreePort();
  Peer sink;
  const std::string multicast =
      withMulticast ? R"({"id":"mc","type":"net.udp.multicast","params":{"ip":"239.255.70.9","port":)" +
                          Port(FreePort()) + R"(}},{"id":"psn","type":"psn.client"},)"
                    : "";
  for (bool stopFirst : {false, true}) {
    auto built = Router::NewRouter(Cfg(R"({"modules":[)" + multicast + R"(
        {"id":"in","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" + Port(in) + R"(}},
        {"id":"out","type":"net.udp.client","params":{"host":"127.0.0.1","port":)" + Port(sink.Port()) + R"(}},
        {"id":"tick","type":"time.interval","params":{"duration":10}},
        {"id":"once","type":"time.timer","params":{"duration":60000}}]})"));
    ASSERT_FALSE(built.moduleErrors);
    Router& router = *built.router;
    if (stopFirst) router.Stop();
    std::promise<void> ended;
    auto done = ended.get_future();
    std::thread t([&] {
      router.Start(Context::Background());
      ended.set_value();
    });
    if (!stopFirst) {
      ASSERT_TRUE(Eventually([&] { return PortInUse(in); }));
      router.Stop();
    }
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "stopFirst=" << stopFirst;
    t.join();
    // Every module released its endpoint before its Start returned.
    EXPECT_FALSE(PortInUse(in)) << "stopFirst=" << stopFirst;
    if (withMulticast) {
      EXPECT_FALSE(PortInUse(56565)) << "stopFirst=" << stopFirst;
    }
  }
}

TEST(Stopping, RouterStopEndsEveryModuleAndFreesItsPorts) { IsolatedIfPossible(RouterStopScenario); }

// ---- multicast on loopback, in a network namespace of the test's own ----

constexpr const char* kGroup = "239.255.42.99";

bool HaveIpTool() { return std::system("ip -V >/dev/null 2>&1") == 0; }

void MulticastRoundTrip(bool withGroupRoute) {
  LogCapture logs;
  const uint16_t groupPort = 47123;  // private namespace: no other user
  if (withGroupRoute) {
    // A route for the group makes loopback the default multicast interface.
    ASSERT_EQ(std::system("ip route add 224.0.0.0/4 dev lo"), 0);
  }
  GroupPeer group(kGroup, groupPort, /*join=*/false);
  GroupPeer listener(kGroup, groupPort, /*join=*/true);
  ASSERT_TRUE(group.Ok() && listener.Ok());
  Peer sink;
  const uint16_t in = FreePort();
  RunningRouter r(R"({"modules":[
      {"id":"mc","type":"net.udp.multicast","params":{"ip":")" + std::string(kGroup) + R"(","port":)" + Port(groupPort) + R"(}},
      {"id":"in","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" + Port(in) + R"(}},
      {"id":"out","type":"net.udp.client","params":{"host":"127.0.0.1","port":)" + Port(sink.Port()) + R"(}}],
    "routes":[
      {"input":"mc","processors":[{"type":"router.output","params":{"module":"out"}}]},
      {"input":"in","processors":[{"type":"router.output","params":{"module":"mc"}}]}]})");

  // Group → module → client.
  ASSERT_TRUE(Eventually([&] {
    group.Send(B("probe"));
    auto got = sink.Receive(milliseconds(50));
    return got && *got == B("probe");
  }));
  group.Send(B("from the group"));
  EXPECT_EQ(ReceiveSkippingProbes(sink), B("from the group"));

  // Server → module output → the group (the listener hears the test's own
  // datagrams too).
  Peer source;
  source.SendTo(in, B("to the group"));
  std::optional<Bytes> heard;
  do {
    heard = listener.Receive();
  } while (heard && *heard != B("to the group"));
  EXPECT_TRUE(heard) << "the module's output did not reach the group";

  // Neither our own output nor an empty datagram comes back as input: the
  // marker is the next thing out.
  group.Send(Bytes{});
  group.Send(B("marker"));
  EXPECT_EQ(ReceiveSkippingProbes(sink), B("marker"));

  const size_t fallbacks = logs.Count({"joined multicast group on fallback interface", "interface=lo", "id=mc"});
  EXPECT_EQ(fallbacks, withGroupRoute ? 0u : 1u);
  r.StopAndJoin();
  if (withGroupRoute) std::system("ip route del 224.0.0.0/4 dev lo");
}

TEST(Multicast, WithoutDefaultInterfaceJoinsOnLoopback) {
  auto why = InPrivateNetwork([] { MulticastRoundTrip(false); });
  if (why) GTEST_SKIP() << "multicast on loopback impossible here: " << *why;
}

TEST(Multicast, DefaultInterfaceFromTheRoutingTable) {
  if (!HaveIpTool()) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
  auto why = InPrivateNetwork([] { MulticastRoundTrip(true); });
  if (why) GTEST_SKIP() << "multicast on loopback impossible here: " << *why;
}

// ---- PosiStageNet ----

std::map<uint16_t, Value> ById(const std::vector<Value>& payloads, size_t from) {
  std::map<uint16_t, Value> out;
  for (size_t i = from; i < payloads.size(); ++i) {
    const psn::Tracker* t = module::AsTracker(payloads[i]);
    EXPECT_NE(t, nullptr) << payloads[i].TypeName();
    if (t) out[t->Id] = payloads[i];
  }
  return out;
}

void PsnScenario() {
  LogCapture logs;
  Sinks::Get().Clear();
  GroupPeer psnGroup("236.10.10.10", 56565, /*join=*/false);
  ASSERT_TRUE(psnGroup.Ok());
  RunningRouter r(R"({"modules":[{"id":"psn","type":"psn.client"},{"id":"sink","type":"test.sink"}],
    "routes":[{"input":"psn","processors":[{"type":"router.output","params":{"module":"sink"}}]}]})");
  ASSERT_TRUE(logs.WaitFor({"msg=running", "id=psn"}));

  // Two trackers named: two inputs per packet from now on.
  const Bytes info = InfoPacket(1, {InfoTracker(1, "one"), InfoTracker(2, "two")});
  ASSERT_TRUE(Eventually([&] {
    psnGroup.Send(info);
    return Sinks::Get().WaitForCount("sink", 2, milliseconds(50));
  }));
  auto first = Sinks::Get().Of("sink");
  EXPECT_EQ(first.size() % 2, 0u);
  auto named = ById(first, first.size() - 2);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(module::AsTracker(named[1])->Name, "one");
  EXPECT_EQ(module::AsTracker(named[2])->Name, "two");
  EXPECT_EQ(named[1].TypeName(), "*psn.Tracker");
  EXPECT_FALSE(module::AsTracker(named[1])->Pos.has_value());

  // A data packet for tracker 1 only still hands both over.
  size_t before = Sinks::Get().Of("sink").size();
  psnGroup.Send(DataPacket(2, {PosOf(1, 10)}));
  ASSERT_TRUE(Sinks::Get().WaitForCount("sink", before + 2));
  auto afterData = ById(Sinks::Get().Of("sink"), before);
  ASSERT_TRUE(module::AsTracker(afterData[1])->Pos.has_value());
  EXPECT_EQ(module::AsTracker(afterData[1])->Pos->X, 10.0f);
  EXPECT_EQ(module::AsTracker(afterData[1])->Name, "one");

  // A later packet does not change what a route kept.
  before = Sinks::Get().Of("sink").size();
  psnGroup.Send(DataPacket(3, {PosOf(1, 20)}));
  ASSERT_TRUE(Sinks::Get().WaitForCount("sink", before + 2));
  EXPECT_EQ(module::AsTracker(afterData[1])->Pos->X, 10.0f);
  EXPECT_FALSE(module::AsTracker(named[1])->Pos.has_value());
  EXPECT_EQ(module::AsTracker(ById(Sinks::Get().Of("sink"), before)[1])->Pos->X, 20.0f);

  // Undecodable traffic is logged; the known trackers still go out.
  before = Sinks::Get().Of("sink").size();
  psnGroup.Send(Bytes{0x56, 0x67, 0x00});
  ASSERT_TRUE(Sinks::Get().WaitForCount("sink", before + 2));
  EXPECT_TRUE(logs.WaitFor({"level=ERROR", "problem decoding psn traffic", "chunk must be at least 4 bytes", "id=psn"}));

  // The codec's own complaints reach our log with the chunk id.
  before = Sinks::Get().Of("sink").size();
  psnGroup.Send(DataPacket(4, {Sub(1, {Chunk(0x0007, Bytes(4), false)})}));
  ASSERT_TRUE(Sinks::Get().WaitForCount("sink", before + 2));
  EXPECT_TRUE(logs.WaitFor({"level=ERROR", "unhandled data tracker packet chunk id", "id=7"}));

  // An empty datagram is not a packet: nothing is handed over.
  before = Sinks::Get().Of("sink").size();
  psnGroup.Send(Bytes{});
  psnGroup.Send(DataPacket(5, {PosOf(2, 5)}));
  ASSERT_TRUE(Sinks::Get().WaitForCount("sink", before + 2));
  EXPECT_FALSE(Sinks::Get().WaitForCount("sink", before + 3, milliseconds(100)));
}

TEST(PosiStageNet, TrackersReachRoutesAsSnapshots) {
  auto why = InPrivateNetwork(PsnScenario);
  if (why) GTEST_SKIP() << "multicast on loopback impossible here: " << *why;
}

}  // namespace
}  // namespace velmora::udptest
