// The UDP, timer and PosiStageNet module types driven directly: parameters,
// registration, receive loops, outputs and their errors, Stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/config/config.hpp"
#include "tests/unit/modules_net/net_helpers.hpp"

namespace velmora {
namespace {

using namespace nettest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string Schema(const std::string& type) {
  auto reg = module::FindModule(type);
  if (!reg) return "unregistered";
  if (!reg->ParamsSchema) return "none";
  auto text = json::Encode(*reg->ParamsSchema);
  return text ? *text : text.error().Message();
}

TEST(Registration, TitlesAndParameterSchemas) {
  struct Case {
    const char* type;
    const char* title;
    const char* schema;
  };
  const Case cases[] = {
      {"net.udp.server", "UDP Server",
       R"({"additionalProperties":false,"properties":{"bufferSize":{"default":2048,"maximum":65535,"minimum":1,)"
       R"("title":"Buffer Size","type":"integer"},"ip":{"default":"0.0.0.0","title":"IP","type":"string"},)"
       R"("port":{"maximum":65535,"minimum":1024,"title":"Port","type":"integer"},)"
       R"("receiveBufferSize":{"default":4194304,"description":"Bytes the system may queue for the socket (0: the system default), capped by the system limit",)"
       R"("maximum":1073741824,"minimum":0,"title":"Receive Buffer Size","type":"integer"},)"
       R"("reuseAddress":{"default":false,"description":"Share the port with other programs that ask for it )"
       R"((SO_REUSEADDR and SO_REUSEPORT): each gets every broadcast, one of them gets each unicast datagram",)"
       R"("title":"Reuse Address","type":"boolean"}},)"
       R"("required":["port"],"type":"object"})"},
      {"net.udp.client", "UDP Client",
       R"({"additionalProperties":false,"properties":{"host":{"title":"Host","type":"string"},)"
       R"("port":{"maximum":65535,"minimum":1,"title":"Port","type":"integer"}},"required":["host","port"],"type":"object"})"},
      {"net.udp.multicast", "UDP Multicast",
       R"({"additionalProperties":false,"properties":{"ip":{"title":"IP","type":"string"},)"
       R"("port":{"maximum":65535,"minimum":1024,"title":"Port","type":"integer"},)"
       R"("receiveBufferSize":{"default":4194304,"description":"Bytes the system may queue for the socket (0: the system default), capped by the system limit",)"
       R"("maximum":1073741824,"minimum":0,"title":"Receive Buffer Size","type":"integer"},)"
       R"("reuseAddress":{"default":false,"description":"Also share the port with programs that ask for )"
       R"x(SO_REUSEPORT only (SO_REUSEADDR is always set)","title":"Reuse Address","type":"boolean"}},)x"
       R"("required":["ip","port"],"type":"object"})"},
      {"time.interval", "Interval",
       R"({"additionalProperties":false,"properties":{"duration":{"description":"Interval duration in milliseconds",)"
       R"("title":"Duration","type":"integer"}},"required":["duration"],"type":"object"})"},
      {"time.timer", "Timer",
       R"({"additionalProperties":false,"properties":{"duration":{"description":"Interval duration in milliseconds",)"
       R"("title":"Duration","type":"integer"}},"required":["duration"],"type":"object"})"},
      {"psn.client", "PosiStageNet Client", "none"},
  };
  for (const auto& c : cases) {
    auto reg = module::FindModule(c.type);
    ASSERT_TRUE(reg) << c.type;
    EXPECT_EQ(reg->Title, c.title) << c.type;
    EXPECT_EQ(reg->Description, "") << c.type;
    EXPECT_EQ(Schema(c.type), c.schema) << c.type;
  }
}

