// Interoperability with real OSC peers on the loopback: liblo's oscdump and
// oscsend, and Wireshark's dissector through tshark.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "codecs/osc/osc.hpp"
#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"
#include "tests/unit/osc/test_util.hpp"

namespace osc {
namespace {

using namespace osc::testing;
using velmora::testing::FindTool;
using velmora::testing::FreeUdpPort;
using velmora::testing::UdpSocket;
using Clock = std::chrono::steady_clock;
using Process = velmora::testing::LineChild;
using namespace std::chrono_literals;
using velmora::Value;

// Checks the codec against outside programs over loopback UDP. Two tests encode messages, send
// them and compare the text the peer prints, while the oscsend one goes the other way and decodes
// a received datagram, then encodes it again. Where the peer listens, the order matters: start the
// child, repeat a probe until it shows in the output, then send one case at a time and wait for
// its line. A tool that is not installed skips its test instead of failing it.
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every line gets its own newline, so no lines at all give an empty string. The stderr check at
// the end of the oscdump test relies on that.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A failed encoding is recorded as a test failure but does not stop the caller, which goes on with
// empty bytes.
Bytes Encode(const OSCMessage& m) {
  auto b = m.ToBytes();
  EXPECT_TRUE(b.ok()) << b.error().Message();
  return b.ok() ? *b : Bytes{};
}

// Sends a probe until the peer shows it: a peer that binds or captures on
// its own has no other way to say it is ready.
bool ProbeUntilSeen(Process& peer, Process::Stream s, const UdpSocket& sender, uint16_t port,
                    const std::string& marker, Clock::time_point deadline) {
  const Bytes probe = Encode(OSCMessage(marker, {}));
  while (Clock::now() < deadline) {
    sender.SendTo(port, probe);
    // Each round waits at most 200 ms, cut short by the overall deadline, and then sends again,
    // because a datagram sent before the peer listens is lost. Several probes may therefore be
    // shown, and later matching has to pass over the extra ones.
    auto next = std::min(deadline, Clock::now() + 200ms);
    if (peer.WaitForLine(s, [&](const std::string& l) { return Contains(l, marker); }, next)) return true;
  }
  return false;
}

// One message to send and the exact text oscdump must print for it.
struct DumpCase {
  OSCMessage message;
  std::string line;  // oscdump's line after its time tag column
};

TEST(Oscdump, ParsesWhatWeEncode) {
  const std::string oscdump = FindTool("oscdump");
  if (oscdump.empty()) GTEST_SKIP() << "oscdump not found (Debian package liblo-tools)";
  const uint16_t port = FreeUdpPort();
  // timeout ends the peer even if this test dies first. stdbuf -oL makes its stdout line buffered;
  // C stdio would otherwise hold output to a pipe back until a block is full.
  Process dump({"timeout", "60", "stdbuf", "-oL", oscdump, "-L", std::to_string(port)});
  ASSERT_TRUE(dump.started());
  UdpSocket sender;
  ASSERT_TRUE(ProbeUntilSeen(dump, Process::kOut, sender, port, "/velmora/probe", Clock::now() + 15s))
      << "oscdump never showed the probe; stderr:\n"
      << Joined(dump.Lines(Process::kErr));

  // The sizes cover padding to four bytes: "/a" fills four bytes with its NULs while "/abc" fits
  // exactly with one, and "abcd" needs eight. The int 9 after the blobs is read correctly only if
  // the padding of the 5, 0 and 4 byte blobs was right. "/converted" gives values of another kind
  // than their tag: 0x100000005 as "i" keeps its low 32 bits, which is 5. In "/flags" the tag
  // alone decides, so the 1 given with "N" leaves no trace.
  const DumpCase cases[] = {
      {OSCMessage("/a", {}), "/a "},
      {OSCMessage("/abc", {}), "/abc "},
      {OSCMessage("/mix/1", {Arg("i", Value::OfInt32(-7)), Arg("f", Value::OfFloat32(2.5f)),
                             Arg("s", Value::OfString("hi")), Arg("h", Value::OfInt64(9000000000)),
                             Arg("d", Value::OfFloat64(0.125))}),
       "/mix/1 ifshd -7 2.500000 \"hi\" 9000000000 0.125000"},
      {OSCMessage("/converted", {Arg("i", Value::OfInt(0x100000005)), Arg("f", Value::OfInt(3)),
                                 Arg("d", Value::OfFloat32(0.5f)), Arg("h", Value::OfInt32(-1))}),
       "/converted ifdh 5 3.000000 0.500000 -1"},
      {OSCMessage("/flags", {Arg("T", Value()), Arg("F", Value()), Arg("N", Value::OfInt(1)), Arg("I", Value())}),
       "/flags TFNI #T #F Nil Infinitum"},
      {OSCMessage("/strings", {Arg("s", Value::OfString("")), Arg("s", Value::OfString("abc")),
                               Arg("s", Value::OfString("abcd"))}),
       "/strings sss \"\" \"abc\" \"abcd\""},
      {OSCMessage("/blobs", {Arg("b", Blob("01 02 03 04 05")), Arg("b", Blob("")), Arg("b", Blob("0A 0B 0C 0D")),
                             Arg("i", Value::OfInt32(9))}),
       "/blobs bbbi [5b 0x1 0x2 0x3 0x4 0x5] [0b ] [4b 0xa 0xb 0xc 0xd] 9"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sender.SendTo(port, Encode(c.message)));
    // The trailing space ends the address, so "/a" cannot match the line of "/abc".
    const std::string prefix = c.message.Address + " ";
    auto line = dump.WaitForLine(
        Process::kOut,
        [&](const std::string& l) {
          // Skips the time tag column, then requires the address right after the first space. Late
          // probe lines fail this test and are passed over.
          auto space = l.find(' ');
          return space != std::string::npos && l.compare(space + 1, prefix.size(), prefix) == 0;
        },
        Clock::now() + 10s);
    ASSERT_TRUE(line.has_value()) << "oscdump did not show " << c.message.Address << "; stderr:\n"
                                  << Joined(dump.Lines(Process::kErr));
    // The time tag differs from run to run, so only the text after the first space is compared.
    EXPECT_EQ(line->substr(line->find(' ') + 1), c.line);
  }
  EXPECT_EQ(Joined(dump.Lines(Process::kErr)), "") << "oscdump reported errors";
}

// A case either decodes to want, with error left empty, or fails with error, and then want is not
// looked at.
struct SendCase {
  std::vector<std::string> args;  // oscsend's address, types and values
  OSCMessage want;
  std::string error;  // when decoding must fail
};

TEST(Oscsend, DatagramsDecode) {
  const std::string oscsend = FindTool("oscsend");
  if (oscsend.empty()) GTEST_SKIP() << "oscsend not found (Debian package liblo-tools)";
  const SendCase cases[] = {
      {{"/addr", "ifsTFN", "1", "2.5", "hi"},
       OSCMessage("/addr", {Arg("i", Value::OfInt32(1)), Arg("f", Value::OfFloat32(2.5f)),
                            Arg("s", Value::OfString("hi")), Arg("T", Value::OfBool(true)),
                            Arg("F", Value::OfBool(false)), Arg("N", Value())}),
       ""},
      {{"/wide", "hdI", "-9000000000", "-0.125"},
       OSCMessage("/wide", {Arg("h", Value::OfInt64(-9000000000)), Arg("d", Value::OfFloat64(-0.125)),
                            Arg("I", Value::OfInt(2147483647))}),
       ""},
      {{"/empty"}, OSCMessage("/empty", {}), ""},
      {{"/text/abc", "ss", "abcd", "two words"},
       OSCMessage("/text/abc", {Arg("s", Value::OfString("abcd")), Arg("s", Value::OfString("two words"))}), ""},
      {{"/char", "ic", "3", "A"}, OSCMessage(), "unsupported OSC argument type: c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The socket exists before oscsend starts, so the kernel queues the datagram until it is read
    // after the child has ended. A new socket for each case keeps one case's datagram out of the
    // next.
    UdpSocket receiver;
    ASSERT_NE(receiver.Port(), 0);
    std::vector<std::string> argv = {"timeout", "20", oscsend, "127.0.0.1", std::to_string(receiver.Port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process send(argv);
    ASSERT_TRUE(send.started());
    auto status = send.Wait(Clock::now() + 20s);
    ASSERT_EQ(status, 0) << Joined(send.Lines(Process::kErr));
    auto datagram = receiver.ReceiveBytes(5s);
    ASSERT_TRUE(datagram.has_value()) << "no datagram from oscsend";

    ::testing::internal::CaptureStdout();
    auto msg = MessageFromBytes(*datagram);
    // The decoder prints a line of its own for an unsupported type. The capture ends before any
    // assertion, because an early return would leave stdout redirected.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (!c.error.empty()) {
      ASSERT_FALSE(msg.ok()) << Describe(**msg);
      EXPECT_EQ(msg.error().Message(), c.error);
      EXPECT_EQ(printed, "unsupported osc type: c\n");
      // There is no message to compare or to encode again.
      continue;
    }
    ASSERT_TRUE(msg.ok()) << msg.error().Message() << " in " << ToHex(*datagram);
    EXPECT_TRUE(SameMessage(**msg, c.want)) << "got " << Describe(**msg) << "\nwant " << Describe(c.want);
    // What we would send back is what liblo sent.
    EXPECT_EQ(ToHex(Encode(**msg)), ToHex(*datagram));
  }
}

// One message and the columns tshark must print for it.
struct SharkCase {
  OSCMessage message;
  // Dissected fields, in the order of kSharkFields; values of one field
  // joined by commas.
  std::vector<std::string> fields;
};

// This order sets the -e options and so the output columns, and each case lists its fields the
// same way: a field added here needs a value in every case. The last two columns hold the
// dissector's complaints and are expected to be empty.
const std::vector<std::string> kSharkFields = {
    "osc.message.header.path", "osc.message.header.format", "osc.message.int32", "osc.message.int64",
    "osc.message.float",       "osc.message.double",        "osc.message.string", "osc.message.blob.size",
    "osc.message.rgba",        "_ws.expert.message",        "_ws.malformed",
};

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    // For the last field bar is npos, so the length exceeds what is left and substr takes the
    // rest. Empty fields are kept: "/a|,|" gives "/a", "," and "".
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

TEST(Tshark, DissectsWhatWeEncode) {
  const std::string tshark = FindTool("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark not found (Debian package tshark)";
  UdpSocket receiver;  // keeps the kernel from answering with port-unreachable
  UdpSocket sender;
  const uint16_t port = receiver.Port();
  // -l flushes after each packet, so lines arrive while tshark still runs. The port is picked at
  // run time, so the OSC dissector has to be enabled as a heuristic to recognise the traffic.
  std::vector<std::string> argv = {"timeout", "90", tshark, "-l", "-n", "-i", "lo", "-f",
                                   "udp dst port " + std::to_string(port), "--enable-heuristic", "osc_udp",
                                   "-T", "fields", "-E", "separator=|"};
  for (const auto& f : kSharkFields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  Process shark(argv);
  ASSERT_TRUE(shark.started());
  // Without capture rights tshark never gets this far, which says nothing about the codec, so the
  // test is skipped.
  if (!shark.WaitForLine(Process::kErr, [](const std::string& l) { return Contains(l, "Capturing on"); },
                         Clock::now() + 30s)) {
    GTEST_SKIP() << "tshark cannot capture on the loopback here:\n" << Joined(shark.Lines(Process::kErr));
  }
  // The announcement on stderr does not prove that packets are being seen yet, so a probe must
  // come through first.
  ASSERT_TRUE(ProbeUntilSeen(shark, Process::kOut, sender, port, "/velmora/probe", Clock::now() + 20s))
      << "tshark never showed the probe; stderr:\n"
      << Joined(shark.Lines(Process::kErr));

  const SharkCase cases[] = {
      {OSCMessage("/a", {}), {"/a", ",", "", "", "", "", "", "", "", "", ""}},
      {OSCMessage("/mix/1", {Arg("i", Value::OfInt32(-7)), Arg("f", Value::OfFloat32(2.5f)),
                             Arg("s", Value::OfString("hi")), Arg("h", Value::OfInt64(9000000000)),
                             Arg("d", Value::OfFloat64(0.125)), Arg("i", Value::OfInt(0x100000005))}),
       {"/mix/1", ",ifshdi", "-7,5", "9000000000", "2.5", "0.125", "hi", "", "", "", ""}},
      {OSCMessage("/blob/color", {Arg("b", Blob("01 02 03 04 05")), Arg("b", Blob("")),
                                  Arg("r", ColorValue(1, 2, 3, 4)), Arg("b", Blob("0A 0B 0C 0D"))}),
       {"/blob/color", ",bbrb", "", "", "", "", "", "5,0,4", "0x01020304", "", ""}},
      {OSCMessage("/flags/abcd", {Arg("T", Value()), Arg("F", Value()), Arg("N", Value()), Arg("I", Value()),
                                  Arg("s", Value::OfString("abcd"))}),
       {"/flags/abcd", ",TFNIs", "", "", "", "", "abcd", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sender.SendTo(port, Encode(c.message)));
    // rfind from position 0 tests for a prefix, and the "|" makes it match the whole path column.
    auto line = shark.WaitForLine(
        Process::kOut, [&](const std::string& l) { return l.rfind(c.message.Address + "|", 0) == 0; },
        Clock::now() + 20s);
    ASSERT_TRUE(line.has_value()) << "tshark did not show " << c.message.Address << "; stderr:\n"
                                  << Joined(shark.Lines(Process::kErr));
    // All columns are compared, so a value that turns up in the wrong one fails too.
    EXPECT_EQ(SplitFields(*line), c.fields) << *line;
  }
}

}  // namespace
}  // namespace osc
