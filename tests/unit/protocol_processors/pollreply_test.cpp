// artnet.pollreply.create: parameters, rendering, the reply's fields and
// its record as templates, the text form and JSON read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/processor/artnet/artnet-records.hpp"
#include "tests/unit/processors/harness.hpp"
#include "tests/unit/protocol_processors/support.hpp"

namespace velmora {
namespace {

using namespace prototest;
using testing::Build;
using testing::RunType;

// Casts the payload's packet to ArtPollReply. On another type or no packet it records a non-fatal
// failure and returns a static, value-initialized reply, so the callers' field checks go on
// instead of dereferencing null. Otherwise the reference leads into what the payload holds, so
// callers keep the outcome in a local while they read it.
const artnet::ArtPollReply& Reply(const Value& v) {
  static const artnet::ArtPollReply none;
  auto* r = dynamic_cast<const artnet::ArtPollReply*>(processor::AsArtNetPacket(v));
  EXPECT_NE(r, nullptr) << v.TypeName();
  return r ? *r : none;
}

// Gives just an address and one universe, so the other values checked here are the defaults a
// later change must keep.
TEST(ArtPollReplyCreate, DefaultsMakeAnAnswerControllersTake) {
  auto out = RunType("artnet.pollreply.create", R"({"ip":"10.77.0.1","universes":["1"]})", Value());
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.payload.TypeName(), "*artnet.ArtPollReply");
  const auto& r = Reply(out.payload);
  EXPECT_EQ(r.ID, artnet::kArtNetID);
  EXPECT_EQ(r.OpCode, 0x2100);
  EXPECT_EQ(r.IPAddress, (std::array<uint8_t, 4>{10, 77, 0, 1}));
  EXPECT_EQ(r.BindIp, r.IPAddress);
  EXPECT_EQ(r.BindIndex, 1);
  EXPECT_EQ(r.Port, 6454);
  EXPECT_EQ(r.ShortName, "velmora");
  EXPECT_EQ(r.LongName, "velmora");
  EXPECT_EQ(r.NodeReport, "#0001 [0000] ready");
  // The default OEM code is 0x00FF, held as a high and a low byte.
  EXPECT_EQ(r.OemHi, 0x00);
  EXPECT_EQ(r.OemLo, 0xFF);
  EXPECT_EQ(r.Status2, 0x08);
  // One universe makes one port: the count is 1, the first port type is 0x80 and the three unused
  // slots stay zero.
  EXPECT_EQ(r.NumPortsLo, 1);
  EXPECT_EQ(r.PortTypes, (std::array<uint8_t, 4>{0x80, 0, 0, 0}));
  EXPECT_EQ(r.SwOut, (std::array<uint8_t, 4>{1, 0, 0, 0}));