TEST(New, ParameterErrors) {
  struct Case {
    const char* type;
    const char* params;
    const char* error;
    bool notFound;
  };
  const Case cases[] = {
      {"net.udp.server", "{}", "net.udp.server port error: not found", true},
      {"net.udp.server", R"({"port":"9000"})", "net.udp.server port error: not a number", false},
      {"net.udp.server", R"({"port":9000,"ip":5})", "net.udp.server ip error: not a string", false},
      {"net.udp.server", R"({"port":9000,"bufferSize":"big"})", "net.udp.server bufferSize error: not a number", false},
      {"net.udp.server", R"({"port":9000,"bufferSize":0})", "net.udp.server bufferSize must be between 1 and 65535", false},
      // Resolution errors come back unwrapped.
      {"net.udp.server", R"({"port":9000,"ip":"a:b"})", "address a:b:9000: too many colons in address", false},
      {"net.udp.client", "{}", "net.udp.client host error: not found", true},
      {"net.udp.client", R"({"host":1,"port":9000})", "net.udp.client host error: not a string", false},
      {"net.udp.client", R"({"host":"127.0.0.1"})", "net.udp.client port error: not found", true},
      {"net.udp.client", R"({"host":"a:b","port":9000})", "address a:b:9000: too many colons in address", false},
      {"net.udp.multicast", "{}", "net.udp.multicast ip error: not found", true},
      {"net.udp.multicast", R"({"ip":true,"port":9000})", "net.udp.multicast ip error: not a string", false},
      {"net.udp.multicast", R"({"ip":"239.1.2.3"})", "net.udp.multicast port error: not found", true},
      {"time.interval", "{}", "time.interval duration error: not found", true},
      {"time.interval", R"({"duration":"1s"})", "time.interval duration error: not a number", false},
      {"time.interval", R"({"duration":0})", "time.interval duration must be greater than 0", false},
      // Only the low 32 bits count.
      {"time.interval", R"({"duration":4294967296})", "time.interval duration must be greater than 0", false},
      {"time.timer", "{}", "time.timer duration error: not found", true},
      {"time.timer", R"({"duration":[1]})", "time.timer duration error: not a number", false},
  };
  for (const auto& c : cases) {
    auto m = NewModule(c.type, c.params);
    ASSERT_FALSE(m.ok()) << c.type << " " << c.params;
    EXPECT_EQ(m.error().Message(), c.error) << c.type << " " << c.params;
    EXPECT_EQ(m.error().Is(config::ErrNotFound()), c.notFound) << c.type << " " << c.params;
  }
}

TEST(New, AcceptedParameters) {
  const std::pair<const char*, const char*> cases[] = {
      {"net.udp.server", R"({"port":9000})"},
      {"net.udp.server", R"({"port":9000,"ip":"127.0.0.1","bufferSize":1})"},
      {"net.udp.client", R"({"host":"localhost","port":9000})"},
      {"net.udp.multicast", R"({"ip":"239.1.2.3","port":9000})"},
      {"time.interval", R"({"duration":1})"},
      {"time.interval", R"({"duration":-1})"},  // 4294967295 ms
      {"time.timer", R"({"duration":0})"},
      {"psn.client", ""},
  };
  for (const auto& [type, params] : cases) {
    auto m = NewModule(type, params, "id1");
    ASSERT_TRUE(m.ok()) << type << " " << params << ": " << m.error().Message();
    EXPECT_EQ((*m)->Id(), "id1");
    EXPECT_EQ((*m)->Type(), type);
  }
}

std::shared_ptr<Module> Must(const std::string& type, const std::string& params) {
  auto m = NewModule(type, params);
  EXPECT_TRUE(m.ok()) << type << ": " << (m.ok() ? "" : m.error().Message());
  return m.ok() ? *m : nullptr;
}

std::string ServerParams(uint16_t port, const std::string& extra = "") {
  return R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + extra + "}";
}

// Sends until the module answers (its socket may not be bound yet).
bool SendUntilReceived(const Peer& from, uint16_t port, const Bytes& data, RecordingRouter& router, size_t want) {
  return Eventually([&] {
    from.SendTo(port, data);
    return router.WaitForCount(want, milliseconds(50));
  });
}

TEST(UDPServer, EveryDatagramIsOneOwnedBytesPayload) {
  RecordingRouter router;
  const uint16_t port = FreePort();
  Running run(Must("net.udp.server", ServerParams(port)), &router);
  Peer peer;
  ASSERT_TRUE(SendUntilReceived(peer, port, B("first"), router, 1));
  const size_t primed = router.Count();
  peer.SendTo(port, B("SECOND"));
  peer.SendTo(port, Bytes{});
  ASSERT_TRUE(router.WaitForCount(primed + 2));
  auto in = router.Inputs();
  // The first payload kept by a route does not change with later datagrams.
  ASSERT_TRUE(in[0].payload.Is(Kind::Bytes));
  EXPECT_EQ(in[0].payload.AsBytes(), B("first"));
  EXPECT_EQ(in[primed].payload.AsBytes(), B("SECOND"));
  ASSERT_TRUE(in[primed + 1].payload.Is(Kind::Bytes));
  EXPECT_TRUE(in[primed + 1].payload.AsBytes().empty());
  EXPECT_EQ(in[0].source, "m");
  EXPECT_NE(in[0].payload.BytesPtr().get(), in[primed].payload.BytesPtr().get());
}

