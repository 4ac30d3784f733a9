// sip.call.server against sipp: the answer, a WAV file played as paced
// PCMU, the per-call lock, hang-ups from either side and calls at once.
#include <algorithm>

#include "tests/integration/sip/sip_harness.hpp"

namespace velmora::siptest {
namespace {

// Checks calls to the SIP server from the outside: sipp places them, an RtpSink records the audio
// and the program's log shows what the routes saw. The configuration helper builds a route that
// logs the call, creates an audio answer and sends it back to the same module. Received audio is
// decoded from mu-law and judged by packet order, pace and pitch, so a stream of the right length
// with wrong content still fails. Other tests cover competing outputs, hang-ups, a cancelled call
// and modules that cannot start. Those that end a call early then check that playback stops or
// that the next call is served.
int ulawToPcm(uint8_t u) {
  // Mu-law bytes travel with their bits inverted, so this comes before the fields are taken apart.
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  // The low four bits and the bias 0x84 form the step, and the three bits above them are the
  // shift. Byte 0x80 inverts to 0x7F: 120 + 132 = 252, shifted by 7 is 32256, less the bias 32124.
  // Byte 0x00 gives -32124.
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

// The audio checks of one played stream: PCMU, whole 20 ms frames, one
// marker, running sequence and timestamps, the pace and the tone.
void expectPlayback(const std::vector<RtpPacket>& s, size_t frames, const std::string& what) {
  // Stops here on a wrong count, before the code below relies on the packets. frames must be at
  // least 2, since a single packet leaves no gap to take a median of.
  ASSERT_EQ(s.size(), frames) << what;
  std::vector<double> gaps;
  std::string audio;
  for (size_t i = 0; i < s.size(); i++) {
    EXPECT_EQ(s[i].pt, 0) << what;
    EXPECT_EQ(s[i].payload.size(), 160u) << what;
    EXPECT_EQ(s[i].marker, i == 0) << what << " packet " << i;
    audio += s[i].payload;
    // The first packet has no predecessor to compare with.
    if (i == 0) continue;
    EXPECT_EQ(static_cast<uint16_t>(s[i].seq - s[i - 1].seq), 1) << what;
    EXPECT_EQ(s[i].ts - s[i - 1].ts, 160u) << what;
    gaps.push_back(std::chrono::duration<double, std::milli>(s[i].at - s[i - 1].at).count());
  }
  std::sort(gaps.begin(), gaps.end());
  // A few packets delayed by the scheduler hardly move the median, while the span below catches a
  // drift that adds up.
  double median = gaps[gaps.size() / 2];
  double span = std::chrono::duration<double, std::milli>(s.back().at - s.front().at).count();
  EXPECT_NEAR(median, 20.0, 3.0) << what;
  // For 50 frames this is 49 gaps or 980 ms, with a margin of 15 percent of 1000 ms, so 830 to
  // 1130 ms pass.
  EXPECT_NEAR(span, 20.0 * static_cast<double>(frames - 1), 0.15 * 20.0 * static_cast<double>(frames)) << what;
  int crossings = 0;
  // Leaves out 400 samples, or 50 ms, at either end, where the edges of the file could disturb the
  // count. Both samples of a pair lie inside the window.
  for (size_t i = 401; i + 400 < audio.size(); i++) {
    if ((ulawToPcm(static_cast<uint8_t>(audio[i - 1])) < 0) != (ulawToPcm(static_cast<uint8_t>(audio[i])) < 0)) crossings++;
  }
  // The number of pairs compared above: 8000 samples give 7199 pairs, about 0.9 seconds.
  double seconds = static_cast<double>(audio.size() - 801) / 8000.0;
  // A sine changes sign twice per cycle, so 440 Hz gives about 792 crossings in those 0.9 seconds.
  // Audio played at a wrong sample rate would miss this.
  EXPECT_NEAR(crossings / 2.0 / seconds, 440.0, 10.0) << what;
}

// The log step comes first in the route, so the call's payload is logged before an answer is made.
// The tests search for that line and for the user agent set here, so a change to either has to be
// made in both places.
std::string callServerConfig(const std::string& ip, int port, const std::string& transport, const std::string& wav,
                             int preWait, int postWait) {
  return "modules:\n"
         "  - id: phone\n"
         "    type: sip.call.server\n"
         "    params: {ip: \"" + ip + "\", port: " + std::to_string(port) + ", transport: " + transport +
         ", userAgent: stage-phone}\n"
         "routes:\n"
         "  - input: phone\n"
         "    processors:\n"
         "      - type: debug.log\n"
         "      - type: sip.response.audio.create\n"
         "        params: {preWait: " + std::to_string(preWait) + ", postWait: " + std::to_string(postWait) +
         ", audioFile: \"" + wav + "\"}\n"
         "      - type: router.output\n"
         "        params: {module: phone}\n";
}

TEST(SipCall, PlaysWavIntoTheCall) {
  SIPTEST_REQUIRE_SIPP();
  struct Case {
    std::string transport, ip, sippTransport;
  };
  // Bound to the wildcard address, the callee announces the address the
  // INVITE came to (127.0.0.1), in Contact and in its SDP.
  for (const Case& c : {Case{"udp", "0.0.0.0", "u1"}, Case{"tcp4", "127.0.0.1", "t1"}}) {
    // Names the transport in failures, as both cases run through the same lines.
    SCOPED_TRACE(c.transport);
    std::string dir = testing::TempDir();
    // The source is 44100 Hz stereo, so it has to be mixed down and resampled to 8000 Hz mono
    // before the tone check can pass.
    std::string wav = WriteSineWav(dir + "/tone.wav", 44100, 2, 1.0);
    int port = FreePort();
    Velmora v(callServerConfig(c.ip, port, c.transport, wav, 300, 200));
    ASSERT_TRUE(v.Ready()) << v.Log();
    RtpSink sink;
    auto r = RunSipp({.scenario = "call-listen.xml", .port = port, .rtpPort = sink.Port(), .transport = c.sippTransport});
    EXPECT_EQ(r.status, 0) << r.output << r.messages;
    size_t trying = r.messages.find("SIP/2.0 100 Trying"), ringing = r.messages.find("SIP/2.0 180 Ringing"),
           ok = r.messages.find("SIP/2.0 200 OK");
    // These have to be assertions: a missing text gives npos, the largest value, and the order
    // checks below could then pass for a reply that never came.
    ASSERT_NE(trying, std::string::npos) << r.messages;
    ASSERT_NE(ringing, std::string::npos);
    ASSERT_NE(ok, std::string::npos);
    EXPECT_LT(trying, ringing);
    EXPECT_LT(ringing, ok);
    EXPECT_NE(r.messages.find("Contact: <sip:4711@127.0.0.1:" + std::to_string(port)), std::string::npos) << r.messages;
    EXPECT_NE(r.messages.find("c=IN IP4 127.0.0.1"), std::string::npos);
    EXPECT_NE(r.messages.find("a=rtpmap:96 telephone-event/8000"), std::string::npos);
    EXPECT_NE(r.messages.find("User-Agent: stage-phone"), std::string::npos);
    auto streams = sink.Streams();
    ASSERT_EQ(streams.size(), 1u);
    // One second of audio in 20 ms frames is 50 packets. The waits of 300 and 200 ms must not add
    // any.
    expectPlayback(streams.begin()->second, 50, c.transport);
    EXPECT_NE(v.Log().find("payload={To:4711} payloadType=module.SIPCallMessage"), std::string::npos) << v.Log();
    EXPECT_EQ(v.Stop(), 0);
  }
}

TEST(SipCall, ThreeCallsAtOnce) {
  SIPTEST_REQUIRE_SIPP();
  std::string dir = testing::TempDir();
  std::string wav = WriteSineWav(dir + "/tone.wav", 16000, 1, 1.0);
  int port = FreePort();
  Velmora v(callServerConfig("127.0.0.1", port, "udp", wav, 0, 0));
  ASSERT_TRUE(v.Ready()) << v.Log();
  RtpSink sink;
  // Calls start 10 ms apart, and the limit of 3 lets all of them be open at once.
  auto r = RunSipp({.scenario = "call-listen.xml", .port = port, .rtpPort = sink.Port(), .calls = 3, .rate = 100,
                    .limit = 3});
  EXPECT_EQ(r.status, 0) << r.output;
  auto streams = sink.Streams();
  // All three calls send to the same sink port, so only their SSRCs tell them apart.
  ASSERT_EQ(streams.size(), 3u);
  std::vector<Clock::time_point> starts;
  for (auto& [ssrc, s] : streams) {
    expectPlayback(s, 50, "ssrc " + std::to_string(ssrc));
    starts.push_back(s.front().at);
  }
  // The three played side by side, not one after the other.
  auto [first, last] = std::minmax_element(starts.begin(), starts.end());
  // Played in turn, one-second files would start at least a second apart; half a second separates
  // the two cases clearly.
  EXPECT_LT(*last - *first, std::chrono::milliseconds(500));
  EXPECT_EQ(v.Stop(), 0);
}

// One output per call; outputs from elsewhere or of other kinds are refused
// with their texts, and a call whose route sends nothing is hung up at once.
TEST(SipCall, OutputRules) {
  SIPTEST_REQUIRE_SIPP();
  std::string dir = testing::TempDir();
  std::string wav = WriteSineWav(dir + "/short.wav", 8000, 1, 0.2);
  int phone = FreePort(), other = FreePort(), udp = FreePort();
  // Each route breaks one rule: phone answers the same call twice, other offers a plain string,
  // and udp sends a playable answer for an input that was no call.
  Velmora v("modules:\n"
            "  - {id: phone, type: sip.call.server, params: {ip: 127.0.0.1, port: " + std::to_string(phone) + "}}\n"
            "  - {id: other, type: sip.call.server, params: {ip: 127.0.0.1, port: " + std::to_string(other) + "}}\n"
            "  - {id: udp, type: net.udp.server, params: {ip: 127.0.0.1, port: " + std::to_string(udp) + "}}\n"
            "routes:\n"
            "  - input: phone\n"
            "    processors:\n"
            "      - {type: sip.response.audio.create, params: {preWait: 0, postWait: 0, audioFile: \"" + wav + "\"}}\n"
            "      - {type: router.output, params: {module: phone}}\n"
            "      - {type: router.output, params: {module: phone}}\n"
            "  - input: other\n"
            "    processors:\n"
            "      - {type: string.create, params: {template: hello}}\n"
            "      - {type: router.output, params: {module: other}}\n"
            "  - input: udp\n"
            "    processors:\n"
            "      - {type: sip.response.audio.create, params: {preWait: 0, postWait: 0, audioFile: \"" + wav + "\"}}\n"
            "      - {type: router.output, params: {module: phone}}\n");
  ASSERT_TRUE(v.Ready(2)) << v.Log();
  RtpSink sink;
  auto r = RunSipp({.scenario = "call-listen.xml", .port = phone, .rtpPort = sink.Port()});
  EXPECT_EQ(r.status, 0) << r.output;
  // 0.2 seconds are 10 frames. Had the second output been played too, there would be more.
  EXPECT_EQ(sink.Packets().size(), 10u);
  // The first output still holds the call when the second one arrives, so the second gets this
  // error.
  EXPECT_TRUE(v.WaitForLog("error=\"sip.call.server call is already locked\"")) << v.Log();

  // A call whose route cannot answer is hung up at once, not left to
  // sipp's own timeout.
  auto begin = Clock::now();
  r = RunSipp({.scenario = "call-listen.xml", .port = other, .rtpPort = sink.Port()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(8));
  EXPECT_TRUE(v.WaitForLog("error=\"sip.call.server can only output SipDTMFResponse or SipAudioFileResponse\""));

  // One datagram is enough to run the udp route. Its content does not matter, because the answer
  // is built from the configured file.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(udp));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  EXPECT_TRUE(v.WaitForLog("error=\"sip.call.server output must originate from sip.call.server input\""));
  EXPECT_EQ(v.Stop(), 0);
}

// The caller hangs up while a long file plays: the playback stops, the
// route hears why, and the server takes the next call.
TEST(SipCall, CallerHangsUpDuringPlayback) {
  SIPTEST_REQUIRE_SIPP();
  std::string dir = testing::TempDir();
  // Five seconds are 250 frames, long enough for the hang-up to fall well inside the playback.
  std::string wav = WriteSineWav(dir + "/long.wav", 8000, 1, 5.0);
  int port = FreePort();
  Velmora v(callServerConfig("127.0.0.1", port, "udp", wav, 0, 0));
  ASSERT_TRUE(v.Ready()) << v.Log();
  RtpSink sink;
  auto r = RunSipp({.scenario = "caller-bye.xml", .port = port, .rtpPort = sink.Port()});
  EXPECT_EQ(r.status, 0) << r.output << r.messages;
  // Waiting for this error first means that the playback has been told of the hang-up before
  // packets are counted.
  EXPECT_TRUE(v.WaitForLog("error=\"sip.call.server call has ended\"")) << v.Log();
  size_t played = sink.Packets().size();
  EXPECT_GT(played, 10u);
  // Far below the 250 frames of the whole file, so the playback was cut short; the lower bound
  // shows that it had really begun.
  EXPECT_LT(played, 60u);
  // A playback still running would send about 15 more packets in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.Packets().size(), played);
  EXPECT_EQ(v.Stop(), 0);
}

// A CANCEL while the call rings is answered and ends the call, whichever of
// CANCEL and answer the callee saw first; the next call is served.
TEST(SipCall, CancelWhileRinging) {
  SIPTEST_REQUIRE_SIPP();
  std::string dir = testing::TempDir();
  std::string wav = WriteSineWav(dir + "/tone.wav", 8000, 1, 0.4);
  int port = FreePort();
  Velmora v(callServerConfig("127.0.0.1", port, "udp", wav, 0, 0));
  ASSERT_TRUE(v.Ready()) << v.Log();
  RtpSink sink;
  // The status is not checked, because CANCEL and answer race and either outcome is accepted
  // below.
  auto r = RunSipp({.scenario = "cancel-ringing.xml", .port = port, .rtpPort = sink.Port(), .timeout = std::chrono::seconds(10)});
  EXPECT_NE(r.messages.find("CSeq: 1 CANCEL"), std::string::npos) << r.messages;
  // This may be the reply to the CANCEL or to the INVITE, whichever came first in the trace.
  size_t cancelOk = r.messages.find("SIP/2.0 200 OK");
  EXPECT_NE(cancelOk, std::string::npos) << r.messages;
  bool cancelled = r.messages.find("SIP/2.0 487") != std::string::npos;
  // A session description at or after the first 200 OK shows that the call was answered. If there
  // is no 200 OK, the search starts at npos and finds nothing, so the result is false.
  bool answered = r.messages.find("application/sdp", r.messages.find("SIP/2.0 200 OK")) != std::string::npos;
  EXPECT_TRUE(cancelled || answered) << r.messages;

  RtpSink next;
  r = RunSipp({.scenario = "call-listen.xml", .port = port, .rtpPort = next.Port()});
  EXPECT_EQ(r.status, 0) << r.output;
  // 0.4 seconds are 20 frames, so the cancelled call left nothing behind that blocks or shortens
  // the next one.
  EXPECT_EQ(next.Packets().size(), 20u);
  EXPECT_EQ(v.Stop(), 0);
}

}  // namespace
}  // namespace velmora::siptest

namespace velmora::siptest {
namespace {

// What the stack cannot serve ends Start with a clear error.
TEST(SipCall, StartErrors) {
  int busy = FreePort();
  // Keeps the port taken for the second case and so must stay open until the loop is done.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If this bind failed, the case for an address in use would prove nothing.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct Case {
    std::string params, want;
  };
  // Each want is matched against the log as written, where quotes inside an error text are
  // escaped; hence the doubled escapes around ws.
  const Case cases[] = {
      {"{port: " + std::to_string(FreePort()) + ", transport: ws}",
       "error=\"sip.call.server transport \\\"ws\\\" is not supported (use udp, tcp, udp4 or tcp4)\""},
      {"{ip: 127.0.0.1, port: " + std::to_string(busy) + "}",
       "error=\"sip.call.server cannot listen on udp 127.0.0.1:" + std::to_string(busy) + ": Address already in use\""},
      {"{ip: \"::1\", transport: udp4, port: " + std::to_string(FreePort()) + "}",
       "error=\"sip.call.server transport udp4 needs an IPv4 address, not ::1\""},
      {"{ip: localhost, port: " + std::to_string(FreePort()) + "}",
       "error=\"sip.call.server ip localhost is not an IP address\""},
  };
  for (const auto& c : cases) {
    // A single module and no routes, so the error can only come from starting that module.
    Velmora v("modules:\n  - {id: phone, type: sip.call.server, params: " + c.params + "}\nroutes: []\n");
    EXPECT_TRUE(v.WaitForLog(c.want)) << c.params << "\n" << v.Log();
    // Even with its only module failing to start, the program has to stop with status 0.
    EXPECT_EQ(v.Stop(), 0);
  }
  ::close(holder);
}

}  // namespace
}  // namespace velmora::siptest
