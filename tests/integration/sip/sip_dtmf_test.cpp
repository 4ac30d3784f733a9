// sip.dtmf.server against sipp playing the RFC 4733 recordings of
// sip-tester: inputs per separator, DTMF answers as telephone events, one
// output per input and the end of a call whose media stalls.
#include <algorithm>

#include "tests/integration/sip/sip_harness.hpp"

namespace velmora::siptest {
namespace {

std::string dtmfConfig(int port, const std::string& processors) {
  return "modules:\n"
         "  - id: keys\n"
         "    type: sip.dtmf.server\n"
         "    params: {ip: 127.0.0.1, port: " + std::to_string(port) + ", separator: \"#\"}\n"
         "routes:\n"
         "  - input: keys\n"
         "    processors:\n"
         "      - type: debug.log\n" + processors;
}

struct Event {
  uint32_t ts = 0;
  int code = -1;
  std::vector<RtpPacket> packets;
};

TEST(SipDtmf, InputsPerSeparatorAndDtmfAnswers) {
  SIPTEST_REQUIRE_PCAP_PLAY();
  int port = FreePort();
  Velmora v(dtmfConfig(port,
                       "      - {type: sip.response.dtmf.create, params: {preWait: 100, postWait: 100, digits: "
                       "\"{{.Payload.Digits}}\"}}\n"
                       "      - {type: router.output, params: {module: keys}}\n"
                       "      - {type: router.output, params: {module: keys}}\n"));
  ASSERT_TRUE(v.Ready()) << v.Log();
  RtpSink sink;
  auto r = RunSipp({.scenario = "dtmf-123-45.xml", .port = port, .rtpPort = sink.Port()});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string log = v.Log();
  size_t first = log.find("payload=\"{To:4711 Digits:123}\" payloadType=module.SIPDTMFMessage");
  size_t second = log.find("payload=\"{To:4711 Digits:45}\"");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ(CountOf(log, "payloadType=module.SIPDTMFMessage"), 2u);
  // The second output of each input is refused.
  EXPECT_EQ(CountOf(log, "error=\"sip.dtmf.server call is already locked\""), 2u) << log;

  // The answers: 1 2 3 and 4 5 as telephone events with the offer's
  // payload type, one timestamp per event, a marker on its first packet,
  // a growing duration and the end three times.
  auto packets = sink.Packets();
  std::vector<Event> events;
  for (size_t i = 0; i < packets.size(); i++) {
    const auto& p = packets[i];
    ASSERT_EQ(p.pt, 101);
    ASSERT_EQ(p.payload.size(), 4u);
    if (i > 0) {
      EXPECT_EQ(static_cast<uint16_t>(p.seq - packets[i - 1].seq), 1);
      EXPECT_EQ(p.ssrc, packets[0].ssrc);
    }
    if (events.empty() || events.back().ts != p.ts) events.push_back(Event{p.ts, static_cast<uint8_t>(p.payload[0]), {}});
    events.back().packets.push_back(p);
  }
  ASSERT_EQ(events.size(), 5u);
  const int want[] = {1, 2, 3, 4, 5};
  for (size_t e = 0; e < events.size(); e++) {
    const auto& ps = events[e].packets;
    EXPECT_EQ(events[e].code, want[e]);
    ASSERT_GE(ps.size(), 4u);
    int ends = 0, lastDuration = -1;
    for (size_t i = 0; i < ps.size(); i++) {
      auto flags = static_cast<uint8_t>(ps[i].payload[1]);
      int duration = static_cast<uint8_t>(ps[i].payload[2]) << 8 | static_cast<uint8_t>(ps[i].payload[3]);
      EXPECT_EQ(ps[i].marker, i == 0);
      EXPECT_EQ(static_cast<uint8_t>(ps[i].payload[0]), want[e]);
      bool end = (flags & 0x80) != 0;
      if (end) {
        ends++;
        EXPECT_GE(duration, lastDuration);
      } else {
        EXPECT_EQ(ends, 0) << "event packet after the end";
        EXPECT_GT(duration, lastDuration);
      }
      lastDuration = duration;
    }
    EXPECT_EQ(ends, 3) << "event " << e;
    if (e == 0) continue;
    // The RTP clock runs between events: timestamps follow the wall clock.
    double ms = std::chrono::duration<double, std::milli>(ps.front().at - events[e - 1].packets.front().at).count();
    EXPECT_NEAR(static_cast<double>(events[e].ts - events[e - 1].ts), ms * 8, 8 * 60.0) << "event " << e;
  }
  EXPECT_EQ(v.Stop(), 0);
}

// The two presses of # in the recordings carry one SSRC and timestamp: the
// second counts because it starts well after the first one's end, and the
// separator twice in a row makes an input with no digits.
TEST(SipDtmf, SeparatorTwiceGivesEmptyDigits) {
  SIPTEST_REQUIRE_PCAP_PLAY();
  int port = FreePort();
  Velmora v(dtmfConfig(port, ""));
  ASSERT_TRUE(v.Ready()) << v.Log();
  auto r = RunSipp({.scenario = "dtmf-1-pound-pound.xml", .port = port});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string log = v.Log();
  size_t first = log.find("payload=\"{To:4711 Digits:1}\"");
  size_t second = log.find("payload=\"{To:4711 Digits:}\"");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ(CountOf(log, "payloadType=module.SIPDTMFMessage"), 2u);
  EXPECT_EQ(v.Stop(), 0);
}

// A caller that sends no RTP at all is hung up after 5 seconds.
TEST(SipDtmf, MediaStallEndsTheCall) {
  SIPTEST_REQUIRE_SIPP();
  int port = FreePort();
  Velmora v(dtmfConfig(port, ""));
  ASSERT_TRUE(v.Ready()) << v.Log();
  auto begin = Clock::now();
  auto r = RunSipp({.scenario = "call-listen.xml", .port = port});
  auto took = Clock::now() - begin;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.messages.find("BYE sip:caller@"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(4800));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  EXPECT_TRUE(v.WaitForLog("error=\"sip.dtmf.server no media received for 5 seconds\"")) << v.Log();
  EXPECT_EQ(v.Stop(), 0);
}

}  // namespace
}  // namespace velmora::siptest
