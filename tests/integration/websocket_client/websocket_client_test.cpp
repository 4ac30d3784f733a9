// websocket.client in the real command against the npm "ws" server: text
// and binary both ways, reconnection, wss trusted through SSL_CERT_FILE,
// and servers that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "tests/integration/websocket_client/peers.hpp"

namespace velmora::peers {
namespace {

const std::string kServerScript = std::string(VELMORA_SOURCE_DIR) + "/tests/node/wsserver/server.js";

// The script alone is not enough: the package.json of ws is there only once the package has been
// installed next to it.
bool haveNodeServer() {
  return !FindTool("node").empty() &&
         std::filesystem::exists(std::string(VELMORA_SOURCE_DIR) + "/tests/node/wsserver/node_modules/ws/package.json");
}

// The npm "ws" server; Port() once it listens.
class WsServer {
 public:
  // Port 0 lets the server choose, so the number is read back from its own output: "listening
  // 40123" loses its first 10 characters and gives 40123. If that line does not come in time,
  // port_ stays 0, which the tests check before they go on.
  explicit WsServer(int port = 0, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{FindTool("node"), kServerScript, "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p = std::make_unique<Process>(argv);
    auto line = p->WaitForPrefix("listening ");
    if (line) port_ = std::stoi(line->substr(10));
  }
  int Port() const { return port_; }
  std::unique_ptr<Process> p;

 private:
  int port_ = 0;
};

// The command with one websocket.client "ws" and UDP ends around it:
// whatever ws receives comes to sink as JSON; datagrams to bin go out as
// binary messages, to text as text messages; relay → relaySink never
// touches ws.
class Velmora {
 public:
  // The UDP sinks are members set up before this body runs, so their ports are known when the
  // configuration is written. bin, text and relay are only numbers here: the command binds them
  // itself. The constructor returns without waiting for that, so a test has to see a connection or
  // a relayed datagram before it relies on the command.
  Velmora(const TempDir& dir, const std::string& name, const std::string& url,
          const std::map<std::string, std::string>& env = {}, const std::string& extraRoutes = "")
      : log_(dir.path() + "/" + name + ".log"), bin(FreeUdpPort()), text(FreeUdpPort()), relay(FreeUdpPort()) {
    const std::string config = dir.path() + "/" + name + ".yaml";
    auto udpServer = [](const std::string& id, int port) {
      return "  - id: " + id + "\n    type: net.udp.server\n    params:\n      ip: 127.0.0.1\n      port: " +
             std::to_string(port) + "\n      bufferSize: 65535\n";
    };
    auto udpClient = [](const std::string& id, int port) {
      return "  - id: " + id + "\n    type: net.udp.client\n    params:\n      host: 127.0.0.1\n      port: " +
             std::to_string(port) + "\n";
    };
    auto output = [](const std::string& module) {
      return "      - type: router.output\n        params:\n          module: " + module + "\n";
    };
    // extraRoutes lands straight after the last route, so it has to be whole list items with the
    // same indentation. A further route on an input already listed runs beside the one given here.
    WriteFile(config, "api:\n  enabled: false\n  port: 8080\nmodules:\n  - id: ws\n    type: websocket.client\n"
                      "    params:\n      url: \"" + url + "\"\n" +
                          udpServer("bin", bin) + udpServer("text", text) + udpServer("relay", relay) +
                          udpClient("sink", sink.Port()) + udpClient("relaySink", relaySink.Port()) +
                          "routes:\n"
                          "  - input: ws\n    processors:\n      - type: json.encode\n" + output("sink") +
                          "  - input: bin\n    processors:\n" + output("ws") +
                          "  - input: text\n    processors:\n      - type: string.decode\n" + output("ws") +
                          "  - input: relay\n    processors:\n" + output("relaySink") + extraRoutes);
    // The child's standard error goes to log_, which is what Log() reads. An empty value in env
    // removes that variable from the inherited environment instead of setting it to nothing.
    p = std::make_unique<Process>(
        std::vector<std::string>{VelmoraBinary(), "--config", config, "--log-level", "debug"}, log_, env);
  }
  std::string Log() const { return ReadFile(log_); }
  // Reads the whole log again at each try and matches anywhere in it, so a line from earlier in
  // the test counts too. Waiting for a second occurrence needs a check of its own.
  bool Logged(const std::string& text, std::chrono::milliseconds limit = kDeadline) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  // Interrupts and returns the exit status (-1: still running at the limit).
  int Interrupt(std::chrono::milliseconds limit = 5s) {
    // Running into the limit does not end the process; the destructor of p kills it later.
    p->Signal(SIGINT);
    return p->Wait(limit);
  }
  // Sends until the relay route answers: the command is up and routing.
  bool RelayFlows() const {
    // UDP drops what arrives before the command has bound its port, so a single datagram could be
    // lost for good. Each try therefore sends again.
    return WaitUntil([&] {
      src.SendTo(relay, "relay");
      auto got = relaySink.Receive(100ms);
      return got && *got == "relay";
    });
  }
  // Sends a text datagram until the server shows it (the UDP end is up).
  bool TextReaches(Process& server, const std::string& message) const {
    // Sends again at each try for the same reason as the relay check. Server lines that do not
    // match are thrown away, "connection /" for example, so a test that wants such a line must
    // read it before calling this.
    return WaitUntil([&] {
      src.SendTo(text, message);
      auto line = server.ReadLine(200ms);
      while (line && *line != "message text " + message) line = server.ReadLine(50ms);
      return line.has_value();
    });
  }

