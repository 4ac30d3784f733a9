// The npm nats client (tests/node/nats) against the embedded server, and
// against nats-server as the reference for the same script.
#include <gtest/gtest.h>

#include "lib/natsd/server.hpp"
#include "tests/integration/natsd/peers.hpp"

namespace velmora::msgtest {
namespace {

// Runs one Node script against a server's URL and compares its exit code and entire output with a
// fixed text. Both tests expect the same text, so a failure against the embedded server alone
// points at that server and not at the script.
const std::string kClientDir = std::string(VELMORA_SOURCE_DIR) + "/tests/node/nats";

std::string runClient(const std::string& url) {
  testing::Child node({FindTool("node"), kClientDir + "/client.js", url});
  int rc = node.Wait(30s);
  // Standard error follows standard output in the same string, so a lone warning from node breaks
  // the match, and the message of a failing script appears in the test's output.
  return "rc=" + std::to_string(rc) + "\n" + node.Stdout() + node.Stderr();
}

const std::string kAllOk = "rc=0\nok wildcard\nok request\nok noresponders\nok queue\nok done\n";

class NpmNats : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node alone is not enough: the script needs the installed package beside it.
    if (FindTool("node").empty() || !std::filesystem::exists(kClientDir + "/node_modules/nats/package.json")) {
      GTEST_SKIP() << "node or the nats package is missing: run tests/node/nats/install.sh";
    }
  }
};

TEST_F(NpmNats, ClientWorksAgainstTheEmbeddedServer) {
  natsd::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  natsd::Server server(o);
  server.Start();
  ASSERT_TRUE(server.ReadyForConnections(5s)) << server.StartError();
  EXPECT_EQ(runClient(server.ClientURL()), kAllOk);
}

TEST_F(NpmNats, SameScriptPassesAgainstNatsServer) {
  if (!NatsServerProcess::Available()) GTEST_SKIP() << "nats-server is not installed";
  NatsServerProcess ref;
  ASSERT_TRUE(ref.Ready());
  EXPECT_EQ(runClient(ref.URL()), kAllOk);
}

}  // namespace
}  // namespace velmora::msgtest
