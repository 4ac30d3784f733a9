// net.tcp.client against a real TCP server: framed outputs, dialling from
// Output, retries while the server is down, reconnects, and Stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tests/integration/stream/stream_helpers.hpp"

namespace velmora {
namespace {

using namespace streamtest;
using ::testing::ElementsAre;

// Runs net.tcp.client modules against a listener in the test process and checks both directions:
// outputs must reach the peer with the framing's separator added, and received bytes must reach
// the router as split messages. A Running drives the module's Start where a test needs input or
// reconnects; the other tests call Output on a module that was never started, which makes it dial
// by itself. Refused builds the exact error text expected from a dial to a closed port, shared by
// the Output and the log checks.
std::string Refused(uint16_t port) { return "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"; }

TEST(TCPClient, OutputIsFramedAndInputSplit) {
  TcpListenPeer server;
  ASSERT_TRUE(server.Ok());
  RecordingRouter router;
  auto m = Must("net.tcp.client", ClientParams(server.Port(), "CR"), "cli");
  Running run(m, &router);
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(Out(*m).Output(Context::Background(), Value::OfBytes(B("a"))));
  EXPECT_EQ(Text(conn->Read(2)), "a\r");
  // The second message is cut across two sends: "tw" has to be held until "o\r" completes it, so
  // the router sees "one" and "two", not three pieces.
  ASSERT_TRUE(conn->Send("one\rtw"));
  ASSERT_TRUE(conn->Send("o\r"));
  ASSERT_TRUE(router.WaitForCount(2));
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("one", "two"));
  EXPECT_EQ(router.Inputs()[0].source, "cli");

  // The connection is already up here, so these errors come from the payload check and not from a
  // dial.
  for (const Value& wrong : {Value::OfString("a"), Value::OfFloat64(1.5), Value::Nil()}) {
    Error err = Out(*m).Output(Context::Background(), wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "net.tcp.client is only able to output bytes");
  }
}

TEST(TCPClient, OutputDialsFirstAndReportsTheDialError) {
  const uint16_t port = FreeTcpPort();
  auto m = Must("net.tcp.client", ClientParams(port, "LF"));
  // Not started: Output dials on its own, before looking at the payload.
  for (const Value& v : {Value::OfBytes(B("a")), Value::OfString("not bytes")}) {
    Error err = Out(*m).Output(Context::Background(), v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), Refused(port));
  }
  // The port opens only now, so the same module must dial afresh after its two failures. Output
  // can succeed before Accept is called, because the system completes the handshake for a
  // listening socket.
  TcpListenPeer server(port);
  ASSERT_TRUE(server.Ok());
  EXPECT_FALSE(Out(*m).Output(Context::Background(), Value::OfBytes(B("a"))));
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(Text(conn->Read(2)), "a\n");
}

TEST(TCPClient, RetriesWhileTheServerIsDown) {
  LogCapture logs;
  RecordingRouter router;
  const uint16_t port = FreeTcpPort();
  auto m = Must("net.tcp.client", ClientParams(port, "LF"));
  Running run(m, &router);
  ASSERT_TRUE(logs.WaitFor({"level=ERROR", "connection error", "error=\"" + Refused(port) + "\""}));
  // Another try follows after the pause.
  ASSERT_TRUE(Eventually([&] { return logs.Count({"connection error"}) >= 2; }));
  TcpListenPeer server(port);
  ASSERT_TRUE(server.Ok());
  auto conn = server.Accept(milliseconds(5000));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("up\n"));
  ASSERT_TRUE(router.WaitForCount(1));
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("up"));
}