  std::unique_ptr<Process> p;
  Udp sink, relaySink, src;

 private:
  std::string log_;

 public:
  const int bin, text, relay;
};

class WebSocketClientTest : public ::testing::Test {
 protected:
  // A missing tool skips the test instead of failing it; after a skip in SetUp the test body does
  // not run.
  void SetUp() override {
    if (!std::filesystem::exists(VelmoraBinary())) GTEST_SKIP() << "the velmora command is not built";
    if (!haveNodeServer()) GTEST_SKIP() << "node or the ws package is missing: run tests/node/wsserver/install.sh";
  }
  static std::string url(int port, const std::string& path = "/") {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
  }
  // Each test gets a new fixture and so a new directory. It outlives the commands, which are
  // locals of the test body; two commands in one test need different names, or they would share
  // configuration and log.
  TempDir dir{"velmora-wsclient"};
};

TEST_F(WebSocketClientTest, TextAndBinaryBothWays) {
  WsServer server;
  ASSERT_GT(server.Port(), 0);
  // The query is there to show that it reaches the server along with the path.
  Velmora v(dir, "v", url(server.Port(), "/show?cue=1"));
  EXPECT_EQ(server.p->WaitForPrefix("connection ").value_or("none"), "connection /show?cue=1") << v.Log();
  ASSERT_TRUE(v.TextReaches(*server.p, "probe")) << v.Log();

  server.p->WriteLine("send hello world");
  EXPECT_EQ(v.sink.Receive().value_or("nothing"), "\"hello world\"");
  // AAH/ is the Base64 form of the bytes 00 01 FF: the 24 bits split into 0, 0, 7 and 63, which
  // are A, A, H and /. json.encode gives bytes in this form, inside quotes.
  server.p->WriteLine("binary AAH/");
  EXPECT_EQ(v.sink.Receive().value_or("nothing"), "\"AAH/\"") << "a binary message is bytes, not a string";
  // Nothing follows the space, so the message is empty; it must still come through as an empty
  // JSON string and not be dropped.
  server.p->WriteLine("send ");
  EXPECT_EQ(v.sink.Receive().value_or("nothing"), "\"\"");

  // The explicit length matters: built from the literal alone, the string would end at the leading
  // zero byte and be empty.
  v.src.SendTo(v.bin, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(server.p->ReadLine().value_or("nothing"), "message binary AAH/");
  // The last two bytes are one accented letter in UTF-8, so the text is longer in bytes than in
  // characters.
  v.src.SendTo(v.text, "cue 2 \xc3\xa9");
  EXPECT_EQ(server.p->ReadLine().value_or("nothing"), "message text cue 2 \xc3\xa9");

  // A stop says goodbye with a close frame.
  EXPECT_EQ(v.Interrupt(), 0) << v.Log();
  // 1000 is the WebSocket status for a normal closure. The command has already exited here, but
  // the server's line waits in the pipe until it is read.
  EXPECT_EQ(server.p->WaitForPrefix("close ").value_or("none"), "close 1000");
  EXPECT_NE(v.Log().find("msg=done component=module id=ws type=websocket.client"), std::string::npos) << v.Log();
}

TEST_F(WebSocketClientTest, ReconnectsWhenTheServerComesBack) {
  auto first = std::make_unique<WsServer>();
  // Kept because the command's URL is fixed: the second server has to listen on this very port to
  // be found.
  const int port = first->Port();
  ASSERT_GT(port, 0);
  Velmora v(dir, "v", url(port));
  ASSERT_TRUE(first->p->WaitForPrefix("connection ")) << v.Log();
  first->p->WriteLine("exit");
  first->p->Wait();
  first.reset();
  // The loss must be noticed before the second server starts, otherwise the time measured below
  // would include more than the retry.
  ASSERT_TRUE(v.Logged("msg=\"read error\" component=module id=ws")) << v.Log();

  const auto since = std::chrono::steady_clock::now();
  WsServer second(port);
  // Also catches a second server that could not listen, since its port would then be 0.
  ASSERT_EQ(second.Port(), port);
  ASSERT_TRUE(second.p->WaitForPrefix("connection ", 8s)) << v.Log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  std::cout << "reconnected " << took.count() << " ms after the server came back\n";
  // One pause of 2 s and a quick dial fit well within 4 s. The wait above allows 8 s, so a late
  // reconnection fails here with its measured time instead of as a missing line.
  EXPECT_LT(took, 4s) << "the retry pause is 2 s";
  second.p->WriteLine("send again");
  EXPECT_EQ(v.sink.Receive().value_or("nothing"), "\"again\"");
  EXPECT_TRUE(v.TextReaches(*second.p, "back"));
  EXPECT_EQ(v.Interrupt(), 0);
}

TEST_F(WebSocketClientTest, WssTrustsTheCertificateNamedBySslCertFile) {
  const std::string openssl = FindTool("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is missing";
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  const std::string cmd = openssl + " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1" +
                          " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  WsServer server(0, {"--tls", cert, key});
  ASSERT_GT(server.Port(), 0);
  const std::string wss = "wss://127.0.0.1:" + std::to_string(server.Port()) + "/secure";

  {
    // The scope ends this command before the other two start, so it cannot reconnect and add a
    // "connection" line to the check at the end.
    Velmora v(dir, "trusted", wss, {{"SSL_CERT_FILE", cert}});
    EXPECT_EQ(server.p->WaitForPrefix("connection ").value_or("none"), "connection /secure") << v.Log();
    ASSERT_TRUE(v.TextReaches(*server.p, "over tls")) << v.Log();
    server.p->WriteLine("send sealed");
    EXPECT_EQ(v.sink.Receive().value_or("nothing"), "\"sealed\"");
    EXPECT_EQ(v.Interrupt(), 0);
  }
  // The system roots do not know the certificate, and it does not name
  // localhost: neither command gets through.
  Velmora untrusted(dir, "untrusted", wss, {{"SSL_CERT_FILE", ""}});
  // This one does trust the certificate, so only the host name can make it fail. The untrusted
  // command has the right name but, with SSL_CERT_FILE removed, not the certificate.
  Velmora misnamed(dir, "misnamed", "wss://localhost:" + std::to_string(server.Port()) + "/secure",
                   {{"SSL_CERT_FILE", cert}});
  for (Velmora* v : {&untrusted, &misnamed}) {
    EXPECT_TRUE(v->Logged("msg=\"connection error\" component=module id=ws type=websocket.client")) << v->Log();
    EXPECT_NE(v->Log().find("certificate verify failed"), std::string::npos) << v->Log();
  }
  // The trusted command's line was read above, so any "connection" line found now would come from
  // one of the two that must fail.
  EXPECT_FALSE(server.p->WaitForPrefix("connection ", 500ms));
}

TEST_F(WebSocketClientTest, HugeMessagesAndGarbageCostOnlyTheConnection) {
  WsServer server;
  Velmora v(dir, "v", url(server.Port()));
  ASSERT_TRUE(server.p->WaitForPrefix("connection ")) << v.Log();
  ASSERT_TRUE(v.RelayFlows()) << v.Log();

  // 50 MiB, about three times the limit of 16 MiB (16777216 bytes) that the error must name.
  server.p->WriteLine("big 52428800");
  EXPECT_TRUE(v.Logged("msg=\"read error\" component=module id=ws type=websocket.client "
                       "error=\"message larger than the limit of 16777216 bytes\""))
      << v.Log();
  // The relay route does not use ws, so its answer shows that the process and its other routes
  // outlived the error.
  EXPECT_TRUE(v.RelayFlows());
  // This also takes the reconnection line out of the pipe, so that the wait after the garbage can
  // only be met by another connection.
  ASSERT_TRUE(server.p->WaitForPrefix("connection ")) << "no reconnection after the huge message\n" << v.Log();

  server.p->WriteLine("garbage");
  // The huge message has already left one read error in the log, so the search for the second
  // starts just past the first.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string log = v.Log();
    size_t first = log.find("msg=\"read error\"");
    return first != std::string::npos && log.find("msg=\"read error\"", first + 1) != std::string::npos;
  })) << v.Log();
  EXPECT_TRUE(v.RelayFlows());
  ASSERT_TRUE(server.p->WaitForPrefix("connection ")) << "no reconnection after garbage\n" << v.Log();
  server.p->WriteLine("send still here");
  EXPECT_EQ(v.sink.Receive().value_or("nothing"), "\"still here\"");
  EXPECT_EQ(v.Interrupt(), 0) << v.Log();
}

// A route that answers on the connection its input came from runs inside
// the read loop's own hand-off: the answer must not wait for the next read.
TEST_F(WebSocketClientTest, AnEchoRouteAnswersOnTheSameConnection) {
  WsServer server;
  // This route runs beside the standard one, so each message goes both back to the server and to
  // sink.
  Velmora v(dir, "v", url(server.Port()), {},
            "  - input: ws\n    processors:\n      - type: router.output\n        params:\n          module: ws\n");
  ASSERT_TRUE(server.p->WaitForPrefix("connection ")) << v.Log();
  server.p->WriteLine("send marco");
  EXPECT_EQ(server.p->ReadLine().value_or("nothing"), "message text marco") << v.Log();
  server.p->WriteLine("binary AAH/");
  EXPECT_EQ(server.p->ReadLine().value_or("nothing"), "message binary AAH/") << v.Log();
  // Both messages have gone to sink by way of the other route; the text was sent first and is read
  // first.
  EXPECT_EQ(v.sink.Receive().value_or("nothing"), "\"marco\"");
  EXPECT_EQ(v.Interrupt(), 0);
}

TEST_F(WebSocketClientTest, ConcurrentOutputsArriveWhole) {
  WsServer server;
  // Four routes take every datagram of bin at once.
  std::string routes;
  // Three here and the one in the standard configuration make four.
  for (int i = 0; i < 3; ++i) {
    routes += "  - input: bin\n    processors:\n      - type: router.output\n        params:\n          module: ws\n";
  }
  Velmora v(dir, "v", url(server.Port()), {}, routes);
  ASSERT_TRUE(server.p->WaitForPrefix("connection ")) << v.Log();
  ASSERT_TRUE(v.TextReaches(*server.p, "ready")) << v.Log();

  constexpr int kDatagrams = 25;
  // A multiset, because each message is expected four times and the order in which the routes
  // write is open.
  std::multiset<std::string> want;
  for (int i = 0; i < kDatagrams; ++i) {
    // Lengths run from 3000 to 3168 bytes and letters from a to y, so no two datagrams are alike
    // and a cut or mixed message matches none of the expected ones.
    std::string d(3000 + i * 7, static_cast<char>('a' + i));
    for (int r = 0; r < 4; ++r) want.insert("message binary " + Base64(d));
    v.src.SendTo(v.bin, d);
  }
  std::multiset<std::string> got;
  while (got.size() < want.size()) {
    auto line = server.p->ReadLine();
    // A time-out ends the loop early; the comparison then shows which of the 100 messages are
    // missing.
    if (!line) break;
    got.insert(*line);
  }
  EXPECT_EQ(got, want) << v.Log();
  EXPECT_EQ(v.Interrupt(), 0);
}

TEST_F(WebSocketClientTest, WithoutAnAnsweringServer) {
  // Nothing listens: every dial fails, and outputs have no connection.
  Velmora refused(dir, "refused", url(FreeTcpPort()));
  EXPECT_TRUE(refused.Logged("msg=\"connection error\" component=module id=ws type=websocket.client "
                             "error=\"Connection refused\""))
      << refused.Log();
  // The datagram below is sent only once, so the command has to be routing by then.
  ASSERT_TRUE(refused.RelayFlows());
  refused.src.SendTo(refused.text, "lost");
  EXPECT_TRUE(refused.Logged("websocket.client client is not setup")) << refused.Log();

  // A listener that never accepts: the upgrade waits, and a stop ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname reads it back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes TCP connections for a listening socket even if nobody calls accept. The
  // dial therefore succeeds, and it is the answer to the upgrade request that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Velmora silent(dir, "silent", url(ntohs(a.sin_port)));
  ASSERT_TRUE(silent.RelayFlows());
  const auto since = std::chrono::steady_clock::now();
  // The limit makes a stop that waits for the server fail: it would give -1 instead of 0.
  EXPECT_EQ(silent.Interrupt(3s), 0) << silent.Log();
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()
            << " ms after the interrupt\n";
  EXPECT_EQ(refused.Interrupt(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace velmora::peers
