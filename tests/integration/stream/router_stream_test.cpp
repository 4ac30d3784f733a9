// The stream modules inside a running router: net.tcp.server relayed by
// router.output to net.tcp.client and to serial.client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/config/config.hpp"
#include "tests/integration/stream/stream_helpers.hpp"
#include "velmora/router.hpp"

namespace velmora {
namespace {

using namespace streamtest;
using ::testing::HasSubstr;

// Runs a whole router between real peers and checks what comes out at the far end. Relay writes a
// configuration with one route from a TCP server to a chosen output module, Cfg decodes it, and
// RunningRouter builds the router and runs it on its own thread until Stop. Each test creates its
// far peer or log capture before the router, so these outlive it when the scope ends.
config::Config Cfg(const std::string& text) {
  auto v = json::Decode(text);
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value; hence the
  // explicit fallback to an empty configuration.
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok()) return {};
  auto c = config::FromValue(*v);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : config::Config{};
}

class RunningRouter {
 public:
  explicit RunningRouter(const std::string& configJson) {
    auto built = Router::NewRouter(Cfg(configJson));
    // A module that could not be built fails the test, but the router is still started with what
    // it has.
    if (built.moduleErrors) {
      for (const auto& e : *built.moduleErrors) ADD_FAILURE() << "module " << e.Config.Id << ": " << e.Error;
    }
    router_ = std::move(built.router);
    // router_ must be set before this, as the new thread uses it at once.
    thread_ = std::thread([this] { router_->Start(Context::Background()); });
  }
  ~RunningRouter() { Stop(); }
  // May be called again: after the first join the thread is no longer joinable, so the destructor
  // does nothing following an explicit Stop.
  void Stop() {
    if (!thread_.joinable()) return;
    router_->Stop();
    thread_.join();
  }

 private:
  std::unique_ptr<Router> router_;
  std::thread thread_;
};

// Both parameter arguments are pasted in unquoted, so they must already be JSON objects.
std::string Relay(const std::string& inParams, const std::string& outType, const std::string& outParams) {
  return R"({"modules":[{"id":"in","type":"net.tcp.server","params":)" + inParams + R"(},{"id":"out","type":")" +
         outType + R"(","params":)" + outParams +
         R"(}],"routes":[{"input":"in","processors":[{"type":"router.output","params":{"module":"out"}}]}]})";
}

TEST(StreamRouter, TcpServerToTcpClient) {
  TcpListenPeer far;
  ASSERT_TRUE(far.Ok());
  const uint16_t port = FreeTcpPort();
  RunningRouter router(Relay(ServerParams(port, "LF"), "net.tcp.client", ClientParams(far.Port(), "CRLF")));
  // Waiting for the connection before sending ensures the first line has somewhere to go.
  auto farConn = far.Accept();
  ASSERT_TRUE(farConn) << "net.tcp.client did not connect";
  auto sender = TcpConn::Connect(port);
  ASSERT_TRUE(sender);
  // The second line is split across two sends, so the server has to hold "cue" until its LF
  // arrives. Each line leaves as 7 bytes, 14 together.
  ASSERT_TRUE(sender->Send("cue 1\ncue"));
  ASSERT_TRUE(sender->Send(" 2\n"));
  // Reframed on the way: LF in, CRLF out.
  EXPECT_EQ(Text(farConn->Read(14)), "cue 1\r\ncue 2\r\n");
  // Taken before Stop, so the bound covers the join and both connections closing.
  const auto stopping = Clock::now();
  router.Stop();
  EXPECT_TRUE(farConn->WaitClosed());
  EXPECT_TRUE(sender->WaitClosed());
  // Stop comes back well within the modules' bound.
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
}

TEST(StreamRouter, TcpServerToSerialClient) {
  if (!PtyPair::Available()) GTEST_SKIP() << "socat is not installed (Debian package socat)";
  const std::string dir = testing::TempDir();
  {
    PtyPair pair(dir);
    ASSERT_TRUE(pair.Ready());
    PtyEnd far(pair.B());
    const uint16_t port = FreeTcpPort();
    RunningRouter router(Relay(ServerParams(port, "RAW"), "serial.client", SerialParams(pair.A(), "SLIP", 0)));
    auto sender = TcpConn::Connect(port);
    ASSERT_TRUE(sender);
    // The serial port may open after the first input; send until it is.
    Bytes got;
    ASSERT_TRUE(Eventually([&] {
      sender->Send(Bytes{0xC0});
      // Reads at most one frame's length; the 100 ms limit also paces the resending.
      got = far.Read(4, milliseconds(100));
      return !got.empty();
    }));
    // Every frame is the same, so the first four bytes are one of them.
    Bytes rest = far.Read(4 - got.size());
    // The first read may have ended partway through a frame. With all four bytes already there,
    // the second read asks for 0 and returns at once.
    got.insert(got.end(), rest.begin(), rest.end());
    // The payload 0xC0 is SLIP's own delimiter, so it travels as 0xDB 0xDC between two delimiters.
    EXPECT_EQ(got, (Bytes{0xC0, 0xDB, 0xDC, 0xC0}));
  }
  std::filesystem::remove_all(dir);
}

TEST(StreamRouter, OutputErrorsReachTheRoute) {
  LogCapture logs;
  const uint16_t port = FreeTcpPort();
  // Nobody listens here, so the dial is refused.
  const uint16_t closed = FreeTcpPort();
  RunningRouter router(Relay(ServerParams(port, "LF"), "net.tcp.client", ClientParams(closed, "LF")));
  auto sender = TcpConn::Connect(port);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->Send("go\n"));
  EXPECT_TRUE(logs.WaitFor({"unable to process input",
                            "router.output failed to send output: dial tcp 127.0.0.1:" + std::to_string(closed) +
                                ": connect: connection refused"}));
}

}  // namespace
}  // namespace velmora
