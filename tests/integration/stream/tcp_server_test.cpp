// net.tcp.server against real TCP peers: framing per connection, outputs to
// every connection, the ways a connection ends, limits and Stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/module/stream/stream-common.hpp"
#include "tests/integration/stream/stream_helpers.hpp"

namespace velmora {
namespace {

using namespace streamtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

struct Server {
  explicit Server(const std::string& framing, RouteIO* router)
      : port(FreeTcpPort()), module(Must("net.tcp.server", ServerParams(port, framing), "srv")), run(module, router) {}
  std::unique_ptr<TcpConn> Connect() const { return TcpConn::Connect(port); }
  uint16_t port;
  std::shared_ptr<Module> module;
  Running run;
};

TEST(TCPServer, LineThenCloseIsOnePayloadAndTheConnectionLeaves) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("LF", &router);
  auto peer = srv.Connect();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(logs.WaitFor({"net.tcp.server connection accepted", "remoteAddr=127.0.0.1:"}));
  ASSERT_TRUE(peer->Send(B("\x68\x69\x0A")));
  peer->Close();
  ASSERT_TRUE(router.WaitForCount(1));
  ASSERT_TRUE(logs.WaitFor({"stream ended", "remoteAddr=127.0.0.1:"}));
  auto in = router.Inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].source, "srv");
  ASSERT_TRUE(in[0].payload.Is(Kind::Bytes));
  EXPECT_EQ(in[0].payload.AsBytes(), B("hi"));
  // Gone from the list: an output has nobody to fail on.
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(B("x"))));
}

TEST(TCPServer, OutputWithoutConnectionsIsNoError) {
  RecordingRouter router;
  Server srv("LF", &router);
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(B("nobody"))));
}

TEST(TCPServer, OutputGoesUnframedToEveryConnection) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("CRLF", &router);
  auto a = srv.Connect();
  auto b = srv.Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return logs.Count({"net.tcp.server connection accepted"}) == 2; }));
  auto& out = Out(*srv.module);
  EXPECT_FALSE(out.Output(Context::Background(), Value::OfBytes(B("ab"))));
  // Any list of byte-sized numbers is bytes too.
  EXPECT_FALSE(out.Output(Context::Background(), Value::OfList({Value::OfInt(0x63), Value::OfUint8(0x0D)})));
  EXPECT_EQ(Text(a->Read(4)), "ab\x63\x0D");
  EXPECT_EQ(Text(b->Read(4)), "ab\x63\x0D");
  EXPECT_TRUE(a->Quiet(milliseconds(100)));

  for (const Value& wrong : {Value::OfString("ab"), Value::OfInt(1), Value::OfList({Value::OfString("x")})}) {
    Error err = out.Output(Context::Background(), wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "net.tcp.server is only able to output bytes");
  }
}

TEST(TCPServer, ConnectionsAreFramedApart) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("LF", &router);
  auto a = srv.Connect();
  auto b = srv.Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return logs.Count({"net.tcp.server connection accepted"}) == 2; }));
  // Each send is one small segment, read whole: once its first line is in,
  // so is the unfinished rest. One framer for both would join a's rest with
  // b's first line.
  ASSERT_TRUE(a->Send("a1\na-rest"));
  ASSERT_TRUE(router.WaitForCount(1));
  ASSERT_TRUE(b->Send("b1\nb-rest"));
  ASSERT_TRUE(router.WaitForCount(2));
  ASSERT_TRUE(a->Send("-end\n"));
  ASSERT_TRUE(router.WaitForCount(3));
  ASSERT_TRUE(b->Send("-end\n"));
  ASSERT_TRUE(router.WaitForCount(4));
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("a1", "b1", "a-rest-end", "b-rest-end"));
}

TEST(TCPServer, RawPayloadsKeepTheirBytes) {
  RecordingRouter router;
  Server srv("RAW", &router);
  auto peer = srv.Connect();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send("first"));
  ASSERT_TRUE(router.WaitForCount(1));
  ASSERT_TRUE(peer->Send("XXXXXXXX"));
  ASSERT_TRUE(router.WaitForCount(2));
  auto in = router.Inputs();
  EXPECT_EQ(Text(in[0].payload.AsBytes()), "first");
  EXPECT_EQ(Text(in[1].payload.AsBytes()), "XXXXXXXX");
}

