// What artnet.packet.encode writes, as Wireshark's Art-Net dissector reads
// it: datagrams to port 6454 on the loopback, captured by tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/processor/artnet/artnet-records.hpp"
#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"
#include "tests/unit/processors/harness.hpp"
#include "tests/unit/protocol_processors/support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace prototest;
using Clock = std::chrono::steady_clock;
using testing::FindTool;
using testing::UdpSocket;
using Process = testing::LineChild;

constexpr uint16_t kArtNetPort = 6454;

const std::vector<std::string> kFields = {
    "artnet.header.id",       "artnet.header.opcode",      "artnet.header.protver", "artnet.output.sequence",
    "artnet.output.physical", "artnet.output.universe",    "artnet.output.length",  "dmx_chan.data_filter",
    "artnet.poll.talktome",   "artnet.poll.diag_priority", "artnet.excess_bytes",   "_ws.expert.severity",
    "_ws.malformed",
};

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Bytes Encoded(std::shared_ptr<const artnet::ArtNetPacket> packet) {
  auto out = testing::RunType("artnet.packet.encode", "", processor::ArtNetPacketValue(std::move(packet)));
  EXPECT_FALSE(out.error) << out.error.Message();
  return out.error ? Bytes{} : out.payload.AsBytes();
}

std::shared_ptr<artnet::ArtPoll> Poll(uint8_t flags, uint8_t priority) {
  auto p = std::make_shared<artnet::ArtPoll>();
  p->ID = artnet::kArtNetID;
  p->OpCode = artnet::kOpPoll;
  p->ProtVerLo = 14;
  p->Flags = flags;
  p->DiagPriority = priority;
  return p;
}

