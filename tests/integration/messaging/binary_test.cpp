// The velmora command with the messaging modules against real brokers:
// mosquitto with mosquitto_pub/mosquitto_sub, nats-server (also as a
// two-node cluster), and the embedded server.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/integration/natsd/peers.hpp"
#include "tests/support/udp.hpp"

namespace velmora::msgtest {
namespace {

using testing::Child;

using Velmora = testing::VelmoraChild;
using Udp = testing::UdpSocket;

bool haveBinary() { return std::filesystem::exists(testing::VelmoraPath()); }

// mosquitto_sub printing "topic payload retained qos" lines.
class MqttSub {
 public:
  MqttSub(uint16_t port, const std::string& topic)
      : child_({FindTool("mosquitto_sub"), "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-q", "1", "-F",
                "%t %p %r %q"}) {}
  bool Saw(const std::string& line, std::chrono::milliseconds limit = 15s) {
    return WaitUntil([&] { return child_.Stdout().find(line) != std::string::npos; }, limit);
  }
  std::string Out() { return child_.Stdout(); }

 private:
  Child child_;
};

int mqttPub(uint16_t port, const std::string& topic, const std::string& msg, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {FindTool("mosquitto_pub"), "-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-t", topic, "-m", msg};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child c(argv);
  return c.Wait(10s);
}

class Mqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveBinary()) GTEST_SKIP() << "velmora is not built";
    if (!MosquittoProcess::Available() || FindTool("mosquitto_pub").empty())
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
  }
};

TEST_F(Mqtt, ReceivedMessageIsSentOnUnchangedToAnotherBroker) {
  MosquittoProcess a, b;
  ASSERT_TRUE(a.Ready() && b.Ready());
  // Retained before anyone listens: the subscription then receives it
  // flagged as retained.
  ASSERT_EQ(mqttPub(a.Port(), "cue/7", "go", {"-q", "1", "-r"}), 0);
  const std::string yaml =
      "modules:\n"
      "  - id: in\n    type: mqtt.client\n    params: {broker: \"" + a.URL() + "\", topic: \"cue/#\", clientId: in-" +
      std::to_string(::getpid()) + "}\n"
      "  - id: out\n    type: mqtt.client\n    params: {broker: \"" + b.URL() + "\", topic: unused, clientId: out-" +
      std::to_string(::getpid()) + "}\n"
      "routes:\n"
      "  - input: in\n    processors:\n      - type: router.output\n        params: {module: out}\n"
      "  - input: in\n    processors:\n      - type: string.create\n        params: {template: \"{{.Payload.Topic}}\"}\n"
      "      - type: router.output\n        params: {module: out}\n";
  auto seenAtB = [&] {
    Child sub({FindTool("mosquitto_sub"), "-h", "127.0.0.1", "-p", std::to_string(b.Port()), "-t", "cue/#", "-q", "1",
               "-F", "%t %p %r %q", "-C", "1", "-W", "1"});
    sub.Wait(3s);
    return sub.Stdout().find("cue/7 go 1 1") != std::string::npos;
  };
  // Published at B with its own topic, QoS 1 and the retained flag. The
  // retained message arrives as the subscription is made, which may be
  // before the other client has connected: that start fails the output
  // ("not connected") and is made again.
  std::unique_ptr<Velmora> started;
  for (int attempt = 0; attempt < 5; attempt++) {
    started = std::make_unique<Velmora>(yaml);
    if (WaitUntil(seenAtB, 10s)) break;
    if (started->Count("mqtt.client is not connected") == 0) break;
    started.reset();
  }
  ASSERT_TRUE(started);
  Velmora& v = *started;
  EXPECT_TRUE(WaitUntil(seenAtB, 10s)) << v.child().Stderr();
  // A live message keeps its topic and payload.
  MqttSub live(b.Port(), "cue/#");
  EXPECT_TRUE(WaitUntil([&] {
    mqttPub(a.Port(), "cue/8", "now", {"-q", "1"});
    return live.Saw("cue/8 now 0 1", 500ms);
  }, 20s)) << live.Out();
  EXPECT_TRUE(v.WaitForLog("mqtt.client is only able to output a MQTTMessage"));
  // A QoS 1 publish from a route of a received message is acknowledged,
  // not left waiting on the library's thread.
  EXPECT_EQ(v.Count("publish timed out"), 0u) << v.Log();
  EXPECT_EQ(v.Stop(), 0);
}