TEST(TCPServer, ResetIsLoggedAndTheOthersAreServed) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("LF", &router);
  auto gone = srv.Connect();
  auto stays = srv.Connect();
  ASSERT_TRUE(gone && stays);
  ASSERT_TRUE(Eventually([&] { return logs.Count({"net.tcp.server connection accepted"}) == 2; }));
  ASSERT_TRUE(gone->Send("half a li"));
  gone->Reset();
  ASSERT_TRUE(logs.WaitFor({"connection reset", "remoteAddr=127.0.0.1:"}));
  EXPECT_EQ(logs.Count({"stream ended"}), 0u);
  ASSERT_TRUE(stays->Send("still here\n"));
  ASSERT_TRUE(router.WaitForCount(1));
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("still here"));
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(B("ok"))));
  EXPECT_EQ(Text(stays->Read(2)), "ok");
}

TEST(TCPServer, NoRouterIsLogged) {
  LogCapture logs;
  Server srv("LF", nullptr);
  auto peer = srv.Connect();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send("x\n"));
  EXPECT_TRUE(logs.WaitFor({"level=ERROR", "input received but no router is configured"}));
}

TEST(TCPServer, PortInUseEndsStart) {
  TcpListenPeer taken;
  ASSERT_TRUE(taken.Ok());
  RecordingRouter router;
  auto m = Must("net.tcp.server", ServerParams(taken.Port(), "LF"));
  Running run(m, &router);
  auto err = run.Result();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "listen tcp 127.0.0.1:" + std::to_string(taken.Port()) + ": bind: address already in use");
}

TEST(TCPServer, StopEndsReadersAndClosesConnections) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("LF", &router);
  auto idle = srv.Connect();
  auto busy = srv.Connect();
  ASSERT_TRUE(idle && busy);
  ASSERT_TRUE(Eventually([&] { return logs.Count({"net.tcp.server connection accepted"}) == 2; }));
  ASSERT_TRUE(busy->Send("unfinished"));
  auto result = srv.run.StopAndWait();
  ASSERT_TRUE(result) << "Start did not return after Stop";
  EXPECT_FALSE(*result);
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(busy->WaitClosed());
  EXPECT_EQ(router.Count(), 0u);
  // The listener is gone as well.
  EXPECT_FALSE(TcpConn::Connect(srv.port, milliseconds(50)));
}

TEST(TCPServer, StopBeforeStartIsKept) {
  RecordingRouter router;
  auto m = Must("net.tcp.server", ServerParams(FreeTcpPort(), "LF"));
  m->Stop();
  Running run(m, &router);
  auto result = run.Result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// A reader that never reads must not hold outputs to the others for good:
// the write gives up, the connection is dropped, the others get the bytes.
TEST(TCPServer, PeerThatNeverReadsIsDropped) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("RAW", &router);
  auto stuck = srv.Connect();
  ASSERT_TRUE(stuck);
  int small = 4096;
  setsockopt(stuck->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(logs.WaitFor({"net.tcp.server connection accepted"}));
  const Bytes big(32 << 20, 0x55);
  // Queued at once; the connection's own writer gives up after the limit.
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(big)));
  // The writer's own limit is as long as the usual wait: give it room.
  ASSERT_TRUE(logs.WaitFor({"net.tcp.server write failed, dropping the connection", "i/o timeout"},
                           module::stream::kWriteTimeout + kWait));
  // Dropped: soon an output has nobody left to fail on.
  auto reader = srv.Connect();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(Eventually([&] { return logs.Count({"net.tcp.server connection accepted"}) == 2; }));
  ASSERT_TRUE(Eventually([&] { return !Out(*srv.module).Output(Context::Background(), Value::OfBytes(Bytes{})); }));
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(B("next"))));
  EXPECT_EQ(Text(reader->Read(4)), "next");
}