  auto bytes = RunType("artnet.packet.encode", "", out.payload);
  ASSERT_FALSE(bytes.error);
  // The encoder writes the whole reply, whatever the number of ports in use.
  EXPECT_EQ(bytes.payload.AsBytes().size(), 239u);
}

// Templates are rendered from the incoming message, while plain numbers such as oem and port come
// straight from the parameters. The escaped quotes inside the raw strings are JSON escapes, so the
// template parser sees ordinary quoted arguments to printf.
TEST(ArtPollReplyCreate, TemplatesReadTheEnvelope) {
  // Port-addresses 0x123 and 0x12f: net 1, sub-net 2, universes 3 and 15.
  const std::string params = R"({"ip":"{{.Payload}}","shortName":"{{.Source}} node","longName":"from {{.Source}}",)"
                             R"("nodeReport":"#0001 [{{printf \"%04d\" 7}}] ok","universes":["291","{{printf \"%d\" 303}}"],)"
                             R"("mac":"02:00:5e:10:AB:cd","oem":4660,"estaMan":32752,"version":258,"style":1,)"
                             R"("status1":224,"status2":14,"port":6455})";
  auto p = Build("artnet.pollreply.create", params);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto out = testing::Run(**p, S("192.168.1.20"));
  ASSERT_FALSE(out.error) << out.error.Message();
  const auto& r = Reply(out.payload);
  EXPECT_EQ(r.IPAddress, (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(r.ShortName, "src node");
  EXPECT_EQ(r.LongName, "from src");
  EXPECT_EQ(r.NodeReport, "#0001 [0007] ok");
  // 291 is 0x123 and 303 is 0x12F. Bits 8 and up give net 1 and bits 4 to 7 give sub-net 2, which
  // both addresses must share.
  EXPECT_EQ(r.NetSwitch, 1);
  EXPECT_EQ(r.SubSwitch, 2);
  EXPECT_EQ(r.NumPortsLo, 2);
  EXPECT_EQ(r.PortTypes, (std::array<uint8_t, 4>{0x80, 0x80, 0, 0}));
  // Each entry keeps the low byte of its port-address, sub-net nibble included: 0x123 gives 0x23,
  // not 3.
  EXPECT_EQ(r.SwOut, (std::array<uint8_t, 4>{0x23, 0x2f, 0, 0}));
  EXPECT_EQ(r.MAC, (std::array<uint8_t, 6>{0x02, 0x00, 0x5e, 0x10, 0xab, 0xcd}));
  // The 16-bit parameters are split high byte first: 4660 is 0x1234, 32752 is 0x7FF0 and 258 is
  // 0x0102.
  EXPECT_EQ(r.OemHi, 0x12);
  EXPECT_EQ(r.OemLo, 0x34);
  EXPECT_EQ(r.EstaManHi, 0x7F);
  EXPECT_EQ(r.EstaManLo, 0xF0);
  EXPECT_EQ(r.VersInfoH, 1);
  EXPECT_EQ(r.VersInfoL, 2);
  EXPECT_EQ(r.Style, 1);
  EXPECT_EQ(r.Status1, 224);
  EXPECT_EQ(r.Status2, 14);
  EXPECT_EQ(r.Port, 6455);
}

// These parameters are refused while the processor is built, before a payload exists. Template
// syntax is checked here too, and the error names the parameter, with the index for a list
// element, as in universes[1].
TEST(ArtPollReplyCreate, ConstructorErrors) {
  const struct {
    std::string params, want;  // want: error text, or its prefix when it ends in "..."
  } cases[] = {
      {"{}", "artnet.pollreply.create ip error: not found"},
      {R"({"ip":7})", "artnet.pollreply.create ip error: not a string"},
      {R"({"ip":"{{"})", "template: ip:1: ..."},
      {R"({"ip":"1.2.3.4","shortName":"{{.X"})", "template: shortName:1: ..."},
      {R"({"ip":"1.2.3.4","universes":"1"})", "artnet.pollreply.create universes error: not a slice"},
      {R"({"ip":"1.2.3.4","universes":["1","2","3","4","5"]})",
       "artnet.pollreply.create universes must list at most 4 port-addresses"},
      {R"({"ip":"1.2.3.4","universes":["1","{{"]})", "template: universes[1]:1: ..."},
      {R"({"ip":"1.2.3.4","mac":"02:00:5e:10:ab"})",
       R"(artnet.pollreply.create mac must be six hexadecimal bytes separated by colons, not "02:00:5e:10:ab")"},
      {R"({"ip":"1.2.3.4","mac":"02:00:5e:10:ab:cd:ef"})",
       R"(artnet.pollreply.create mac must be six hexadecimal bytes separated by colons, not "02:00:5e:10:ab:cd:ef")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto p = Build("artnet.pollreply.create", c.params);
    ASSERT_FALSE(p.ok());
    // Drops the three dots and compares the start alone, which leaves the template parser's own
    // wording free to differ.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(p.error().Message().starts_with(c.want.substr(0, c.want.size() - 3))) << p.error().Message();
    } else {
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }
}

// These parameters have valid template syntax and fail once rendered. 32768 still parses as a
// 16-bit number and is then refused by the 32767 limit, while 70000 already fails in the parser. 1
// and 16 differ in sub-net, 256 and 0 in net; the error names the later one.
TEST(ArtPollReplyCreate, RenderingErrorsFailTheStep) {
  const struct {
    std::string ip;
    std::vector<std::string> universes;
    std::string want;
  } cases[] = {
      {"10.0.0", {}, R"(artnet.pollreply.create ip must be an IPv4 address, not "10.0.0")"},
      {"::1", {}, R"(artnet.pollreply.create ip must be an IPv4 address, not "::1")"},
      {"{{.Payload}}x", {}, R"(artnet.pollreply.create ip must be an IPv4 address, not "payloadx")"},
      {"1.2.3.4", {"x"}, R"(artnet.pollreply.create universes error: strconv.ParseUint: parsing "x": invalid syntax)"},
      {"1.2.3.4", {"-1"}, R"(artnet.pollreply.create universes error: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"1.2.3.4", {"32768"}, "artnet.pollreply.create universes error: port-address 32768 is above 32767"},
      {"1.2.3.4", {"70000"},
       R"(artnet.pollreply.create universes error: strconv.ParseUint: parsing "70000": value out of range)"},
      // Net and sub-net belong to the whole reply.
      {"1.2.3.4", {"1", "16"}, "artnet.pollreply.create universes must share net and sub-net, 16 does not"},
      {"1.2.3.4", {"256", "0"}, "artnet.pollreply.create universes must share net and sub-net, 0 does not"},
  };
  for (const auto& c : cases) {
    std::string list;
    // Joins the universes as quoted JSON strings with a comma before all but the first. Nothing is
    // escaped, so a case must not contain quotes or backslashes.
    for (const auto& u : c.universes) list += (list.empty() ? "\"" : ",\"") + u + "\"";
    const std::string params = R"({"ip":")" + c.ip + R"(","universes":[)" + list + "]}";
    SCOPED_TRACE(params);
    auto out = RunType("artnet.pollreply.create", params, S("payload"));
    EXPECT_EQ(out.error.Message(), c.want);
    EXPECT_TRUE(out.end);
    // The failed step hands back the payload it was given, not a half-built reply.
    EXPECT_EQ(out.payload.AsString(), "payload");
  }
}

TEST(ArtPollReplyCreate, RecordReadsAsTheOtherPackets) {
  auto out = RunType("artnet.pollreply.create",
                     R"({"ip":"10.0.0.2","shortName":"n","longName":"l","nodeReport":"r","universes":["3"]})", Value());
  ASSERT_FALSE(out.error) << out.error.Message();
  // JSON of the record: field names in order.
  EXPECT_TRUE(JSON(out.payload).starts_with(R"({"ID":[65,114,116,45,78,101,116,0],"OpCode":8448,"IPAddress":[10,0,0,2],)"))
      << JSON(out.payload);
  const std::string plus = fmt::FormatValue(out.payload, true);
  EXPECT_TRUE(plus.starts_with("&{ID:[65 114 116 45 78 101 116 0] OpCode:8448 IPAddress:[10 0 0 2] Port:6454 "))
      << plus;
  // The spaces around the expected text pin whole fields and their order, so a longer field name
  // or value cannot match by accident.
  EXPECT_NE(plus.find(" ShortName:n LongName:l NodeReport:r "), std::string::npos) << plus;
  EXPECT_NE(plus.find(" SwOut:[3 0 0 0] "), std::string::npos) << plus;

  // Decoding the encoded reply gives the same record.
  auto bytes = RunType("artnet.packet.encode", "", out.payload);
  ASSERT_FALSE(bytes.error);
  auto decoded = RunType("artnet.packet.decode", "", bytes.payload);
  ASSERT_FALSE(decoded.error) << decoded.error.Message();
  EXPECT_EQ(decoded.payload.TypeName(), "*artnet.ArtPollReply");
  // Comparing the JSON text covers the printed fields in one check, so a field lost on the way
  // through the bytes shows up here.
  EXPECT_EQ(JSON(decoded.payload), JSON(out.payload));
}

}  // namespace
}  // namespace velmora
