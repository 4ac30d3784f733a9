// The real command with script.js and script.wasm routes: payloads flow
// through both engines, a reload replaces the engines under traffic, and an
// interrupt still ends the process in order with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace velmora
