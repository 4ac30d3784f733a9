// velmora as an Art-Net node beside a real one: OLA's olad (Debian ola)
// with its Art-Net plug-in, each in a network namespace of its own joined
// by a veth pair (velmora 10.77.0.1, OLA 10.77.0.2), so no Art-Net traffic
// reaches the host. OLA sends a universe only to nodes that answered its
// ArtPoll, unless it is told to always broadcast, which it is not here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "codecs/artnet/artnet.hpp"
#include "tests/integration/artnet/netns.hpp"

namespace velmora::artnettest {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using Clock = std::chrono::steady_clock;

const std::string kNodeIP = "10.77.0.1";
const std::string kOlaIP = "10.77.0.2";
constexpr uint16_t kArtNet = 6454;

// Every plug-in but Art-Net is off: the USB and serial ones would probe the
// host's devices.
const char* const kOtherPlugins[] = {"dummy",    "e131",     "espnet",  "ftdidmx",          "gpio",   "karate",
                                     "kinet",    "milinst",  "opendmx", "openpixelcontrol", "osc",    "pathport",
                                     "renard",   "sandnet",  "shownet", "spi",              "stageprofi",
                                     "uartdmx",  "usbdmx",   "usbserial"};

std::string OlaConfigDir() {
  std::string dir = testing::TempDir();
  for (const char* p : kOtherPlugins) testing::WriteFile(dir + "/ola-" + p + ".conf", "enabled = false\n");
  testing::WriteFile(dir + "/ola-artnet.conf",
                     "always_broadcast = false\nenabled = true\nip = " + kOlaIP +
                         "\nlong_name = OLA peer node\nnet = 0\noutput_ports = 4\nshort_name = OLA peer\n"
                         "subnet = 0\nuse_limited_broadcast = false\nuse_loopback = false\n");
  // olad refuses to run as root; it runs as nobody and writes its state here.
  ::chmod(dir.c_str(), 0777);
  for (const char* p : kOtherPlugins) ::chmod((dir + "/ola-" + p + ".conf").c_str(), 0666);
  ::chmod((dir + "/ola-artnet.conf").c_str(), 0666);
  return dir;
}

Bytes Dmx(uint8_t subUni, const Bytes& data) {
  const Bytes header = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0, 14, 0, 0, subUni, 0,
                        static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  Bytes b(header.size() + data.size());
  std::copy(header.begin(), header.end(), b.begin());
  std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return b;
}

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 37 + seed) & 0xff);
  return b;
}

std::string Csv(const Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out;
}

std::string Hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <typename Pred>
bool Within(std::chrono::milliseconds limit, Pred pred) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (pred()) return true;
  }
  return pred();
}

class OlaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"olad", "ola_patch", "ola_set_dmx", "ola_artnet", "ola_dev_info", "curl", "setpriv"}) {
      if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " not found (Debian packages ola, curl, util-linux)";
    }
    if (!node_.Ok()) GTEST_SKIP() << node_.Why();
    if (!ola_.Ok()) GTEST_SKIP() << ola_.Why();
    if (!node_.Link(ola_, kNodeIP, kOlaIP)) GTEST_SKIP() << node_.Why();
  }
  void TearDown() override {
    // Stopped by their process ids, before the namespaces go.
    if (olad_) {
      olad_->Signal(SIGTERM);
      olad_->Wait(10s);
    }
    if (velmora_) {
      velmora_->Signal(SIGINT);
      EXPECT_EQ(velmora_->Wait(), 0);
    }
  }

  std::string InOla(std::vector<std::string> argv) {
    std::string out;
    int status = RunCommand(ola_.Exec(std::move(argv)), &out);
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
  }

  // The values of a universe, as OLA's HTTP API gives them.
  Bytes OlaUniverse(int universe) {
    std::string body = InOla({FindProgram("curl"), "-s", "-m", "5",
                              "http://127.0.0.1:9090/get_dmx?u=" + std::to_string(universe)});
    std::smatch m;
    Bytes out;
    if (!std::regex_search(body, m, std::regex(R"re("dmx"\s*:\s*\[([0-9,\s]*)\])re"))) return out;
    const std::string list = m[1];
    static const std::regex number("[0-9]+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it) {
      out.push_back(static_cast<uint8_t>(std::stoi(it->str())));
    }
    return out;
  }

  NetNamespace node_{"node"};
  NetNamespace ola_{"ola"};
  std::unique_ptr<Child> olad_;
  std::unique_ptr<Child> velmora_;
};

