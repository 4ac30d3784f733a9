// midi.input and midi.output through the real binary, against a peer with
// virtual ports on a JACK server of the test's own (dummy driver: no sound
// hardware needed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rtmidi/RtMidi.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Bytes8 = std::vector<uint8_t>;
using testing::Child;

// Returns the first path that exists, or an empty string, which SetUp takes as the sign to skip
// the test.
std::string jackdPath() {
  for (const char* p : {"/usr/bin/jackd", "/usr/local/bin/jackd"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// A JACK server with the dummy driver, private to this test process.
class JackServer {
 public:
  // The process id in the name keeps test processes that run side by side on separate servers. The
  // variables are set in this process too, because the Peer's RtMidi clients live here and find
  // their server through them.
  JackServer() : name_("velmora-test-" + std::to_string(::getpid())) {
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    // Without this the JACK library could start a server of its own when a client connects before
    // jackd is up. With it the connection fails, and SetUp can retry.
    setenv("JACK_NO_START_SERVER", "1", 1);
    // Returns as soon as the process is launched, not when the server accepts clients; SetUp polls
    // for that.
    jackd_ = std::make_unique<Child>(
        std::vector<std::string>{jackdPath(), "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"});
  }
  const std::string& Name() const { return name_; }
  // For the velmora child: the same server choice as in this process, plus the variable that makes
  // velmora use its JACK back-end.
  std::map<std::string, std::string> Env() const {
    return {{"JACK_DEFAULT_SERVER", name_}, {"JACK_NO_START_SERVER", "1"}, {"VELMORA_MIDI_API", "jack"}};
  }
  std::string Log() { return jackd_->Stdout() + jackd_->Stderr(); }
  // SIGTERM lets jackd shut down by itself; the wait for it is limited to five seconds.
  ~JackServer() {
    jackd_->Signal(SIGTERM);
    jackd_->Wait(5s);
  }

 private:
  std::string name_;
  std::unique_ptr<Child> jackd_;
};

// The far end: virtual output ports the test sends from, virtual input
// ports that keep what they receive.
class Peer {
 public:
  explicit Peer(std::string client) : client_(std::move(client)) {}

  // Each port gets an RtMidi client of its own, all asking for the same client name. False means
  // RtMidi threw, which is what happens while the server is not up yet.
  bool AddOutput(const std::string& port) {
    try {
      auto out = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, client_);
      out->openVirtualPort(port);
      outs_[port] = std::move(out);
      return true;
    } catch (const RtMidiError&) {
      return false;
    }
  }
  bool AddInput(const std::string& port) {
    try {
      auto in = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client_);
      // The first argument lets sysex through, which RtMidi ignores by default; timing and active
      // sensing messages stay filtered out.
      in->ignoreTypes(false, true, true);
      auto box = std::make_unique<Box>();
      // The callback is set before the port opens, so that arriving messages go to the box and not
      // to RtMidi's own queue. The box is on the heap, so its address stays the same when the
      // pointer moves into the map.
      in->setCallback(&Peer::Receive, box.get());
      in->openVirtualPort(port);
      boxes_[port] = std::move(box);
      ins_[port] = std::move(in);
      return true;
    } catch (const RtMidiError&) {
      return false;
    }
  }
  // The bytes go to RtMidi as given, so a test can also send a message without its status byte or
  // one cut short. An unknown port name throws from at().
  void Send(const std::string& port, Bytes8 msg) { outs_.at(port)->sendMessage(&msg); }
  // n counts all messages since the port was opened, not since the last call. To wait for a new
  // one, take the size of Got first and ask for one more.
  bool WaitFor(const std::string& port, size_t n, std::chrono::milliseconds limit = 5s) {
    Box& b = *boxes_.at(port);
    std::unique_lock lock(b.mu);
    return b.cv.wait_for(lock, limit, [&] { return b.got.size() >= n; });
  }
  // Waits until what the port received contains msg.
  bool WaitForMessage(const std::string& port, const Bytes8& msg, std::chrono::milliseconds limit = 5s) {
    Box& b = *boxes_.at(port);
    std::unique_lock lock(b.mu);
    return b.cv.wait_for(lock, limit, [&] { return std::find(b.got.begin(), b.got.end(), msg) != b.got.end(); });
  }
  // Returns a copy made under the lock, since Receive may append from another thread at the same
  // time.
  std::vector<Bytes8> Got(const std::string& port) {
    Box& b = *boxes_.at(port);
    std::lock_guard lock(b.mu);
    return b.got;
  }

 private:
  // What one input port has received. mu guards got, and cv wakes the waiting test thread after
  // each message.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes8> got;
  };
  // Called by RtMidi on a thread that is not the test's, hence the lock. The time stamp is
  // ignored, and the bytes are copied because the vector belongs to RtMidi.
  static void Receive(double, std::vector<unsigned char>* m, void* self) {
    auto* b = static_cast<Box*>(self);
    std::lock_guard lock(b->mu);
    b->got.emplace_back(m->begin(), m->end());
    b->cv.notify_all();
  }
  std::string client_;
  std::map<std::string, std::unique_ptr<RtMidiOut>> outs_;
  std::map<std::string, std::unique_ptr<RtMidiIn>> ins_;
  std::map<std::string, std::unique_ptr<Box>> boxes_;
};