TEST(TCPClient, ReconnectsAndDropsTheCutMessage) {
  TcpListenPeer server;
  ASSERT_TRUE(server.Ok());
  RecordingRouter router;
  auto m = Must("net.tcp.client", ClientParams(server.Port(), "LF"));
  Running run(m, &router);
  auto first = server.Accept();
  ASSERT_TRUE(first);
  // "one" is complete, while "cut of" still lacks its separator when the connection closes.
  ASSERT_TRUE(first->Send("one\ncut of"));
  ASSERT_TRUE(router.WaitForCount(1));
  first->Close();
  auto second = server.Accept(milliseconds(5000));
  ASSERT_TRUE(second);
  // With the old remainder kept, this would arrive as "cut off"; a plain "f" shows that the new
  // connection starts with empty framing state.
  ASSERT_TRUE(second->Send("f\ntwo\n"));
  ASSERT_TRUE(router.WaitForCount(3));
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("one", "f", "two"));
  EXPECT_FALSE(Out(*m).Output(Context::Background(), Value::OfBytes(B("back"))));
  EXPECT_EQ(Text(second->Read(5)), "back\n");
}

// Concurrent outputs with no connection make one dial, and all of them go
// out on it.
TEST(TCPClient, OneDialAtATime) {
  TcpListenPeer server;
  ASSERT_TRUE(server.Ok());
  auto m = Must("net.tcp.client", ClientParams(server.Port(), "LF"));
  constexpr int kSenders = 16;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      if (Out(*m).Output(Context::Background(), Value::OfBytes(B("m")))) failed++;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  // Each sender contributes two bytes, so 16 senders give 32. The frames are identical, so sender
  // order does not matter, but a payload split from its separator would show up as "mm\n\n".
  EXPECT_EQ(Text(conn->Read(2 * kSenders)), [] {
    std::string s;
    for (int i = 0; i < kSenders; ++i) s += "m\n";
    return s;
  }());
  // A second dial would be waiting in the listener's queue by now, as all the senders have been
  // joined.
  EXPECT_FALSE(server.Accept(milliseconds(100)));
}

// A server that accepts and closes at once is not dialled in a busy loop.
TEST(TCPClient, ServerClosingAtOnceIsNotHammered) {
  TcpListenPeer server;
  ASSERT_TRUE(server.Ok());
  RecordingRouter router;
  auto m = Must("net.tcp.client", ClientParams(server.Port(), "LF"));
  Running run(m, &router);
  int accepted = 0;
  const auto until = Clock::now() + milliseconds(1500);
  while (Clock::now() < until) {
    auto c = server.Accept(milliseconds(50));
    if (!c) continue;
    ++accepted;
    c->Close();
  }
  EXPECT_GE(accepted, 1);
  // The window leaves room for the first connection and one more after a pause; an immediate
  // redial after each close would give far more.
  EXPECT_LE(accepted, 2);
}

TEST(TCPClient, StopEndsStartWhileConnectedAndWhileRetrying) {
  RecordingRouter router;
  {
    TcpListenPeer server;
    auto m = Must("net.tcp.client", ClientParams(server.Port(), "LF"));
    Running run(m, &router);
    auto conn = server.Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("unfinished"));
    // The outer result is empty if Start has not returned in time; the inner Error is false when
    // it ended without a failure.
    auto result = run.StopAndWait(milliseconds(1000));
    ASSERT_TRUE(result) << "Start did not return after Stop";
    EXPECT_FALSE(*result);
    EXPECT_TRUE(conn->WaitClosed());
    // Ended: outputs no longer dial.
    Error err = Out(*m).Output(Context::Background(), Value::OfBytes(B("late")));
    ASSERT_TRUE(err);
    // The listener is still open in this block, so the error can only come from the stopped module
    // and not from a refused port.
    EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:" + std::to_string(server.Port()) + ": operation was canceled");
  }
  {
    LogCapture logs;
    auto m = Must("net.tcp.client", ClientParams(FreeTcpPort(), "LF"));
    Running run(m, &router);
    // Waiting for a failed dial first makes sure that Stop meets the module in its retry cycle.
    ASSERT_TRUE(logs.WaitFor({"connection error"}));
    auto result = run.StopAndWait(milliseconds(1000));
    ASSERT_TRUE(result) << "Start did not return after Stop";
    EXPECT_FALSE(*result);
  }
}

}  // namespace
}  // namespace velmora