TEST_F(OlaPeer, DiscoveredNodeGetsItsUniverseAndBothDirectionsAreByteExact) {
  // What velmora passes on to the test: ArtDmx that reached its unicast
  // address, and ArtPollReply of other nodes, each decoded and encoded again.
  NsSocket tap(node_, "127.0.0.1", 7000, {});
  NsSocket replies(node_, "127.0.0.1", 7003, {});
  // A third program on the node's Art-Net port: sees the broadcasts as sent.
  NsSocket wire(node_, "0.0.0.0", kArtNet, {.reuseAddress = true});
  ASSERT_TRUE(tap.Bound() && replies.Bound() && wire.Bound());

  const std::string config = testing::TempDir() + "/config.yaml";
  testing::WriteFile(config, R"(
modules:
  # Broadcasts (ArtPoll) arrive at the wildcard address, unicast to the
  # node's own address at the socket bound there.
  - {id: artnet, type: net.udp.server, params: {port: 6454, reuseAddress: true}}
  - {id: unicast, type: net.udp.server, params: {ip: 10.77.0.1, port: 6454, reuseAddress: true}}
  - {id: console, type: net.udp.server, params: {ip: 127.0.0.1, port: 7002}}
  - {id: lan, type: net.udp.client, params: {host: 10.77.0.255, port: 6454}}
  - {id: tap, type: net.udp.client, params: {host: 127.0.0.1, port: 7000}}
  - {id: replies, type: net.udp.client, params: {host: 127.0.0.1, port: 7003}}
routes:
  - input: artnet
    processors:
      - type: artnet.packet.decode
      - type: filter.expr
        params: {expression: "Payload.OpCode == 8192"}
      - type: artnet.pollreply.create
        params:
          ip: 10.77.0.1
          shortName: velmora
          longName: "velmora on {{.Source}}"
          universes: ["1"]
      - type: artnet.packet.encode
      - type: router.output
        params: {module: artnet}
  - input: artnet
    processors:
      - type: artnet.packet.decode
      - type: filter.expr
        params: {expression: "Payload.OpCode == 8448"}
      - type: artnet.packet.encode
      - type: router.output
        params: {module: replies}
  - input: unicast
    processors:
      - type: artnet.packet.decode
      - type: artnet.packet.encode
      - type: router.output
        params: {module: tap}
  - input: console
    processors:
      - type: artnet.packet.decode
      - type: artnet.packet.encode
      - type: router.output
        params: {module: lan}
)");
  velmora_ = std::make_unique<Child>(node_.Exec({testing::VelmoraPath(), "--config", config}));

  // An ArtPoll of our own is answered to its sender: velmora is up.
  NsSocket poller(node_, "127.0.0.1", 0, {});
  const Bytes poll = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0x02, 0};
  std::optional<Bytes> answer;
  ASSERT_TRUE(Within(10s, [&] {
    poller.SendTo("127.0.0.1", kArtNet, poll);
    answer = poller.Receive(100ms);
    return answer.has_value();
  })) << velmora_->Stderr();
  auto decoded = artnet::Decode(*answer);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const auto* reply = dynamic_cast<const artnet::ArtPollReply*>(decoded.value().get());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->IPAddress, (std::array<uint8_t, 4>{10, 77, 0, 1}));
  EXPECT_EQ(reply->LongName, "velmora on artnet");
  EXPECT_EQ(answer->size(), 239u);

  olad_ = std::make_unique<Child>(ola_.Exec({FindProgram("setpriv"), "--reuid=65534", "--regid=65534",
                                             "--clear-groups", FindProgram("olad"), "-c", OlaConfigDir(), "-l", "3",
                                             "--no-register-with-dns-sd"}));
  std::string devices;
  ASSERT_TRUE(Within(20s, [&] {
    devices = InOla({FindProgram("ola_dev_info")});
    return devices.find("ArtNet [" + kOlaIP + "]") != std::string::npos;
  })) << devices << olad_->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(devices, m, std::regex(R"(Device (\d+): ArtNet)"))) << devices;
  const std::string device = m[1];
  // OLA universe 1 goes out as port-address 1; port-address 2 comes in as
  // OLA universe 2. Patching an output makes OLA poll.
  EXPECT_EQ(InOla({FindProgram("ola_patch"), "-d", device, "-p", "0", "-u", "1"}), "");
  EXPECT_EQ(InOla({FindProgram("ola_patch"), "-d", device, "-p", "0", "-i", "-u", "2"}), "");

  // OLA lists velmora among the nodes of universe 1.
  std::string nodes;
  EXPECT_TRUE(Within(20s, [&] {
    nodes = InOla({FindProgram("ola_artnet"), "-d", device, "-u", "1"});
    return nodes.find(kNodeIP) != std::string::npos;
  })) << nodes;

  // OLA -> velmora, unicast to the node: a short frame and a full one.
  for (const Bytes& values : {Pattern(6, 1), Pattern(512, 2)}) {
    SCOPED_TRACE(values.size());
    EXPECT_EQ(InOla({FindProgram("ola_set_dmx"), "-u", "1", "-d", Csv(values)}), "");
    const Bytes want = Dmx(1, values);
    std::optional<Bytes> got;
    // OLA repeats the frame; the sequence byte (12) is OLA's own.
    EXPECT_TRUE(Within(10s, [&] {
      got = tap.Receive(200ms);
      if (got && got->size() == want.size() && got->size() > 12) (*got)[12] = 0;
      return got == want;
    })) << (got ? Hex(*got) : "nothing") << "\nwant " << Hex(want);
  }

  // velmora -> OLA, to the directed broadcast address: full and short frames.
  NsSocket console(node_, "127.0.0.1", 0, {});
  for (const Bytes& values : {Pattern(512, 3), Pattern(24, 4)}) {
    SCOPED_TRACE(values.size());
    Bytes seen;
    EXPECT_TRUE(Within(10s, [&] {
      console.SendTo("127.0.0.1", 7002, Dmx(2, values));
      seen = OlaUniverse(2);
      return seen == values;
    })) << Csv(seen);
  }
  // On the wire (a socket sharing the port): our broadcast as sent, and
  // OLA's own ArtPollReply.
  bool broadcastSeen = false;
  std::optional<Bytes> olaReply, passedOn;
  EXPECT_TRUE(Within(20s, [&] {
    auto w = wire.Receive(200ms);
    if (!w) return false;
    broadcastSeen = broadcastSeen || *w == Dmx(2, Pattern(24, 4));
    if (w->size() > 10 && (*w)[8] == 0x00 && (*w)[9] == 0x21) {
      auto d = artnet::Decode(*w);
      if (d.ok() && dynamic_cast<const artnet::ArtPollReply&>(*d.value()).ShortName == "OLA peer") olaReply = w;
    }
    return broadcastSeen && olaReply;
  })) << broadcastSeen;
  ASSERT_TRUE(olaReply.has_value());
  // Decoded and encoded again by velmora, OLA's reply is the same bytes.
  EXPECT_TRUE(Within(10s, [&] {
    passedOn = replies.Receive(200ms);
    return passedOn && *passedOn == *olaReply;
  })) << "OLA sent " << Hex(*olaReply) << "\nvelmora " << (passedOn ? Hex(*passedOn) : "nothing");
  auto olaDecoded = artnet::Decode(*olaReply);
  ASSERT_TRUE(olaDecoded.ok());
  const auto& ola = dynamic_cast<const artnet::ArtPollReply&>(*olaDecoded.value());
  EXPECT_EQ(ola.IPAddress, (std::array<uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(ola.Port, kArtNet);
  EXPECT_EQ(ola.LongName, "OLA peer node");
}

}  // namespace
}  // namespace velmora::artnettest
