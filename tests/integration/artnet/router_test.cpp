// Art-Net routes in a router over real sockets on the loopback: a poll is
// answered to its sender, and opcodes without a record fail every route
// but are logged once per opcode and module.
#include <gtest/gtest.h>

#include "codecs/artnet/artnet.hpp"
#include "tests/integration/udp/udp_harness.hpp"
#include "velmora/log-limiter.hpp"

namespace velmora {
namespace {

using namespace udptest;
using namespace std::chrono_literals;

Bytes Packet(uint16_t opCode, size_t size) {
  Bytes b(size, 0);
  std::copy(artnet::kArtNetID.begin(), artnet::kArtNetID.end(), b.begin());
  b[8] = static_cast<uint8_t>(opCode);
  b[9] = static_cast<uint8_t>(opCode >> 8);
  b[11] = 14;
  return b;
}

TEST(ArtNetRoutes, PollIsAnsweredToItsSender) {
  const uint16_t in = FreePort();
  RunningRouter r(R"({"modules":[
      {"id":"artnet","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" + Port(in) + R"(}}],
    "routes":[{"input":"artnet","processors":[
      {"type":"artnet.packet.decode"},
      {"type":"filter.expr","params":{"expression":"Payload.OpCode == 8192"}},
      {"type":"artnet.pollreply.create","params":{"ip":"127.0.0.1","shortName":"{{.Source}}","universes":["5"]}},
      {"type":"artnet.packet.encode"},
      {"type":"router.output","params":{"module":"artnet"}}]}]})");
  Peer controller, other;
  std::optional<Bytes> answer;
  ASSERT_TRUE(Eventually([&] {
    controller.SendTo(in, Packet(artnet::kOpPoll, 14));
    answer = controller.Receive(50ms);
    return answer.has_value();
  }));
  auto reply = artnet::Decode(*answer);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  const auto& r1 = dynamic_cast<const artnet::ArtPollReply&>(*reply.value());
  EXPECT_EQ(r1.ShortName, "artnet");
  EXPECT_EQ(r1.SwOut[0], 5);
  // Each poll is answered to its own sender, and only polls are.
  ASSERT_TRUE(other.SendTo(in, Packet(artnet::kOpPoll, 14)));
  EXPECT_TRUE(other.Receive().has_value());
  ASSERT_TRUE(controller.SendTo(in, Packet(artnet::kOpDmx, 18)));
  controller.Receive(50ms);  // a late answer to the probes, if any
  EXPECT_FALSE(controller.Receive(200ms).has_value());
}

TEST(ArtNetRoutes, UnhandledOpcodesFailEveryRouteButLogOncePerOpcodeAndModule) {
  LogCapture logs(log::Level::Error);
  const std::string decode = R"({"type":"artnet.packet.decode"})";
  RunningRouter r(R"({"modules":[
      {"id":"a","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" + Port(FreePort()) + R"(}},
      {"id":"b","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" + Port(FreePort()) + R"(}}],
    "routes":[{"input":"a","processors":[)" + decode + R"(]},{"input":"a","processors":[)" + decode +
                  R"(]},{"input":"b","processors":[)" + decode + R"(]}]})");
  const auto ctx = Context::Background();
  // While the router starts, an input may be dropped (nothing matched): sent again.
  auto dispatch = [&](const char* source, const Bytes& packet) {
    HandleInputResult result;
    Eventually([&] { return (result = r.router().HandleInput(ctx, source, Value::OfBytes(packet))).matched; });
    return result;
  };
  const Bytes rdm = Packet(0x8300, 24);
  const std::pair<Bytes, std::string> inputs[] = {{rdm, "unhandled opcode: 0x8300"},
                                                  {Packet(0x6000, 107), "unhandled opcode: 0x6000"},
                                                  {Bytes(5, 0), "ArtNet packet must be at least 12 bytes"}};
  for (int i = 0; i < 10; ++i) {
    for (const auto& [packet, error] : inputs) {
      auto result = dispatch("a", packet);
      ASSERT_EQ(result.errors.size(), 2u);  // the routes still fail
      EXPECT_EQ(result.errors[1].ProcessError.Message(), error);
    }
    EXPECT_EQ(dispatch("b", rdm).errors.size(), 1u);
  }
  auto count = [&](const char* source, const char* text) {
    return logs.Count({"unable to process input", std::string("source=") + source, text});
  };
  EXPECT_EQ(count("a", "unhandled opcode: 0x8300"), 1u);
  EXPECT_EQ(count("a", "unhandled opcode: 0x6000"), 1u);
  EXPECT_EQ(count("b", "unhandled opcode: 0x8300"), 1u);
  // Every other failure is logged as it always was: each time, each route.
  EXPECT_EQ(count("a", "ArtNet packet must be at least 12 bytes"), 20u);
}

TEST(ArtNetRoutes, LimitedLogLinesCountWhatTheyLeftOut) {
  using Clock = std::chrono::steady_clock;
  LogLimiter limiter;
  const auto t0 = Clock::now();
  EXPECT_EQ(limiter.Admit("a", "x", t0), 0u);
  EXPECT_EQ(limiter.Admit("a", "x", t0 + 1s), std::nullopt);
  EXPECT_EQ(limiter.Admit("a", "x", t0 + 29s), std::nullopt);
  EXPECT_EQ(limiter.Admit("b", "x", t0 + 29s), 0u);
  EXPECT_EQ(limiter.Admit("a", "y", t0 + 29s), 0u);
  EXPECT_EQ(limiter.Admit("a", "x", t0 + 30s), 2u);
  EXPECT_EQ(limiter.Admit("a", "x", t0 + 31s), std::nullopt);
  EXPECT_EQ(limiter.Admit("a", "x", t0 + 61s), 1u);

  // A flood of distinct texts: past the bound, a source's new texts share
  // one line, and entries whose interval has passed make room again.
  LogLimiter flood;
  size_t lines = 0;
  for (size_t i = 0; i < 5000; ++i) lines += flood.Admit("a", std::to_string(i), t0).has_value();
  EXPECT_EQ(lines, LogLimiter::kMaxEntries + 1);
  EXPECT_EQ(flood.Admit("a", "new", t0 + 31s), 0u);
}

}  // namespace
}  // namespace velmora