using testing::FreeUdpPort;
using testing::SendUdp;

std::string bytes(const Bytes8& b) { return std::string(b.begin(), b.end()); }

// Each test gets a JACK server, a peer with one output and two input ports, and a directory for
// its configuration. The velmora child starts when the test calls Run.
class MIDIPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jackdPath().empty()) GTEST_SKIP() << "jackd (Debian jackd2) is not installed";
    if (!std::filesystem::exists(testing::VelmoraPath())) GTEST_SKIP() << "velmora is not built";
    jack_ = std::make_unique<JackServer>();
    client_ = "peer" + std::to_string(::getpid());
    peer_ = std::make_unique<Peer>(client_);
    // The server takes a moment to come up; the first port that opens says it has.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // An attempt that fails leaves nothing in outs_, so it can simply be repeated every 50 ms.
    // After ten seconds the test fails and shows what jackd printed.
    while (!peer_->AddOutput("lights-out")) {
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "JACK server did not start: " << jack_->Log();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(peer_->AddInput("lights-in"));
    ASSERT_TRUE(peer_->AddInput("sound-in"));
    dir_ = testing::TempDir();
  }
  // Velmora goes first, while its ports still have a far end, then the peer, while its server
  // still runs, and jackd last. After a skip the pointers are null and the resets do nothing.
  void TearDown() override {
    velmora_.reset();
    peer_.reset();
    jack_.reset();
  }

  // Starts velmora and returns without waiting for it to be ready. The returned reference is good
  // until the next Run or TearDown. The new child is created before the old one is destroyed, so a
  // test that calls Run again should stop the first child itself.
  Child& Run(const std::string& yaml) {
    config_ = dir_ + "/show.yaml";
    testing::WriteFile(config_, yaml);
    velmora_ = std::make_unique<Child>(
        std::vector<std::string>{testing::VelmoraPath(), "--config", config_, "--log-level", "debug"}, jack_->Env());
    return *velmora_;
  }
  // Needs an earlier Run: it overwrites the file that the running child was started with, then
  // sends SIGHUP to have it read again.
  void Reload(const std::string& yaml) {
    testing::WriteFile(config_, yaml);
    velmora_->Signal(SIGHUP);
  }

  std::unique_ptr<JackServer> jack_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<Child> velmora_;
  std::string client_, dir_, config_;
};

