// Reconfigurations of a UDP relay while 50,000 datagrams a second flow
// through it: updates wait for the dispatches in flight instead of being
// refused, and the new generation routes only once its outputs are set up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using testing::CountOf;

// 50 datagrams every millisecond, until stopped.
class Traffic {
 public:
  // The thread holds this, so the object has to stay where it was built for as long as the thread
  // runs.
  explicit Traffic(int port) : thread_([this, port] { run(port); }) {}
  // The flag goes up before the join, or run would not return. In both tests this object is
  // declared after the child process and is destroyed before it, so datagrams still flow while the
  // relay handles SIGINT.
  ~Traffic() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(int port) {
    testing::UdpSocket s;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      for (int i = 0; i < 50; ++i) s.SendTo(port, "ping");
      // The next deadline is counted from the last one, not from the present time, so a late burst
      // is made up for: after a 3 ms delay the following bursts go out without sleeping until the
      // schedule is met again.
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }
  // Must stay above thread_: members are initialised in the order of declaration, and run reads
  // this flag as soon as the thread starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Relay {
  // The ports have to be set before the file is written, because Yaml reads them.
  Relay() {
    outPort = out.Port();
    inPort = testing::FreeUdpPort();
    apiPort = testing::FreePort();
    path = testing::TempDir() + "/show.yaml";
    testing::WriteFile(path, Yaml());
  }
  std::string Yaml() const {
    return "api:\n  enabled: true\n  port: " + std::to_string(apiPort) +
           "\nmodules:\n  - id: in\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " +
           std::to_string(inPort) + "}\n  - id: out\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: " +
           std::to_string(outPort) +
           "}\nroutes:\n  - input: in\n    processors:\n      - type: router.output\n        params: {module: out}\n";
  }
  // Describes the same modules and route as Yaml. Keep the two in step, so that a PUT replaces the
  // running configuration with an equal one and the relay goes on using the same ports.
  std::string Json() const {
    return R"({"api":{"enabled":true,"port":)" + std::to_string(apiPort) +
           R"(},"modules":[{"id":"in","type":"net.udp.server","params":{"ip":"127.0.0.1","port":)" +
           std::to_string(inPort) + R"(}},{"id":"out","type":"net.udp.client","params":{"host":"127.0.0.1","port":)" +
           std::to_string(outPort) +
           R"(}}],"routes":[{"input":"in","processors":[{"type":"router.output","params":{"module":"out"}}]}]})";
  }
  testing::UdpSocket out;
  int outPort = 0, inPort = 0, apiPort = 0;
  std::string path;
};

TEST(UpdateUnderTraffic, TwoHundredReloadsAreAppliedAndNeverRouteBeforeTheOutputIsSetUp) {
  // Nothing reads relay.out in this test. What its buffer cannot hold is dropped, which does no
  // harm since only the log is judged.
  Relay relay;
  testing::Child c({testing::VelmoraPath(), "--config", relay.path});
  ASSERT_TRUE(c.WaitForStderr("msg=running component=router"));
  Traffic traffic(relay.inPort);
  for (int i = 1; i <= 200; ++i) {
    c.Signal(SIGHUP);
    bool handled = false;
    for (int t = 0; t < 1000 && !handled; ++t) {
      std::string err = c.Stderr();
      // Failures count as handled too, so a refused reload does not stall the loop but shows up in
      // the exact count of 200 below.
      handled = CountOf(err, "configuration reloaded successfully") + CountOf(err, "failed to update router config") >=
                static_cast<size_t>(i);
      if (!handled) usleep(5000);
    }
    ASSERT_TRUE(handled) << "hang-up " << i << " not handled\n" << c.Stderr().substr(0, 4000);
  }
  std::string err = c.Stderr();
  EXPECT_EQ(CountOf(err, "configuration reloaded successfully"), 200u);
  EXPECT_THAT(err, Not(HasSubstr("config update in progress")));
  EXPECT_THAT(err, Not(HasSubstr("client is not setup")));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

TEST(UpdateUnderTraffic, PutsAreNotRefusedWhileDatagramsFlow) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  Relay relay;
  testing::Child c({testing::VelmoraPath(), "--config", relay.path});
  ASSERT_TRUE(c.WaitForStderr("msg=running component=router"));
  Traffic traffic(relay.inPort);
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.apiPort) + "/api/v1/config";
  for (int i = 0; i < 30; ++i) {
    // The body is thrown away and only the status code goes to stdout. Refused connections are
    // retried, so a moment with nobody listening on the API port does not fail the PUT.
    testing::Child put({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--retry-connrefused", "--retry",
                        "20", "--retry-delay", "0", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                        relay.Json(), url});
    // Without its fail option curl exits with 0 even on an HTTP error, so this proves only that an
    // answer came; the status is compared separately.
    ASSERT_EQ(put.Wait(), 0) << put.Stderr();
    EXPECT_EQ(put.Stdout(), "200") << "PUT " << i;
  }
  // The relay still relays.
  bool relayed = false;
  for (int i = 0; i < 20 && !relayed; ++i) {
    auto got = relay.out.Receive(200ms);
    // An empty result means the 200 ms ran out, hence the test of got first. Four bytes is the
    // size of a ping.
    relayed = got && got->size() == 4;
  }
  EXPECT_TRUE(relayed);
  EXPECT_THAT(c.Stderr(), Not(HasSubstr("client is not setup")));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace velmora