TEST_F(Mqtt, BrokerRestartReconnectsAndResubscribes) {
  MosquittoProcess broker;
  ASSERT_TRUE(broker.Ready());
  Velmora v("modules:\n"
            "  - id: tick\n    type: time.interval\n    params: {duration: 50}\n"
            "  - id: mq\n    type: mqtt.client\n    params: {broker: \"" + broker.URL() + "\", topic: \"cmd/#\", clientId: mq-" +
            std::to_string(::getpid()) + "}\n"
            "routes:\n"
            "  - input: tick\n    processors:\n"
            "      - type: mqtt.message.create\n        params: {topic: tick, qos: 0, retained: false, payload: t}\n"
            "      - type: router.output\n        params: {module: mq}\n"
            "  - input: mq\n    processors:\n"
            "      - type: mqtt.message.create\n        params: {topic: ack, qos: 1, retained: false, payload: a}\n"
            "      - type: router.output\n        params: {module: mq}\n");
  {
    MqttSub ticks(broker.Port(), "tick");
    ASSERT_TRUE(ticks.Saw("tick t 0 0")) << v.child().Stderr();
  }
  broker.Kill();
  EXPECT_TRUE(v.WaitForLog("mqtt.client is not connected")) << v.child().Stderr();
  broker.Start();
  ASSERT_TRUE(broker.Ready());
  MqttSub ticks(broker.Port(), "tick");
  EXPECT_TRUE(ticks.Saw("tick t 0 0", 30s)) << "no reconnection\n" << v.child().Stderr();
  MqttSub acks(broker.Port(), "ack");
  EXPECT_TRUE(WaitUntil([&] {
    mqttPub(broker.Port(), "cmd/go", "x");
    return acks.Saw("ack a 0 1", 500ms);
  }, 20s)) << "no subscription after the reconnection";
  EXPECT_EQ(v.Stop(), 0);
}

class Nats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveBinary()) GTEST_SKIP() << "velmora is not built";
    if (!NatsServerProcess::Available()) GTEST_SKIP() << "nats-server is not installed";
  }
};

// A route that answers "in.X" messages on "out.in.X" with the same data.
std::string echoConfig(const std::string& moduleYaml, const std::string& clientURL) {
  return "modules:\n" + moduleYaml + "  - id: bus\n    type: nats.client\n    params: {url: \"" + clientURL +
         "\", subject: \"in.>\"}\n"
         "routes:\n  - input: bus\n    processors:\n"
         "      - type: nats.message.create\n        params: {subject: \"out.{{.Payload.Subject}}\", payload: "
         "\"{{printf \\\"%s\\\" .Payload.Data}}\"}\n"
         "      - type: router.output\n        params: {module: bus}\n";
}

bool echoes(uint16_t port, const std::string& subject, std::chrono::milliseconds limit = 20s) {
  return WaitUntil([&] {
    Conn c(port);
    if (!c.Ok() || !c.LineStartingWith("INFO")) return false;
    c.Send("CONNECT {\"verbose\":false}\r\nSUB out.> 1\r\nPUB " + subject + " 3\r\ncue\r\nPING\r\n");
    auto msg = c.LineStartingWith("MSG out.", 1s);
    return msg && *msg == "MSG out." + subject + " 1 3" && c.Line() == "cue";
  }, limit);
}

