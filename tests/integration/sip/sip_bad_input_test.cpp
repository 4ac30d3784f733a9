// What callers must not be able to do to the SIP modules: unusable offers
// get a SIP answer, malformed messages and RTP floods are shrugged off while
// calls keep their audio, and more calls than the server takes are turned
// away busy.
#include <netinet/tcp.h>

#include <random>

#include "tests/integration/sip/sip_harness.hpp"

namespace velmora::siptest {
namespace {

// Starts a server with two SIP modules, one on UDP and one on TCP, whose routes answer a call by
// playing a WAV file back through the module it came in on. The tests drive it with sipp
// scenarios, collect the audio in an RtpSink and judge it by complete streams, since damage done
// by bad input would show as missing or disordered packets. Two raw senders bypass sipp to deliver
// bytes that no proper client would send. Each test waits for the server to be ready before it
// sends and finally expects a clean exit status.
std::string playConfig(int udpPort, int tcpPort, const std::string& wav) {
  std::string route = "    processors:\n"
                      "      - {type: sip.response.audio.create, params: {preWait: 0, postWait: 0, audioFile: \"" +
                      wav + "\"}}\n";
  return "modules:\n"
         "  - {id: phone, type: sip.call.server, params: {ip: 127.0.0.1, port: " + std::to_string(udpPort) + "}}\n"
         "  - {id: phonetcp, type: sip.call.server, params: {ip: 127.0.0.1, transport: tcp, port: " +
         std::to_string(tcpPort) + "}}\n"
         "routes:\n"
         "  - input: phone\n" + route + "      - {type: router.output, params: {module: phone}}\n"
         "  - input: phonetcp\n" + route + "      - {type: router.output, params: {module: phonetcp}}\n";
}

// Whole, gap-free streams of frames packets each.
void expectComplete(const std::map<uint32_t, std::vector<RtpPacket>>& streams, size_t frames) {
  // An empty map passes without a single check, so callers also test the number of streams.
  for (const auto& [ssrc, s] : streams) {
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(s.size(), frames) << "ssrc " << ssrc;
    for (size_t i = 1; i < s.size(); i++) {
      // The cast keeps the step right across the 16-bit wrap: 0 - 65535 becomes 1.
      EXPECT_EQ(static_cast<uint16_t>(s[i].seq - s[i - 1].seq), 1);
      // 20 ms at 8000 samples a second is 160 samples.
      EXPECT_EQ(s[i].ts - s[i - 1].ts, 160u);
    }
  }
}

void sendUdp(int port, const std::string& data) {
  // One socket serves all calls for the life of the process, so the flood does not open a
  // descriptor per packet and keeps one source port.
  static int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void sendTcp(int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection is passed over in silence; whether the server still accepts TCP is proved
  // by the calls made afterwards.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // A server that stops reading could block a large send for good, so sending gives up after a
    // second without progress. MSG_NOSIGNAL keeps a connection closed by the server from killing
    // the test with SIGPIPE.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

TEST(SipBadInput, UnusableOffersAreRefused) {
  SIPTEST_REQUIRE_SIPP();
  std::string dir = testing::TempDir();
  int port = FreePort();
  Velmora v(playConfig(port, FreePort(), WriteSineWav(dir + "/t.wav", 8000, 1, 0.2)));
  ASSERT_TRUE(v.Ready(2)) << v.Log();
  for (const char* scenario : {"invite-no-sdp.xml", "invite-no-pcmu.xml"}) {
    // Status and trace are both checked: the scenario has to run to its end, and the refusal has
    // to be a 488.
    auto r = RunSipp({.scenario = scenario, .port = port});
    EXPECT_EQ(r.status, 0) << scenario << r.output << r.messages;
    EXPECT_NE(r.messages.find("SIP/2.0 488 Not Acceptable Here"), std::string::npos) << scenario;
  }
  EXPECT_EQ(CountOf(v.Log(), "module.SIPCallMessage"), 0u);
  EXPECT_EQ(v.Stop(), 0);
}

TEST(SipBadInput, MalformedSipAndRtpFloodLeaveCallsTheirAudio) {
  SIPTEST_REQUIRE_SIPP();
  std::string dir = testing::TempDir();
  int udpPort = FreePort(), tcpPort = FreePort();
  Velmora v(playConfig(udpPort, tcpPort, WriteSineWav(dir + "/t.wav", 8000, 1, 2.0)));
  ASSERT_TRUE(v.Ready(2)) << v.Log();
  RtpSink sink;
  // Written by the caller thread and read only after the join.
  SippResult call;
  std::thread caller([&] { call = RunSipp({.scenario = "call-listen.xml", .port = udpPort, .rtpPort = sink.Port()}); });
  // The flood starts only once audio is flowing, so it hits a call in progress, and the first
  // packet reveals the port the server sends from.
  ASSERT_TRUE(sink.WaitFor([](const std::vector<RtpPacket>& p) { return !p.empty(); }, std::chrono::seconds(5)));
  int rtpPort = sink.Packets().front().fromPort;

  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(17);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // The call's RTP port: garbage, audio and telephone events of strangers.
  for (int i = 0; i < 20000; i++) {
    std::string pkt;
    switch (i % 4) {
      case 0:
        // Lengths run from 0 to 1499, which includes empty datagrams and ones shorter than the
        // 12-byte RTP header.
        pkt = randomBytes(rng() % 1500);
        break;
      case 1:
        // 2 + 14 bytes make a 12-byte header and a 4-byte event, so the packet has a valid shape
        // with random content.
        pkt = std::string("\x80\x65", 2) + randomBytes(14);  // pt 101, random event
        break;
      case 2:
        // The explicit length is needed because the second byte is zero and would end a plain C
        // string. 172 bytes are a header and 160 samples, one full 20 ms frame.
        pkt = std::string("\x80\x00", 2) + randomBytes(170);  // pt 0
        break;
      default:
        // 0xE5 is payload type 101 with the marker bit set; the four bytes do not even fill an RTP
        // header.
        pkt = std::string("\x80\xE5", 2) + randomBytes(2);  // too short to be an event
    }
    sendUdp(rtpPort, pkt);
  }
  // The SIP ports: broken requests and responses nobody asked for.
  const std::string broken[] = {
      "INVITE sip:x SIP/2.0\r\n\r\n",
      "INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKx\r\nContent-Length: 99999\r\n\r\nv=0",
      "INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: garbage\r\nFrom: <>\r\nTo: <>\r\nCall-ID: a\r\nCSeq: x INVITE\r\n"
      "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n",
      "INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKy\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:1@127.0.0.1>\r\nCall-ID: b\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: 30\r\n"
      "\r\nv=0\r\nm=audio 0 RTP/AVP 0\r\nc=IN",
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKz\r\nCSeq: 1 INVITE\r\n\r\n",
      "\r\n\r\n",
      std::string(60000, 'A'),
  };
  // Seven fixed messages and one random one per round make 400 datagrams.
  for (int round = 0; round < 50; round++) {
    for (const auto& m : broken) sendUdp(udpPort, m);
    sendUdp(udpPort, randomBytes(rng() % 4000));
  }
  for (const auto& m : broken) sendTcp(tcpPort, m);
  // A megabyte without a line end never completes a SIP start line, so the server has to cope with
  // a message that only grows.
  sendTcp(tcpPort, std::string(1 << 20, 'x'));
  caller.join();
  EXPECT_EQ(call.status, 0) << call.output;
  auto streams = sink.Streams();
  // One SSRC means that the flood neither restarted the playback nor split it in two.
  ASSERT_EQ(streams.size(), 1u);
  expectComplete(streams, 100);
  const auto& s = streams.begin()->second;
  double span = std::chrono::duration<double, std::milli>(s.back().at - s.front().at).count();
  // 100 frames have 99 gaps of 20 ms, or 1980 ms. The wide margin allows for the load of the
  // flood.
  EXPECT_NEAR(span, 1980.0, 400.0);

  // Both transports still take calls.
  for (const auto& [port, transport] : {std::pair{udpPort, "u1"}, std::pair{tcpPort, "t1"}}) {
    RtpSink next;
    auto r = RunSipp({.scenario = "call-listen.xml", .port = port, .rtpPort = next.Port(), .transport = transport});
    EXPECT_EQ(r.status, 0) << transport << r.output;
    expectComplete(next.Streams(), 100);
    // Needed beside expectComplete, which accepts a sink that received nothing.
    EXPECT_EQ(next.Streams().size(), 1u);
  }
  EXPECT_EQ(v.Stop(), 0);
}

// A hundred calls in a tenth of a second: those the server takes play
// their file whole, the others are answered 486 Busy Here.
TEST(SipBadInput, HundredCallsAtOnce) {
  SIPTEST_REQUIRE_SIPP();
  std::string dir = testing::TempDir();
  int port = FreePort();
  Velmora v(playConfig(port, FreePort(), WriteSineWav(dir + "/t.wav", 8000, 1, 1.0)));
  ASSERT_TRUE(v.Ready(2)) << v.Log();
  RtpSink sink;
  // 1000 calls a second start all hundred within 100 ms, and the limit of 100 lets them be open
  // together. The status is not checked, as some calls are meant to be turned away.
  auto r = RunSipp({.scenario = "call-listen.xml", .port = port, .rtpPort = sink.Port(), .calls = 100, .rate = 1000,
                    .limit = 100});
  auto streams = sink.Streams();
  EXPECT_GE(streams.size(), 1u);
  // With at most 64 calls playing, at least 36 of the hundred must be turned away.
  EXPECT_LE(streams.size(), 64u);
  // One second of audio is 50 frames; a call that is accepted must not suffer from the crowd.
  expectComplete(streams, 50);
  EXPECT_NE(r.messages.find("SIP/2.0 486 Busy Here"), std::string::npos);
  // Every call was answered one way or the other.
  EXPECT_GE(CountOf(r.messages, "SIP/2.0 100 Trying") + CountOf(r.messages, "SIP/2.0 486 Busy Here"), 100u);
  EXPECT_EQ(v.Stop(), 0);
}

}  // namespace
}  // namespace velmora::siptest
