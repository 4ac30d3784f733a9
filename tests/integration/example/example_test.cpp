// The example show, as shipped, relays OSC between liblo's own tools.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/support/process.hpp"

namespace velmora {
namespace {

// The shell looks the tool up without running it, and the status alone gives the answer.
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The configuration shown under "## Configuration" in the README.
std::string ReadmeExample() {
  std::string readme = testing::ReadFile(std::string(VELMORA_SOURCE_DIR) + "/README.md");
  size_t at = readme.find("## Configuration");
  if (at == std::string::npos) return "";
  // The search starts at the heading, so a YAML block further up is not taken. If any of the three
  // marks is missing the result is empty, which the relay test refuses at its start.
  at = readme.find("```yaml\n", at);
  if (at == std::string::npos) return "";
  // Eight is the length of the opening fence with its newline.
  at += 8;
  size_t end = readme.find("```", at);
  return end == std::string::npos ? "" : readme.substr(at, end - at);
}

void RelaysOscFromOscsendToOscdump(std::string text) {
  ASSERT_FALSE(text.empty());
  // Free ports replace the three that the example names, so the test can run beside another relay.
  // The rest of the text stays as shipped.
  int in = testing::FreePort(SOCK_DGRAM), out = testing::FreePort(SOCK_DGRAM), api = testing::FreePort(SOCK_STREAM);
  text = std::regex_replace(text, std::regex("port: 9000"), "port: " + std::to_string(in));
  text = std::regex_replace(text, std::regex("port: 9001"), "port: " + std::to_string(out));
  text = std::regex_replace(text, std::regex("port: 8080"), "port: " + std::to_string(api));
  std::string cfg = testing::TempDir() + "/show.yaml";
  testing::WriteFile(cfg, text);

  // Into a pipe, oscdump would hold its output back in a block buffer. With stdbuf -oL each line
  // arrives as soon as it is written.
  testing::Child dump({"/usr/bin/stdbuf", "-oL", "/usr/bin/oscdump", std::to_string(out)});
  testing::Child velmora({testing::VelmoraPath(), "--config", cfg, "--log-level", "debug"});
  ASSERT_TRUE(velmora.WaitForStderr("msg=running component=module id=osc-in")) << velmora.Stderr();
  // Until both sockets are up, repeat the message; oscdump shows each one.
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    std::string cmd = "oscsend 127.0.0.1 " + std::to_string(in) + " /fader/1 i 42";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    usleep(100000);
    // The address sent was /fader/1, so the prefix /velmora shows that the message went through
    // the route.
    seen = dump.Stdout().find("/velmora/fader/1 i 42") != std::string::npos;
  }
  EXPECT_TRUE(seen) << dump.Stdout() << velmora.Stderr();
  // A message whose first argument is no integer fails its route only.
  std::system(("oscsend 127.0.0.1 " + std::to_string(in) + " /x s hello").c_str());
  // The log puts its messages in quotes and escapes those inside, so the text to find has a
  // backslash before each quote.
  ASSERT_TRUE(velmora.WaitForStderr("strconv.ParseInt: parsing \\\"hello\\\": invalid syntax"));
  std::system(("oscsend 127.0.0.1 " + std::to_string(in) + " /fader/2 i 7").c_str());
  for (int i = 0; i < 50 && dump.Stdout().find("/velmora/fader/2 i 7") == std::string::npos; ++i) usleep(100000);
  // This message follows the failed one, so its arrival shows that the route still works.
  EXPECT_NE(dump.Stdout().find("/velmora/fader/2 i 7"), std::string::npos) << dump.Stdout();
  velmora.Signal(SIGINT);
  EXPECT_EQ(velmora.Wait(), 0);
}

TEST(ExampleShow, RelaysOscFromOscsendToOscdump) {
  if (!Have("oscsend") || !Have("oscdump")) GTEST_SKIP() << "liblo-tools (oscsend, oscdump) not installed";
  RelaysOscFromOscsendToOscdump(testing::ReadFile(std::string(VELMORA_SOURCE_DIR) + "/examples/show.yaml"));
}

// The README's example must work as shown.
TEST(ExampleShow, ReadmeConfigurationRelaysOsc) {
  if (!Have("oscsend") || !Have("oscdump")) GTEST_SKIP() << "liblo-tools (oscsend, oscdump) not installed";
  RelaysOscFromOscsendToOscdump(ReadmeExample());
}

}  // namespace
}  // namespace velmora