TEST(UDPServer, LongDatagramsAreCutToTheBufferAndLogged) {
  LogCapture logs;
  RecordingRouter router;
  const uint16_t port = FreePort();
  Running run(Must("net.udp.server", ServerParams(port, R"(,"bufferSize":4)")), &router);
  Peer peer;
  ASSERT_TRUE(SendUntilReceived(peer, port, B("abcdefgh"), router, 1));
  EXPECT_EQ(router.Inputs()[0].payload.AsBytes(), B("abcd"));
  EXPECT_TRUE(logs.WaitFor({"level=WARN", "datagram truncated to buffer size", "length=8", "bufferSize=4", "id=m"}));
  // The module keeps running.
  const size_t before = router.Count();
  peer.SendTo(port, B("xy"));
  ASSERT_TRUE(router.WaitForCount(before + 1));
  EXPECT_EQ(router.Inputs()[before].payload.AsBytes(), B("xy"));
}

bool ListensOnAllAddresses(uint16_t port) {
  std::ifstream f("/proc/thread-self/net/udp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "00000000:%04X", port);
  while (std::getline(f, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

TEST(UDPServer, OnlyPortGivenListensEverywhereWith2048ByteBuffer) {
  RecordingRouter router;
  const uint16_t port = FreePort();
  Running run(Must("net.udp.server", R"({"port":)" + std::to_string(port) + "}"), &router);
  Peer peer;
  ASSERT_TRUE(SendUntilReceived(peer, port, Bytes(2048, 'a'), router, 1));
  EXPECT_TRUE(ListensOnAllAddresses(port));
  const size_t before = router.Count();
  peer.SendTo(port, Bytes(2049, 'b'));
  ASSERT_TRUE(router.WaitForCount(before + 1));
  EXPECT_EQ(router.Inputs()[0].payload.AsBytes().size(), 2048u);
  EXPECT_EQ(router.Inputs()[before].payload.AsBytes(), Bytes(2048, 'b'));
}

TEST(UDPServer, PortAbove65535IsTakenModulo65536) {
  RecordingRouter router;
  const uint16_t port = FreePort();
  Running run(Must("net.udp.server", R"({"ip":"127.0.0.1","port":)" + std::to_string(65536 + port) + "}"), &router);
  Peer peer;
  EXPECT_TRUE(SendUntilReceived(peer, port, B("wrapped"), router, 1));
}

TEST(UDPServer, BindFailureEndsStart) {
  Peer taken;
  RecordingRouter router;
  Running run(Must("net.udp.server", ServerParams(taken.Port())), &router);
  auto result = run.Result();
  ASSERT_TRUE(result) << "Start did not return";
  ASSERT_TRUE(*result);
  EXPECT_EQ(result->Message(), "listen udp 127.0.0.1:" + std::to_string(taken.Port()) + ": bind: address already in use");
}

TEST(UDPServer, InputWithoutRouterIsLoggedAndDropped) {
  LogCapture logs;
  const uint16_t port = FreePort();
  Running run(Must("net.udp.server", ServerParams(port)), nullptr);
  Peer peer;
  EXPECT_TRUE(Eventually([&] {
    peer.SendTo(port, B("x"));
    return logs.WaitFor({"level=ERROR", "input received but no router is configured", "id=m"}, milliseconds(50));
  }));
}

TEST(UDPServer, OutputAlwaysFails) {
  auto m = Must("net.udp.server", ServerParams(9000));
  auto* out = dynamic_cast<OutputModule*>(m.get());
  ASSERT_NE(out, nullptr);
  for (const Value& v : {Value::OfBytes(B("x")), Value::OfString("x"), Value(), Value::OfList({Value::OfInt(1)})}) {
    Error err = out->Output(Context::Background(), v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "net.udp.server output is not implemented");
  }
}

TEST(UDPClient, OutputKindsAndEndpointStates) {
  Peer remote;
  auto m = Must("net.udp.client", R"({"host":"127.0.0.1","port":)" + std::to_string(remote.Port()) + "}");
  auto* out = dynamic_cast<OutputModule*>(m.get());
  ASSERT_NE(out, nullptr);
  const auto ctx = Context::Background();

  // The kind is checked before the endpoint.
  EXPECT_EQ(out->Output(ctx, Value::OfString("hi")).Message(), "net.udp.client is only able to output bytes");
  EXPECT_EQ(out->Output(ctx, Value::OfBytes(B("hi"))).Message(), "net.udp.client client is not setup");

  RecordingRouter router;
  auto run = std::make_unique<Running>(m, &router);
  ASSERT_TRUE(Eventually([&] { return !out->Output(ctx, Value::OfBytes(B("hello"))); }));
  EXPECT_EQ(remote.Receive(), B("hello"));

  struct Case {
    const char* name;
    Value payload;
    std::optional<Bytes> sent;  // nothing: refused
  };
  const Case cases[] = {
      {"small integers", Value::OfList({Value::OfInt(104), Value::OfUint8(105), Value::OfFloat64(33)}), B("hi!")},
      {"empty bytes", Value::OfBytes(Bytes{}), Bytes{}},
      {"int list", Value::OfIntList({1, 2, 255}), Bytes{1, 2, 255}},
      {"string", Value::OfString("hi"), std::nullopt},
      {"map", Value::OfMap(Map{}), std::nullopt},
      {"nil", Value(), std::nullopt},
      {"list with a text", Value::OfList({Value::OfInt(1), Value::OfString("a")}), std::nullopt},
  };
  for (const auto& c : cases) {
    Error err = out->Output(ctx, c.payload);
    if (!c.sent) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), "net.udp.client is only able to output bytes") << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(remote.Receive(), c.sent) << c.name;
  }

  // After Stop the connection is closed but still in place.
  ASSERT_TRUE(run->StopAndWait());
  run.reset();
  Error closed = out->Output(ctx, Value::OfBytes(B("late")));
  EXPECT_THAT(closed.Message(), MatchesRegex("write udp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" +
                                             std::to_string(remote.Port()) + ": use of closed network connection"));
}

TEST(UDPClient, SendErrorsComeBackUnchanged) {
  uint16_t port = 0;
  { port = Peer().Port(); }  // nobody listens there any more
  auto m = Must("net.udp.client", R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  auto* out = dynamic_cast<OutputModule*>(m.get());
  RecordingRouter router;
  Running run(m, &router);
  // The refusal of one datagram shows on a later send.
  Error err;
  ASSERT_TRUE(Eventually([&] {
    err = out->Output(Context::Background(), Value::OfBytes(B("x")));
    return err && err.Message().find("not setup") == std::string::npos;
  }));
  EXPECT_THAT(err.Message(), MatchesRegex("write udp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + std::to_string(port) +
                                          ": write: connection refused"));
}

TEST(UDPMulticast, OutputBeforeStartAndWrongKinds) {
  auto m = Must("net.udp.multicast", R"({"ip":"239.255.70.1","port":47000})");
  auto* out = dynamic_cast<OutputModule*>(m.get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Output(Context::Background(), Value::OfString("x")).Message(), "net.udp.multicast can only output bytes");
  EXPECT_EQ(out->Output(Context::Background(), Value::OfBytes(B("x"))).Message(),
            "net.udp.multicast connection is not setup");
}

TEST(UDPMulticast, JoinFailureEndsStart) {
  // Not a group address: the join is refused.
  auto m = Must("net.udp.multicast", R"({"ip":"127.0.0.1","port":)" + std::to_string(FreePort()) + "}");
  RecordingRouter router;
  Running run(m, &router);
  auto result = run.Result();
  ASSERT_TRUE(result) << "Start did not return";
  ASSERT_TRUE(*result);
  EXPECT_THAT(result->Message(), MatchesRegex("listen udp 127\\.0\\.0\\.1:[0-9]+: setsockopt: .+"));
}

// Every type: Start returns nil soon after Stop, and a Stop that comes
// before Start ends it at once without a single input. The multicast
// members only run inside a private network namespace.
std::vector<std::pair<std::string, std::string>> StoppableModules(bool withMulticast) {
  std::vector<std::pair<std::string, std::string>> m = {
      {"net.udp.server", ServerParams(FreePort())},
      {"net.udp.client", R"({"host":"127.0.0.1","port":9})"},
      {"time.interval", R"({"duration":1})"},
      {"time.timer", R"({"duration":0})"},
      {"time.timer", R"({"duration":100000})"},
  };
  if (withMulticast) {
    m.push_back({"net.udp.multicast", R"({"ip":"239.255.70.2","port":)" + std::to_string(FreePort()) + "}"});
    m.push_back({"psn.client", ""});
  }
  return m;
}

TEST(Stop, EndsStartOfEveryType) {
  IsolatedIfPossible([](bool isolated) {
    LogCapture logs;
    int n = 0;
    for (const auto& [type, params] : StoppableModules(isolated)) {
      const std::string id = "stop" + std::to_string(++n);
      auto m = NewModule(type, params, id);
      ASSERT_TRUE(m.ok()) << type;
      RecordingRouter router;
      Running run(*m, &router);
      ASSERT_TRUE(logs.WaitFor({"msg=running", "id=" + id + " "})) << type;
      auto result = run.StopAndWait();
      ASSERT_TRUE(result) << type << ": Start did not return after Stop";
      EXPECT_FALSE(*result) << type << ": " << result->Message();
    }
  });
}

TEST(Stop, BeforeStartLeavesNothingRunning) {
  IsolatedIfPossible([](bool isolated) {
    for (const auto& [type, params] : StoppableModules(isolated)) {
      auto m = Must(type, params);
      m->Stop();
      RecordingRouter router;
      std::promise<Error> done;
      auto result = done.get_future();
      std::thread t([&] { done.set_value(m->Start(Context::Background(), &router)); });
      ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << type;
      t.join();
      EXPECT_EQ(router.Count(), 0u) << type;
    }
  });
  // The server's port was released again.
  const uint16_t port = FreePort();
  auto m = Must("net.udp.server", ServerParams(port));
  m->Stop();
  RecordingRouter router;
  EXPECT_FALSE(m->Start(Context::Background(), &router));
  Peer again(port);
  EXPECT_TRUE(again.Bound());
}

TEST(Multicast, InputWithoutRouterIsLogged) {
  auto why = InPrivateNetwork([] {
    LogCapture logs;
    using namespace psnwire;
    auto mc = NewModule("net.udp.multicast", R"({"ip":"239.255.70.3","port":47311})", "mc");
    auto psnClient = NewModule("psn.client", "", "psn");
    ASSERT_TRUE(mc.ok() && psnClient.ok());
    Running a(*mc, nullptr);
    Running b(*psnClient, nullptr);
    GroupPeer group("239.255.70.3", 47311, false);
    GroupPeer psnGroup("236.10.10.10", 56565, false);
    EXPECT_TRUE(Eventually([&] {
      group.Send(B("x"));
      return logs.WaitFor({"level=ERROR", "input received but no router is configured", "id=mc"}, milliseconds(50));
    }));
    // Without a router even an undecodable packet ends in the same message.
    EXPECT_TRUE(Eventually([&] {
      psnGroup.Send(InfoPacket(1, {InfoTracker(1, "one")}));
      return logs.WaitFor({"level=ERROR", "msg=\"has no router\"", "id=psn"}, milliseconds(50));
    }));
  });
  if (why) GTEST_SKIP() << "multicast on loopback impossible here: " << *why;
}

TEST(Stop, ParentContextEndsModules) {
  const uint16_t port = FreePort();
  auto m = Must("net.udp.server", ServerParams(port));
  auto [ctx, cancel] = Context::Background().WithCancel();
  RecordingRouter router;
  std::promise<Error> done;
  auto result = done.get_future();
  std::thread t([&, ctx = ctx] { done.set_value(m->Start(ctx, &router)); });
  ASSERT_TRUE(Eventually([&] { return PortInUse(port); }));
  cancel();
  EXPECT_EQ(result.wait_for(kWait), std::future_status::ready);
  t.join();
}

}  // namespace
}  // namespace velmora