// The far end of one TCP connection velmora makes: its bytes in order (a
// flood over loopback UDP may be reordered by the kernel on a busy machine).
class TcpSink {
 public:
  TcpSink() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for
    // Port(). The socket listens from here on, so velmora may connect before anyone calls
    // WaitConnected.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpSink() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  int Port() const { return port_; }
  // Accepts a single connection and keeps it; later calls return true at once, even if the other
  // side has closed it since.
  bool WaitConnected(std::chrono::milliseconds limit) {
    if (conn_ >= 0) return true;
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // The next n bytes, or nothing within the limit.
  std::optional<std::string> Read(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // TCP keeps no message boundaries, so bytes are collected until n are there. A full chunk of
    // 4096 bytes holds 1365 three-byte messages and one byte of the next, which stays in buf_ for
    // the following call.
    while (buf_.size() < n) {
      // The time left is worked out anew on each round, so limit covers the whole call, connecting
      // included. On a timeout the bytes read so far stay in buf_.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitConnected(left)) return std::nullopt;
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::recv(conn_, chunk, sizeof chunk, 0);
      // Zero means the other side closed the connection, a negative value an error; both end the
      // read without a result.
      if (got <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(got));
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  int listen_ = -1, conn_ = -1, port_ = 0;
  std::string buf_;
};

// Both routes start from the same input: one sends the encoded MIDI bytes to rawPort, the other
// the unpacked fields as JSON to jsonPort.
std::string inputShow(const std::string& port, int rawPort, int jsonPort, bool rawOverTcp = false) {
  // Both variants stop just before the port number, so that the same tail completes either of
  // them.
  const std::string raw = rawOverTcp ? "  - {id: raw, type: net.tcp.client, params: {host: 127.0.0.1, framing: RAW, port: "
                                     : "  - {id: raw, type: net.udp.client, params: {host: 127.0.0.1, port: ";
  return "modules:\n"
         "  - {id: keys, type: midi.input, params: {port: \"" + port + "\"}}\n" +
         raw + std::to_string(rawPort) + "}}\n"
         "  - {id: fields, type: net.udp.client, params: {host: 127.0.0.1, port: " + std::to_string(jsonPort) + "}}\n"
         "routes:\n"
         "  - input: keys\n"
         "    processors:\n"
         "      - {type: midi.message.encode}\n"
         "      - {type: router.output, params: {module: raw}}\n"
         "  - input: keys\n"
         "    processors:\n"
         "      - {type: midi.message.unpack}\n"
         "      - {type: json.encode}\n"
         "      - {type: router.output, params: {module: fields}}\n";
}

TEST_F(MIDIPorts, NoteOnAndWholeSysexReachTheRoutes) {
  testing::UdpSocket raw, fields;
  // The first word of the port's full name ("peerNNN:lights-out") finds it.
  Child& v = Run(inputShow(client_, raw.Port(), fields.Port()));
  ASSERT_TRUE(v.WaitForStderr("listening")) << v.Stderr();

  // The low half of the status byte is the channel, counted from zero: 0x91 is a note on for
  // channel 1, 0x3C is note 60 and 0x64 velocity 100.
  peer_->Send("lights-out", {0x91, 0x3C, 0x64});
  EXPECT_EQ(raw.Receive(), bytes({0x91, 0x3C, 0x64})) << v.Stderr();
  EXPECT_EQ(fields.Receive(), R"({"Channel":1,"Note":60,"Velocity":100})");

  Bytes8 sysex(100);
  // Every data byte differs from its neighbours, so a lost or swapped piece would show. The mask
  // keeps them below 0x80, where no status byte can appear.
  for (size_t i = 0; i < sysex.size(); i++) sysex[i] = static_cast<uint8_t>(i & 0x7F);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  peer_->Send("lights-out", sysex);
  EXPECT_EQ(raw.Receive(), bytes(sysex));
}

TEST_F(MIDIPorts, RoutesSendByteExactMessages) {
  const int notes = FreeUdpPort(), controls = FreeUdpPort(), programs = FreeUdpPort(), raw = FreeUdpPort();
  auto in = [](const char* id, int port) {
    return std::string("  - {id: ") + id + ", type: net.udp.server, params: {port: " + std::to_string(port) + "}}\n";
  };
  // The first three routes ignore what the datagram says and build a fixed message; the raw route
  // hands the datagram's bytes to the output unchanged.
  Child& v = Run("modules:\n" + in("notes", notes) + in("controls", controls) + in("programs", programs) + in("raw", raw) +
                 "  - {id: synth, type: midi.output, params: {port: lights-in}}\n"
                 "routes:\n"
                 "  - input: notes\n"
                 "    processors:\n"
                 "      - {type: midi.note_on.create, params: {channel: '2', note: '60', velocity: '100'}}\n"
                 "      - {type: router.output, params: {module: synth}}\n"
                 "  - input: controls\n"
                 "    processors:\n"
                 "      - {type: midi.control_change.create, params: {channel: '1', control: '7', value: '127'}}\n"
                 "      - {type: router.output, params: {module: synth}}\n"
                 "  - input: programs\n"
                 "    processors:\n"
                 "      - {type: midi.program_change.create, params: {channel: '3', program: '5'}}\n"
                 "      - {type: router.output, params: {module: synth}}\n"
                 "  - input: raw\n"
                 "    processors:\n"
                 "      - {type: router.output, params: {module: synth}}\n"
);
  ASSERT_TRUE(v.WaitForStderr("port open")) << v.Stderr();
  // The output port opens in its module's start; retry until it carries.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!peer_->WaitFor("lights-in", 1, 100ms) && std::chrono::steady_clock::now() < deadline) SendUdp(notes, "x");
  // The loop above may have sent several triggers, so an unknown number of note ons can arrive.
  // The later checks therefore look for a certain message and not for a count.
  ASSERT_TRUE(peer_->WaitFor("lights-in", 1)) << v.Stderr();
  SendUdp(controls, "x");
  // Channel 1 gives the status byte 0xB1, control 7 is 0x07 and value 127 is 0x7F. One datagram is
  // enough here, as the output port is known to carry by now.
  ASSERT_TRUE(peer_->WaitForMessage("lights-in", {0xB1, 0x07, 0x7F})) << v.Stderr();
  SendUdp(programs, "x");
  ASSERT_TRUE(peer_->WaitForMessage("lights-in", {0xC3, 0x05})) << v.Stderr();
  // Bytes that spell a note-on are still no MIDI message value.
  SendUdp(raw, std::string("\x90\x3C\x7F", 3));
  EXPECT_TRUE(v.WaitForStderr("failed to send output: midi.output can only output midi.Message")) << v.Stderr();
  // Done after the refusal was logged: had the raw bytes gone out, 90 3C 7F would be in this list
  // and match none of the three messages.
  for (const auto& m : peer_->Got("lights-in")) {
    EXPECT_TRUE(m == (Bytes8{0x92, 0x3C, 0x64}) || m == (Bytes8{0xB1, 0x07, 0x7F}) || m == (Bytes8{0xC3, 0x05}))
        << "unexpected message of " << m.size() << " bytes";
  }
}

TEST_F(MIDIPorts, PortNamesMatchCaseSensitivelyAndNeverEmpty) {
  struct Case {
    std::string type, port, error;
  } cases[] = {
      {"midi.input", "PEER", "midi.input can't find input port: PEER"},
      {"midi.input", "", "midi.input can't find input port: "},
      {"midi.output", "Lights-In", "midi.output can't find output port: Lights-In"},
  };
  // Each round starts a new velmora and stops it before the next. The ports exist throughout, so
  // only the spelling can make the lookup fail.
  for (const auto& c : cases) {
    Child& v = Run("modules:\n  - {id: m, type: " + c.type + ", params: {port: \"" + c.port + "\"}}\n");
    EXPECT_TRUE(v.WaitForStderr(c.error)) << v.Stderr();
    // The technician's first question: which ports are there?
    EXPECT_TRUE(v.WaitForStderr(c.type == "midi.input" ? "lights-out" : "lights-in")) << v.Stderr();
    v.Signal(SIGINT);
    // A port that is not found does not end the process: it keeps running until SIGINT and then
    // exits with 0.
    EXPECT_EQ(v.Wait(), 0);
  }
}

TEST_F(MIDIPorts, UnknownBackEndStopsTheStart) {
  testing::WriteFile(dir_ + "/show.yaml", "modules:\n  - {id: m, type: midi.output, params: {port: x}}\n");
  std::string err;
  auto env = jack_->Env();
  // A back-end name that velmora does not accept here. Unlike a missing port, it must end the
  // start with exit code 2 and an error that names the variable.
  env["VELMORA_MIDI_API"] = "coreaudio";
  EXPECT_EQ(testing::RunVelmora({"--config", dir_ + "/show.yaml"}, &err, env), 2);
  EXPECT_NE(err.find("VELMORA_MIDI_API"), std::string::npos) << err;
}

// Whether the back-end cannot even list its ports (no ALSA sequencer, no
// JACK server) or lists none that match, the lookup says the same.
TEST(MIDIBackEnd, LookupFailureKeepsItsWordingWhenTheBackEndIsUnreachable) {
  if (!std::filesystem::exists(testing::VelmoraPath())) GTEST_SKIP() << "velmora is not built";
  const std::string dir = testing::TempDir();
  testing::WriteFile(dir + "/show.yaml",
                     "modules:\n  - {id: i, type: midi.input, params: {port: no-such-port}}\n"
                     "  - {id: o, type: midi.output, params: {port: no-such-port}}\n");
  // The second environment names a JACK server that nobody started, and forbids the library to
  // start one.
  const std::map<std::string, std::string> envs[] = {
      {{"VELMORA_MIDI_API", "alsa"}},
      {{"VELMORA_MIDI_API", "jack"}, {"JACK_DEFAULT_SERVER", "velmora-none-" + std::to_string(::getpid())},
       {"JACK_NO_START_SERVER", "1"}},
  };
  for (const auto& env : envs) {
    Child v({testing::VelmoraPath(), "--config", dir + "/show.yaml"}, env);
    // Both errors must come from the same run, so the failure of the input module does not keep
    // the output module from being tried.
    EXPECT_TRUE(v.WaitForStderr("error=\"midi.input can't find input port: no-such-port\"")) << v.Stderr();
    EXPECT_TRUE(v.WaitForStderr("error=\"midi.output can't find output port: no-such-port\"")) << v.Stderr();
    v.Signal(SIGINT);
    EXPECT_EQ(v.Wait(), 0);
  }
}

// The sound output and its input are there in both variants; withLights adds a second input,
// output and route. The sound note is the length of the datagram, so a test can mark its messages:
// "xx" arrives as note 2.
std::string twoOutputs(int a, int b, bool withLights) {
  std::string s = "modules:\n"
                  "  - {id: in-b, type: net.udp.server, params: {port: " + std::to_string(b) + "}}\n"
                  "  - {id: sound, type: midi.output, params: {port: sound-in}}\n";
  if (withLights) {
    s += "  - {id: in-a, type: net.udp.server, params: {port: " + std::to_string(a) + "}}\n"
         "  - {id: lights, type: midi.output, params: {port: lights-in}}\n";
  }
  s += "routes:\n"
       "  - input: in-b\n"
       "    processors:\n"
       "      - {type: midi.note_on.create, params: {channel: '0', note: '{{len .Payload}}', velocity: '1'}}\n"
       "      - {type: router.output, params: {module: sound}}\n";
  if (withLights) {
    s += "  - input: in-a\n"
         "    processors:\n"
         "      - {type: midi.note_on.create, params: {channel: '0', note: '64', velocity: '1'}}\n"
         "      - {type: router.output, params: {module: lights}}\n";
  }
  return s;
}

TEST_F(MIDIPorts, ReconfiguringOneModuleAwayLeavesTheOtherSending) {
  const int a = FreeUdpPort(), b = FreeUdpPort();
  Child& v = Run(twoOutputs(a, b, true));
  ASSERT_TRUE(v.WaitForStderr("port open")) << v.Stderr();
  // Sends the datagram again every 100 ms for up to ten seconds, because one sent before the UDP
  // server listens or the MIDI port is open is lost.
  auto carried = [&](int port, const std::string& peerPort, const std::string& text, const Bytes8& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      SendUdp(port, text);
      if (peer_->WaitForMessage(peerPort, want, 100ms)) return true;
    }
    return false;
  };
  ASSERT_TRUE(carried(a, "lights-in", "x", {0x90, 64, 1})) << v.Stderr();
  ASSERT_TRUE(carried(b, "sound-in", "xx", {0x90, 2, 1})) << v.Stderr();
  Reload(twoOutputs(a, b, false));
  ASSERT_TRUE(v.WaitForStderr("configuration reloaded") || v.WaitForStderr("reload")) << v.Stderr();
  // Three characters give note 3, which was not sent before the reload, so an older message cannot
  // satisfy this wait.
  EXPECT_TRUE(carried(b, "sound-in", "xxx", {0x90, 3, 1})) << v.Stderr();
  // And the port of the module that went away is closed: nothing reaches it.
  const size_t before = peer_->Got("lights-in").size();
  SendUdp(a, "x");
  // The retries may have left more than one message in lights-in, so the check is for growth past
  // the earlier count. It passes when 300 ms go by without any.
  EXPECT_FALSE(peer_->WaitFor("lights-in", before + 1, 300ms));
}

TEST_F(MIDIPorts, FloodWithRunningStatusAndTruncatedMessagesStaysInOrder) {
  TcpSink raw;
  // Only gives the JSON route somewhere to send to; this test does not read from it.
  testing::UdpSocket fields;
  Child& v = Run(inputShow("lights-out", raw.Port(), fields.Port(), true));
  ASSERT_TRUE(v.WaitForStderr("listening")) << v.Stderr();
  ASSERT_TRUE(raw.WaitConnected(10s)) << v.Stderr();
  constexpr int kMessages = 10000;
  // At most this many notes in flight past the newest one seen: the
  // receiving socket must not overflow.
  constexpr int kWindow = 100;
  std::atomic<int> seen{0};  // one past the newest message that arrived
  // Tells the sender to stop when the reading loop ends early, so that join does not wait for the
  // rest of the messages.
  std::atomic<bool> gaveUp{false};
  // From here to the join the checks must not return from the test: destroying a thread that is
  // still joinable ends the process. Hence the plain break below and no ASSERT.
  std::thread sender([&] {
    // About 10,000 a second: ten every millisecond. Every other message
    // leans on running status; every hundredth is followed by a cut-off
    // one that must be dropped.
    for (int i = 0; i < kMessages && !gaveUp; i++) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // With seen at 0, messages 0 to 100 go out and 101 waits. After five seconds it is sent
      // anyway, so a lost message cannot hold up the sender for good.
      while (i - seen.load() > kWindow && std::chrono::steady_clock::now() < deadline && !gaveUp) {
        std::this_thread::sleep_for(200us);
      }
      // The two data bytes carry the message number: 300 becomes note 44, velocity 2. The highest
      // velocity is 9999 / 128 = 78, so no number occurs twice.
      const uint8_t note = static_cast<uint8_t>(i % 128), vel = static_cast<uint8_t>((i / 128) % 128);
      if (i % 2 == 0) {
        peer_->Send("lights-out", {0x90, note, vel});
      } else {
        peer_->Send("lights-out", {note, vel});
      }
      // The note off lacks its second data byte. It follows an odd i, so the next message is an
      // even one with its own 0x90 and does not lean on the note off's status.
      if (i % 100 == 99) peer_->Send("lights-out", {0x80, 0x01});
      if (i % 10 == 9) std::this_thread::sleep_for(1ms);
    }
  });
  int received = 0, backwards = 0, repeats = 0, gaps = 0, strays = 0;
  std::string firstBackwards;
  while (seen.load() < kMessages) {
    // Note ons and note offs alone come through: three bytes each.
    auto d = raw.Read(3, 3s);
    if (!d) break;
    // A lost event next to a cut-off note off leaves running status on
    // note off: what follows decodes as note offs, which only a loss makes.
    if (static_cast<uint8_t>((*d)[0]) != 0x90) {
      strays++;
      continue;
    }
    // Undoes the sender's split: note 44 with velocity 2 is 44 + 128 * 2 = 300.
    const int got = static_cast<uint8_t>((*d)[1]) + 128 * static_cast<uint8_t>((*d)[2]);
    // The newest message once more counts as a repeat; anything older counts as backwards. All
    // backwards ones are counted, but only the first five are written down.
    if (got == seen.load() - 1) {
      repeats++;
    } else if (got < seen.load() && backwards++ < 5) {
      firstBackwards += std::to_string(got) + " after " + std::to_string(seen.load() - 1) + "; ";
    }
    // Counts jumps, not missing messages: with seen at 10, the arrival of 13 is one gap though 10,
    // 11 and 12 are absent.
    if (got > seen.load()) gaps++;
    // max keeps a late message from moving seen back, which would stall the sender's window and
    // make the following messages look like gaps.
    seen = std::max(seen.load(), got + 1);
    received++;
  }
  // Must be set before the join, since the sender may be waiting in its window loop for messages
  // that will not come.
  gaveUp = true;
  sender.join();
  // Never reordered.
  EXPECT_EQ(backwards, 0) << firstBackwards;
  // A JACK server starved of CPU skips clients that miss a cycle ("XRun" in
  // its log): their events of that cycle are gone, and a port whose writer
  // was skipped shows its last cycle's event again. Only then may messages
  // be missing or repeated.
  const std::string jackLog = jack_->Log();
  if (jackLog.find("XRun") == std::string::npos) {
    EXPECT_EQ(received, kMessages) << v.Stderr().substr(0, 4000) << "\nJACK: " << jackLog;
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(strays, 0);
    EXPECT_EQ(repeats, 0);
  } else {
    // With skipped cycles the losses cannot be predicted, so more than 1000 of the 10000 messages
    // is enough. The order was already checked above for both cases.
    EXPECT_GT(received, kMessages / 10) << v.Stderr().substr(0, 4000) << "\nJACK: " << jackLog;
  }
  EXPECT_TRUE(v.WaitForStderr("dropped MIDI input")) << "truncated messages are reported";
}

}  // namespace
}  // namespace velmora