TEST(TCPServer, PeersThatNeverReadHoldNeitherTheOthersNorTheOutput) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("RAW", &router);
  std::vector<std::unique_ptr<TcpConn>> stuck;
  for (int i = 0; i < 10; ++i) {
    stuck.push_back(srv.Connect());
    ASSERT_TRUE(stuck.back());
    int small = 4096;
    setsockopt(stuck.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  auto reader = srv.Connect();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(Eventually([&] { return logs.Count({"net.tcp.server connection accepted"}) == 11; }));

  // Far more than the system buffers and a queue hold.
  constexpr int kMessages = 40000;
  const Bytes chunk(1024, 0x61);
  std::atomic<size_t> got{0};
  const size_t total = kMessages * chunk.size();
  std::thread drain([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got < total && std::chrono::steady_clock::now() < until) {
      got += reader->Read(std::min<size_t>(64 * 1024, total - got), std::chrono::milliseconds(200)).size();
    }
  });
  int refused = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < kMessages; ++i) {
    auto began = std::chrono::steady_clock::now();
    if (Out(*srv.module).Output(Context::Background(), Value::OfBytes(chunk))) ++refused;
    longest = std::max(longest, std::chrono::steady_clock::now() - began);
    // The reading peer keeps up, as a reading peer does; the others fall behind.
    if (i % 200 == 199 &&
        !Eventually([&] { return got + 2000 * chunk.size() >= static_cast<size_t>(i) * chunk.size(); }, kWait)) {
      break;
    }
  }
  drain.join();
  // No output waited for a peer: far less than one write time limit.
  EXPECT_LT(longest, std::chrono::seconds(1));
  EXPECT_EQ(got.load(), total);
  // Each stuck peer is dropped once, with a warning, and the outputs that
  // dropped them say so; later outputs reach the reader alone.
  EXPECT_GE(refused, 1);
  EXPECT_EQ(logs.Count({"net.tcp.server client is not reading, dropping the connection"}), 10u);
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(B("tail"))));
  EXPECT_EQ(Text(reader->Read(4)), "tail");
}

TEST(TCPServerReliability, ClientsThatVanishLeaveTheServerServing) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("LF", &router);
  for (int i = 0; i < 20; ++i) {
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    if (i % 2) {
      c->Reset();
    } else {
      c->Send("no end");
      c->Close();
    }
  }
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("alive\n"));
  ASSERT_TRUE(router.WaitForCount(1));
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("alive"));
  // Every vanished connection has left the list.
  ASSERT_TRUE(Eventually([&] { return logs.Count({"connection reset"}) + logs.Count({"stream ended"}) == 20; }));
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(B("!"))));
  EXPECT_EQ(Text(c->Read(1)), "!");
}

TEST(TCPServerReliability, TenMegabytesWithoutSeparator) {
  LogCapture logs;
  RecordingRouter router;
  Server srv("LF", &router);
  auto flood = srv.Connect();
  auto other = srv.Connect();
  ASSERT_TRUE(flood && other);
  const Bytes chunk(64 * 1024, 'z');
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(flood->Send(chunk));
  ASSERT_TRUE(flood->Send("\nafter\n"));
  ASSERT_TRUE(other->Send("meanwhile\n"));
  ASSERT_TRUE(router.WaitForCount(2, milliseconds(20000)));
  EXPECT_THAT(Texts(router.Inputs()), UnorderedElementsAre("after", "meanwhile"));
  EXPECT_EQ(logs.Count({"level=WARN", "message exceeds the framing buffer limit, dropping it", "remoteAddr=127.0.0.1:"}),
            1u);
}

TEST(TCPServerReliability, TwoHundredConnectionsAtOnce) {
  LogCapture logs(log::Level::Info);
  RecordingRouter router;
  Server srv("LF", &router);
  constexpr int kConns = 200;
  std::vector<std::unique_ptr<TcpConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(srv.Connect());
    ASSERT_TRUE(conns.back()) << i;
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kConns; ++i) {
    senders.emplace_back([&, i] { conns[i]->Send("line " + std::to_string(i) + "\n"); });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(router.WaitForCount(kConns, milliseconds(20000)));
  std::set<std::string> got;
  for (const auto& t : Texts(router.Inputs())) got.insert(t);
  EXPECT_EQ(got.size(), static_cast<size_t>(kConns));
  // Every connection is in the list by now (each has sent), and each gets
  // the output.
  EXPECT_FALSE(Out(*srv.module).Output(Context::Background(), Value::OfBytes(B("all"))));
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(Text(conns[i]->Read(3)), "all") << i;
  auto result = srv.run.StopAndWait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace velmora
