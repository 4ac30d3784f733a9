// The real command with script.js and script.wasm routes: payloads flow
// through both engines, a reload replaces the engines under traffic, and an
// interrupt still ends the process in order with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/process.hpp"
#include "tests/unit/scripts/wasm_fixtures.hpp"

namespace velmora {
namespace {

std::string Config(const std::string& program, const std::string& plugin) {
  return "modules:\n"
         "  - id: tick\n"
         "    type: time.interval\n"
         "    params: {duration: 25}\n"
         "routes:\n"
         "  - input: tick\n"
         "    processors:\n"
         "      - type: script.js\n"
         "        params:\n"
         "          program: \"" + program + "\"\n"
         "      - type: script.wasm\n"
         "        params: {path: '" + plugin + "'}\n"
         "      - type: debug.log\n";
}

TEST(ScriptsCommand, EnginesSurviveReloadAndInterrupt) {
  WASM_FIXTURE(echo, "echo");
  const std::string cfg = testing::TempDir() + "/scripts.yaml";
  testing::WriteFile(cfg, Config("var n = (typeof n === 'number' ? n : 0) + 1; payload = [104, 105]", echo));
  testing::Child c({testing::VelmoraPath(), "--config", cfg, "--log-level", "debug"});
  ASSERT_TRUE(c.WaitForStderr("payload=\"[104 105]\" payloadType=[]uint8")) << c.Stderr();

  // A reload is refused while a dispatch runs, so it may take a few tries.
  testing::WriteFile(cfg, Config("payload = [111, 107]", echo));
  bool reloaded = false;
  for (int attempt = 0; attempt < 20 && !reloaded; ++attempt) {
    c.Signal(SIGHUP);
    reloaded = c.WaitForStderr("payload=\"[111 107]\" payloadType=[]uint8", std::chrono::seconds(1));
  }
  ASSERT_TRUE(reloaded) << c.Stderr();

  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_THAT(c.Stderr(), ::testing::Not(::testing::HasSubstr("msg=\"unable to process input\"")));
}

int FreePort() { return testing::FreePort(SOCK_STREAM); }

struct Answer {
  std::string status;  // "000" when no answer came within the limit
  std::string body;
};

// curl with an overall limit, so that a request the server never answers
// shows as status 000 instead of hanging the test.
Answer Request(const std::string& method, const std::string& url, const std::string& bodyFile = "") {
  const std::string out = testing::TempDir() + "/answer";
  std::string cmd = "curl -s -m 15 -o '" + out + "' -w '%{http_code}' -X " + method + " ";
  if (!bodyFile.empty()) cmd += "-H 'Content-Type: application/json' --data-binary @'" + bodyFile + "' ";
  cmd += "'" + url + "'";
  Answer a;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) a.status += buf;
    ::pclose(p);
  }
  a.body = testing::ReadFile(out);
  return a;
}

// A plug-in whose start function never returns, sent through the control
// API: the update ends at the time limit with the route's error, and the
// API and later updates keep working.
TEST(ScriptsCommand, PluginThatNeverStartsDoesNotHangAnUpdate) {
  if (!testing::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
  WASM_FIXTURE(loop, "start-loop");
  WASM_FIXTURE(echo, "echo");
  const int port = FreePort();
  const std::string api = "{\"enabled\": true, \"port\": " + std::to_string(port) + "}";
  const std::string dir = testing::TempDir();
  const std::string cfg = dir + "/api.yaml";
  testing::WriteFile(cfg, "api: " + api + "\nmodules: []\nroutes: []\n");
  testing::Child c({testing::VelmoraPath(), "--config", cfg});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Request("GET", base + "/health").status == "200";
    if (!up) ::usleep(100 * 1000);
  }
  ASSERT_TRUE(up) << c.Stderr();

  auto config = [&](const std::string& plugin) {
    const std::string path = dir + "/put.json";
    testing::WriteFile(path, "{\"api\": " + api +
                                 ", \"modules\": [{\"id\": \"tick\", \"type\": \"time.interval\", \"params\": "
                                 "{\"duration\": 60000}}], \"routes\": [{\"input\": \"tick\", \"processors\": "
                                 "[{\"type\": \"script.wasm\", \"params\": {\"path\": \"" +
                                 plugin + "\", \"timeLimit\": 300}}]}]}");
    return path;
  };
  Answer stuck = Request("PUT", base + "/api/v1/config", config(loop));
  EXPECT_NE(stuck.status, "000") << "the update never answered";
  EXPECT_THAT(stuck.body, ::testing::HasSubstr("start function exceeded its time limit of 300 ms")) << stuck.body;
  Answer get = Request("GET", base + "/api/v1/config");
  EXPECT_EQ(get.status, "200") << get.body;
  Answer next = Request("PUT", base + "/api/v1/config", config(echo));
  EXPECT_EQ(next.status, "200") << next.body;

  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

}  // namespace
}  // namespace velmora