std::shared_ptr<artnet::ArtDmx> Dmx(uint8_t sequence, uint8_t net, uint8_t subUni, size_t channels) {
  auto p = std::make_shared<artnet::ArtDmx>();
  p->ID = artnet::kArtNetID;
  p->OpCode = artnet::kOpDmx;
  p->ProtVerLo = 14;
  p->Sequence = sequence;
  p->Physical = 1;
  p->Net = net;
  p->SubUni = subUni;
  p->Data.resize(channels);
  for (size_t i = 0; i < channels; ++i) p->Data[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

std::string HexLower(const Bytes& b, const char* sep) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += sep;
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

TEST(ArtNetPeer, TsharkDissectsWhatWeEncode) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback needs root";
  const std::string tshark = FindTool("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark not found (Debian package tshark)";
  UdpSocket sender;
  ASSERT_NE(sender.Port(), 0);
  std::vector<std::string> argv = {
      "timeout",
      "90",
      tshark,
      "-l",
      "-n",
      "-i",
      "lo",
      "-f",
      "udp dst port " + std::to_string(kArtNetPort) + " and udp src port " + std::to_string(sender.Port()),
      "-T",
      "fields",
      "-E",
      "separator=|"};
  for (const auto& f : kFields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  Process shark(argv);
  ASSERT_TRUE(shark.started());
  if (!shark.WaitForLine(
          Process::kErr, [](const std::string& l) { return l.find("Capturing on") != std::string::npos; },
          Clock::now() + 30s)) {
    GTEST_SKIP() << "tshark cannot capture on the loopback here:\n" << Joined(shark.Lines(Process::kErr));
  }
  // A probe that no case uses (priority DpCritical), sent until it shows.
  const Bytes probe = Encoded(Poll(0, 0xE0));
  auto isProbe = [](const std::string& l) { return SplitFields(l).size() > 9 && SplitFields(l)[9] == "224"; };
  bool seen = false;
  for (auto deadline = Clock::now() + 20s; !seen && Clock::now() < deadline;) {
    sender.SendTo(kArtNetPort, probe);
    seen = shark.WaitForLine(Process::kOut, isProbe, Clock::now() + 200ms).has_value();
  }
  ASSERT_TRUE(seen) << "tshark never showed the probe; stderr:\n" << Joined(shark.Lines(Process::kErr));

  auto full = Dmx(7, 1, 0x12, 512);
  auto timeCode = std::make_shared<artnet::ArtTimeCode>();
  timeCode->ID = artnet::kArtNetID;
  timeCode->OpCode = artnet::kOpTimeCode;
  timeCode->ProtVerLo = 14;
  timeCode->Frames = 24;
  timeCode->Seconds = 59;
  timeCode->Minutes = 59;
  timeCode->Hours = 23;
  timeCode->Type = 3;
  const struct {
    Bytes datagram;
    std::vector<std::string> fields;  // in the order of kFields
  } cases[] = {
      {Encoded(full),
       {"Art-Net", "0x5000", "14", "7", "1", "274", "512", HexLower(full->Data, ""), "", "", "", "", ""}},
      {Encoded(Dmx(255, 0, 0, 2)), {"Art-Net", "0x5000", "14", "255", "1", "0", "2", "030a", "", "", "", "", ""}},
      {Encoded(Poll(0x06, 0x10)), {"Art-Net", "0x2000", "14", "", "", "", "", "", "0x06", "16", "", "", ""}},
      // This dissector has no fields for ArtTimeCode; its body shows whole.
      {Encoded(timeCode), {"Art-Net", "0x9700", "14", "", "", "", "", "", "", "", "0000183b3b1703", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToHex(c.datagram).substr(0, 60));
    ASSERT_TRUE(sender.SendTo(kArtNetPort, c.datagram));
    auto line = shark.WaitForLine(
        Process::kOut, [&](const std::string& l) { return !isProbe(l); }, Clock::now() + 20s);
    ASSERT_TRUE(line.has_value()) << "tshark showed nothing; stderr:\n" << Joined(shark.Lines(Process::kErr));
    EXPECT_EQ(SplitFields(*line), c.fields) << *line;
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// What artnet.pollreply.create makes, as Wireshark's dissector reads it.
TEST(ArtNetPeer, TsharkDissectsOurPollReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback needs root";
  const std::string tshark = FindTool("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark not found (Debian package tshark)";
  const std::vector<std::string> fields = {
      "artnet.header.opcode",          "artnet.poll_reply.ip_address", "artnet.poll_reply.port_nr",
      "artnet.poll_reply.versinfo",    "artnet.poll_reply.netswitch",  "artnet.poll_reply.subswitch",
      "artnet.poll_reply.oem",         "artnet.poll_reply.esta_man",   "artnet.poll_reply.short_name",
      "artnet.poll_reply.long_name",   "artnet.poll_reply.node_report", "artnet.poll_reply.num_ports",
      "artnet.poll_reply.port_types_1", "artnet.poll_reply.port_types_2", "artnet.poll_reply.swout_1",
      "artnet.poll_reply.swout_2",     "artnet.poll_reply.style",      "artnet.poll_reply.mac",
      "artnet.poll_reply.bind_ip_address", "artnet.poll_reply.bind_index", "artnet.poll_reply.status2",
      "_ws.malformed"};
  UdpSocket sender;
  ASSERT_NE(sender.Port(), 0);
  std::vector<std::string> argv = {"timeout", "90",  tshark,   "-l", "-n",    "-i", "lo", "-f",
                                   "udp dst port 6454 and udp src port " + std::to_string(sender.Port()),
                                   "-T",      "fields", "-E", "separator=|"};
  for (const auto& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  Process shark(argv);
  ASSERT_TRUE(shark.started());
  if (!shark.WaitForLine(
          Process::kErr, [](const std::string& l) { return l.find("Capturing on") != std::string::npos; },
          Clock::now() + 30s)) {
    GTEST_SKIP() << "tshark cannot capture on the loopback here";
  }
  auto make = [](const std::string& params) {
    auto reply = testing::RunType("artnet.pollreply.create", params, Value());
    EXPECT_FALSE(reply.error) << reply.error.Message();
    auto bytes = testing::RunType("artnet.packet.encode", "", reply.payload);
    return bytes.error ? Bytes{} : bytes.payload.AsBytes();
  };
  const Bytes probe = make(R"({"ip":"127.0.0.1","shortName":"probe"})");
  auto isProbe = [](const std::string& l) { return l.find("|probe|") != std::string::npos; };
  bool seen = false;
  for (auto deadline = Clock::now() + 20s; !seen && Clock::now() < deadline;) {
    sender.SendTo(6454, probe);
    seen = shark.WaitForLine(Process::kOut, isProbe, Clock::now() + 200ms).has_value();
  }
  ASSERT_TRUE(seen) << "tshark never showed the probe";

  // Port-addresses 0x7f3e and 0x7f3f: net 127, sub-net 3, universes 14, 15.
  ASSERT_TRUE(sender.SendTo(
      6454, make(R"({"ip":"10.77.0.1","shortName":"velmora","longName":"velmora long name",)"
                 R"("nodeReport":"#0001 [0042] ok","universes":["32574","32575"],"mac":"02:00:5e:10:ab:cd",)"
                 R"("oem":4660,"estaMan":32752,"version":258,"style":1})")));
  auto line = shark.WaitForLine(
      Process::kOut, [&](const std::string& l) { return !isProbe(l); }, Clock::now() + 20s);
  ASSERT_TRUE(line.has_value());
  std::vector<std::string> got;
  for (size_t start = 0;;) {
    size_t bar = line->find('|', start);
    got.push_back(line->substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  const std::vector<std::string> want = {
      "0x2100", "10.77.0.1", "6454", "0x0102", "0x7f", "0x03", "0x1234", "0x7ff0", "velmora", "velmora long name",
      "#0001 [0042] ok", "2", "0x80", "0x80", "0x3e", "0x3f", "0x01", "02:00:5e:10:ab:cd", "10.77.0.1", "0x01",
      "0x08", ""};
  EXPECT_EQ(got, want) << *line;
}

}  // namespace
}  // namespace velmora
