// OSC through a real router with real peers: liblo's oscsend talks to a
// net.udp.server, the route decodes, rebuilds and encodes each message, and
// a net.udp.client hands the result to liblo's oscdump.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.hpp"
#include "lib/json/json.hpp"
#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"
#include "velmora/router.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FindTool;
using testing::FreeUdpPort;
using Process = testing::LineChild;

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A router running in a thread of its own until dropped.
class RunningRouter {
 public:
  explicit RunningRouter(const std::string& configJson) {
    auto v = json::Decode(configJson);
    EXPECT_TRUE(v.ok()) << configJson;
    auto cfg = config::FromValue(v.ok() ? *v : Value::OfMap({}));
    EXPECT_TRUE(cfg.ok());
    auto built = Router::NewRouter(cfg.ok() ? *cfg : config::Config{});
    if (built.moduleErrors) {
      for (const auto& e : *built.moduleErrors) ADD_FAILURE() << "module " << e.Config.Id << ": " << e.Error;
    }
    if (built.routeErrors) {
      for (const auto& e : *built.routeErrors) ADD_FAILURE() << "route " << e.Index << ": " << e.Error;
    }
    router_ = std::move(built.router);
    thread_ = std::thread([this] { router_->Start(Context::Background()); });
  }
  ~RunningRouter() {
    router_->Stop();
    thread_.join();
  }
  RunningRouter(const RunningRouter&) = delete;
  RunningRouter& operator=(const RunningRouter&) = delete;

 private:
  std::unique_ptr<Router> router_;
  std::thread thread_;
};

// The route under test: every received message comes out under /velmora
// with its argument count, its first two arguments and the source id.
std::string RelayConfig(uint16_t in, uint16_t out) {
  return R"({"modules":[
      {"id":"in","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" +
         std::to_string(in) + R"(}},
      {"id":"out","type":"net.udp.client","params":{"host":"127.0.0.1","port":)" +
         std::to_string(out) + R"(}}],
    "routes":[{"input":"in","processors":[
      {"type":"osc.message.decode"},
      {"type":"osc.message.create","params":{"address":"/velmora{{.Payload.Address}}",
        "args":["{{len .Payload.Args}}","{{(index .Payload.Args 0).Value}}",
                "{{(index .Payload.Args 1).Value}}-{{.Source}}","ignored"],
        "types":"ifsT"}},
      {"type":"osc.message.encode"},
      {"type":"router.output","params":{"module":"out"}}]}]})";
}

// oscdump's line without its leading time tag column.
std::string AfterTimeTag(const std::string& line) {
  auto space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

bool Send(const std::string& oscsend, uint16_t port, const std::vector<std::string>& message) {
  std::vector<std::string> argv = {"timeout", "10", oscsend, "127.0.0.1", std::to_string(port)};
  argv.insert(argv.end(), message.begin(), message.end());
  Process p(argv);
  return p.started() && p.Wait(Clock::now() + 15s) == 0;
}

TEST(OscPeers, OscsendThroughTheRouterToOscdump) {
  const std::string oscsend = FindTool("oscsend");
  const std::string oscdump = FindTool("oscdump");
  if (oscsend.empty() || oscdump.empty()) GTEST_SKIP() << "oscsend/oscdump not found (Debian package liblo-tools)";

  const uint16_t out = FreeUdpPort();
  Process dump({"timeout", "120", "stdbuf", "-oL", oscdump, "-L", std::to_string(out)});
  ASSERT_TRUE(dump.started());
  const uint16_t in = FreeUdpPort();
  RunningRouter router(RelayConfig(in, out));

  // The server and oscdump bind in their own time: probe until the whole
  // path answers.
  auto showsAddress = [](const std::string& address) {
    return [address](const std::string& l) { return AfterTimeTag(l).starts_with(address + " "); };
  };
  bool ready = false;
  for (auto deadline = Clock::now() + 30s; !ready && Clock::now() < deadline;) {
    ASSERT_TRUE(Send(oscsend, in, {"/probe", "is", "0", "p"}));
    ready = dump.WaitForLine(Process::kOut, showsAddress("/velmora/probe"), Clock::now() + 300ms).has_value();
  }
  ASSERT_TRUE(ready) << "nothing came through; oscdump stderr:\n" << Joined(dump.Lines(Process::kErr));

  const struct {
    std::vector<std::string> message;  // oscsend's address, types and values
    std::string address;               // what comes out, or empty: nothing
    std::string line;                  // oscdump's line after its time tag
  } cases[] = {
      {{"/fader/1", "fs", "0.5", "hello"}, "/velmora/fader/1", "/velmora/fader/1 ifsT 2 0.500000 \"hello-in\" #T"},
      {{"/n", "is", "42", "x"}, "/velmora/n", "/velmora/n ifsT 2 42.000000 \"x-in\" #T"},
      {{"/wide", "dhT", "1000000", "-9000000000"},
       "/velmora/wide",
       "/velmora/wide ifsT 3 1000000.000000 \"-9000000000-in\" #T"},
      // No second argument: the template fails, the route ends, nothing is
      // sent, and the next message still goes through.
      {{"/short", "f", "1"}, "", ""},
      // "abc" is no number for the f argument.
      {{"/text", "ss", "abc", "d"}, "", ""},
      {{"/after", "sf", "2.25", "3"}, "/velmora/after", "/velmora/after ifsT 2 2.250000 \"3-in\" #T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message[0]);
    ASSERT_TRUE(Send(oscsend, in, c.message));
    if (c.address.empty()) continue;
    // Order holds on the loopback, so the next line that is no late probe is
    // this message's.
    auto line = dump.WaitForLine(
        Process::kOut, [](const std::string& l) { return !AfterTimeTag(l).starts_with("/velmora/probe "); },
        Clock::now() + 10s);
    ASSERT_TRUE(line.has_value()) << "oscdump showed nothing for " << c.message[0];
    EXPECT_EQ(AfterTimeTag(*line), c.line);
  }
  EXPECT_EQ(Joined(dump.Lines(Process::kErr)), "") << "oscdump reported errors";
}

}  // namespace
}  // namespace velmora