TEST_F(Nats, ClientStartedBeforeItsServerReceivesOnceItIsUp) {
  const uint16_t port = FreePort();
  Velmora v(echoConfig("", "nats://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(v.WaitForLog("msg=running component=module id=bus type=nats.client"));
  NatsServerProcess server({}, port);
  ASSERT_TRUE(server.Ready());
  EXPECT_TRUE(echoes(port, "in.a")) << v.child().Stderr();
  EXPECT_FALSE(v.child().Stderr().find("error encountered running module") != std::string::npos);
  EXPECT_EQ(v.Stop(), 0);
}

TEST_F(Nats, EmbeddedServerCarriesTheClientsOfTheSameProcess) {
  const uint16_t port = FreePort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  Velmora v(echoConfig("  - id: broker\n    type: nats.server\n    params: {ip: 127.0.0.1, port: " +
                           std::to_string(port) + "}\n",
                       url));
  EXPECT_TRUE(v.WaitForLog("msg=\"NATS server started\" component=module id=broker type=nats.server client_url=" + url))
      << v.child().Stderr();
  EXPECT_TRUE(echoes(port, "in.cue.1")) << v.child().Stderr();
  EXPECT_EQ(v.Stop(), 0);
  EXPECT_FALSE(Accepts(port)) << "the server was not shut down";
}

TEST_F(Nats, EmbeddedServerThatCannotListenFailsToStart) {
  NatsServerProcess occupant;
  ASSERT_TRUE(occupant.Ready());
  Velmora v("modules:\n  - id: broker\n    type: nats.server\n    params: {ip: 127.0.0.1, port: " +
            std::to_string(occupant.Port()) + "}\nroutes: []\n");
  EXPECT_TRUE(v.WaitForLog("error=\"nats.server failed to start\"")) << v.child().Stderr();
  EXPECT_EQ(v.child().Stderr().find("NATS server started"), std::string::npos);
  EXPECT_EQ(v.Stop(), 0);
}

// Two show machines federated through a two-node nats-server cluster: a
// datagram into the first instance comes out of the second, also after
// the node the second is connected to restarts.
TEST_F(Nats, ScaleOutThroughAClusterSurvivesANodeRestart) {
  const uint16_t clientA = FreePort(), clientB = FreePort(), routeA = FreePort(), routeB = FreePort();
  auto node = [&](uint16_t client, uint16_t route, uint16_t peer, const char* name) {
    return std::make_unique<NatsServerProcess>(
        std::vector<std::string>{"-n", name, "--cluster_name", "show", "--cluster",
                                 "nats://127.0.0.1:" + std::to_string(route), "--routes",
                                 "nats://127.0.0.1:" + std::to_string(peer)},
        client);
  };
  // Each instance names its own node first and the other as the fallback.
  auto urls = [](uint16_t own, uint16_t other) {
    return "nats://127.0.0.1:" + std::to_string(own) + ",nats://127.0.0.1:" + std::to_string(other);
  };
  // Whether the two nodes route to each other (again).
  auto clustered = [&] {
    Conn sub(clientB), pub(clientA);
    if (!sub.LineStartingWith("INFO") || !pub.LineStartingWith("INFO")) return false;
    sub.Send("CONNECT {\"verbose\":false}\r\nSUB probe 1\r\nPING\r\n");
    pub.Send("CONNECT {\"verbose\":false}\r\n");
    if (!sub.LineStartingWith("PONG")) return false;
    // The interest reaches the other node a moment later.
    return WaitUntil([&] {
      pub.Send("PUB probe 1\r\nx\r\n");
      return sub.LineStartingWith("MSG probe", 100ms).has_value();
    }, 20s);
  };
  auto a = node(clientA, routeA, routeB, "a");
  auto b = node(clientB, routeB, routeA, "b");
  ASSERT_TRUE(a->Ready() && b->Ready());
  ASSERT_TRUE(clustered());

  Udp sink, source;
  const uint16_t udpIn = FreePort();
  Velmora first("modules:\n"
                "  - id: udp\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " + std::to_string(udpIn) + "}\n"
                "  - id: nats\n    type: nats.client\n    params: {url: \"" + urls(clientA, clientB) +
                "\", subject: first.unused}\n"
                "routes:\n  - input: udp\n    processors:\n"
                "      - type: nats.message.create\n        params: {subject: show.cue, payload: "
                "\"{{printf \\\"%s\\\" .Payload}}\"}\n"
                "      - type: router.output\n        params: {module: nats}\n");
  Velmora second("modules:\n"
                 "  - id: nats\n    type: nats.client\n    params: {url: \"" + urls(clientB, clientA) +
                 "\", subject: show.cue}\n"
                 "  - id: udp\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: " +
                 std::to_string(sink.Port()) + "}\n"
                 "routes:\n  - input: nats\n    processors:\n"
                 "      - type: struct.field.get\n        params: {name: Data}\n"
                 "      - type: router.output\n        params: {module: udp}\n");
  auto flows = [&](const std::string& text) {
    return WaitUntil([&] {
      source.SendTo(udpIn, text);
      for (auto got = sink.Receive(100ms); got; got = sink.Receive(10ms)) {
        if (*got == text) return true;
      }
      return false;
    }, 30s);
  };
  ASSERT_TRUE(flows("cue 1")) << first.child().Stderr() << second.child().Stderr();

  b.reset();  // the second instance's node goes away; nats.c moves to the other
  EXPECT_TRUE(flows("cue 2")) << second.child().Stderr();
  b = node(clientB, routeB, routeA, "b");
  ASSERT_TRUE(b->Ready());
  ASSERT_TRUE(clustered());
  a.reset();  // and now the first instance's node
  EXPECT_TRUE(flows("cue 3")) << first.child().Stderr();
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(second.Stop(), 0);
}

}  // namespace
}  // namespace velmora::msgtest
