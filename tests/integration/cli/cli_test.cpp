// The command end to end: options, exit statuses, logging, the
// configuration file, reload on hang-up and write-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/velmora/configfile.hpp"
#include "lib/json/json.hpp"
#include "tests/support/process.hpp"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Child;
using testing::RunVelmora;
using testing::TempDir;
using testing::WriteFile;

// Several of these files exist side by side under the same name, such as a good and a broken one
// in the first test, so the tests rely on TempDir() giving a different directory on each call.
std::string ConfigFile(const std::string& text) {
  std::string path = TempDir() + "/show.yaml";
  WriteFile(path, text);
  return path;
}

// One run of the command that must fail. The environment entries are passed along with the
// arguments, and wantStderr is only a part of the expected error output, not the whole of it.
struct FailureCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string wantStderr;
};

TEST(Command, FailuresEndWithStatusTwoAndTheErrorText) {
  std::string good = ConfigFile("");
  // This file is well-formed YAML with a known processor type, and is refused only because max 4
  // lies below min 5 when the route is built. It thus reaches a later stage than the misspelt key
  // or the unclosed bracket in the table.
  std::string badRoute = ConfigFile(
      "routes:\n  - input: a\n    processors:\n      - type: int.random\n        params: {min: 5, max: 4}\n");
  const FailureCase cases[] = {
      {{"--config", good, "--log-level", "Debug"}, {}, "unknown log level: Debug"},
      {{"--config", good}, {{"VELMORA_LOG_LEVEL", "INFO"}}, "unknown log level: INFO"},
      {{"--config", good, "--log-format", "xml"}, {}, "unknown log format: xml"},
      {{"--config", ""}, {}, "config path cannot be empty"},
      {{"--config", "/nonexistent/show.yaml"}, {}, "open /nonexistent/show.yaml: No such file or directory"},
      {{"--config", ConfigFile("modul: []\n")}, {}, "additionalProperties"},
      {{"--config", ConfigFile("api: [1, 2\n")}, {}, "yaml: line"},
      {{"--config", badRoute}, {}, "errors initializing modules or routes"},
      {{"--config", good, "stray"}, {}, "stray"},
      {{"--config", good, "--trace"}, {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, "failed to create trace exporter: "},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(RunVelmora(c.args, &err, c.env), 2) << c.wantStderr;
    EXPECT_THAT(err, HasSubstr(c.wantStderr));
  }
  std::string err;
  // Both modules are valid by themselves and differ in port, so only the repeated id can be
  // refused. The index in the log line counts from 0, which makes index=1 the second entry.
  std::string duplicate = ConfigFile(
      "modules:\n  - id: a\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: 9}\n"
      "  - id: a\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: 10}\n");
  EXPECT_EQ(RunVelmora({"--config", duplicate}, &err), 2);
  EXPECT_THAT(err, HasSubstr("msg=\"problem initializing module\" component=cmd index=1 error=\"module id already exists\""));
  EXPECT_THAT(err, HasSubstr("errors initializing modules or routes"));
  // The table checked only the closing summary for this file. This second run checks the line that
  // names the route and the reason; its status was already compared there.
  RunVelmora({"--config", badRoute}, &err);
  EXPECT_THAT(err, HasSubstr("msg=\"problem initializing route\" component=cmd index=0 "
                             "error=\"int.random max must be greater than min\""));
}

TEST(Command, VersionAndHelp) {
  Child v({testing::VelmoraPath(), "--version"});
  EXPECT_EQ(v.Wait(), 0);
  // MatchesRegex has to match the whole output, so an extra line on stdout or a missing final
  // newline fails. A text like "velmora version 1.2.3-abc" passes, while capitals in the suffix do
  // not.
  EXPECT_THAT(v.Stdout(), ::testing::MatchesRegex("velmora version [0-9]+\\.[0-9]+\\.[0-9]+-[0-9a-z]+\n"));
  Child h({testing::VelmoraPath(), "--help"});
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_THAT(h.Stdout(), HasSubstr("path to config file"));
  EXPECT_THAT(h.Stdout(), HasSubstr("enable OpenTelemetry tracing"));
}

TEST(Command, InterruptEndsInOrderWithStatusZero) {
  Child c({testing::VelmoraPath(), "--config", ConfigFile(""), "--log-level", "debug"});
  // Without this wait the signal could arrive during start-up, where the next test also accepts a
  // status other than 0.
  ASSERT_TRUE(c.WaitForStderr("msg=running component=router"));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  std::string err = c.Stderr();
  const char* order[] = {"msg=\"shutting down router\" component=cmd", "msg=stopping component=router",
                         "msg=\"waiting for modules to exit\" component=router", "msg=done component=router"};
  // Each search begins where the previous text was found, so the four texts must appear in this
  // order, though other lines may stand between them.
  size_t at = 0;
  for (const char* line : order) {
    size_t next = err.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << err;
    at = next;
  }
  // Checked apart from the ordered list: the line must be there, but its place among the router's
  // lines is left open.
  EXPECT_THAT(err, HasSubstr("msg=\"waiting for router to exit\" component=cmd"));
}

TEST(Command, InterruptDuringStartUpStillEndsInOrder) {
  Child c({testing::VelmoraPath(), "--config", ConfigFile("")});
  c.Signal(SIGINT);
  int status = c.Wait();
  // Nothing is awaited before the signal, so two endings are valid: 0 for an orderly stop, or 130
  // (128 + 2) if SIGINT ends the process before it is being handled.
  EXPECT_TRUE(status == 0 || status == 128 + SIGINT) << status;
}

TEST(Command, OptionWinsOverEnvironmentAndWarnDropsInfo) {
  // At warn level nothing says it runs; the control API answering does.
  const int port = testing::FreePort();
  std::string cfg = ConfigFile("api:\n  enabled: true\n  port: " + std::to_string(port) + "\n");
  Child c({testing::VelmoraPath(), "--config", cfg, "--log-level", "warn"}, {{"VELMORA_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Accepts(port); }));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  // Read only after the process has ended, so messages logged while shutting down are covered too.
  // If the environment's debug level had won, such lines would show up here.
  EXPECT_THAT(c.Stderr(), Not(HasSubstr("level=INFO")));
  EXPECT_THAT(c.Stderr(), Not(HasSubstr("level=DEBUG")));
}

TEST(Command, JsonLogLinesFromTheEnvironment) {
  Child c({testing::VelmoraPath()}, {{"VELMORA_CONFIG", ConfigFile("")}, {"VELMORA_LOG_FORMAT", "json"}});
  ASSERT_TRUE(c.WaitForStderr("\"running\""));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  std::string err = c.Stderr();
  std::istringstream lines(err);
  std::string line;
  int count = 0;
  // Each line on stderr must parse as JSON, so a single plain-text message among the log lines
  // fails the test.
  while (std::getline(lines, line)) {
    auto v = json::Decode(line);
    ASSERT_TRUE(v.ok()) << line;
    const Map& m = v->AsMap();
    EXPECT_TRUE(m.Contains("time") && m.Contains("level") && m.Contains("msg")) << line;
    if (m.Find("msg")->AsString() == "running") {
      EXPECT_EQ(m.Find("component")->AsString(), "router");
    }
    ++count;
  }
  // Keeps the loop from passing on almost no output.
  EXPECT_GE(count, 3);
}

TEST(Command, HangupReloadsAndKeepsTheRunningConfigOnABrokenFile) {
  std::string cfg = ConfigFile("");
  Child c({testing::VelmoraPath(), "--config", cfg});
  // SIGHUP ends a process that has not set up a handler, so the first one must wait until the
  // program is running.
  ASSERT_TRUE(c.WaitForStderr("msg=running"));
  WriteFile(cfg, "routes: [\n");
  c.Signal(SIGHUP);
  // Waiting for the failure before the file is rewritten makes sure that the first reload read the
  // broken text and not its replacement.
  ASSERT_TRUE(c.WaitForStderr("msg=\"failed to read config file\" component=cmd error="));
  WriteFile(cfg, "routes:\n  - input: a\n");
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitForStderr("msg=\"configuration reloaded successfully\" component=cmd"));
  EXPECT_THAT(c.Stderr(), HasSubstr("msg=\"received SIGHUP, reloading configuration\" component=cmd"));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

TEST(ConfigFile, EmptyFileAndMissingApiGetDefaults) {
  auto empty = app::readConfig(ConfigFile("# only a comment\n"));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(empty->Api.Enabled);
  EXPECT_EQ(empty->Api.Port, 8080);
  EXPECT_FALSE(empty->Modules);
  EXPECT_FALSE(empty->Routes);
  // The same configuration as YAML and as JSON, both stored under a .yaml name, must load to equal
  // results.
  auto yaml = app::readConfig(ConfigFile("routes:\n  - input: in\n    processors:\n      - type: debug.log\n"));
  auto json = app::readConfig(ConfigFile(R"({"routes":[{"input":"in","processors":[{"type":"debug.log"}]}]})"));
  ASSERT_TRUE(yaml.ok()) << yaml.error().Message();
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(config::ToJSON(*yaml), config::ToJSON(*json));
  // The default port applies when the whole api section is missing. A section that is present but
  // leaves out the port is an error and does not fall back to 8080.
  auto onlyEnabled = app::readConfig(ConfigFile("api:\n  enabled: true\n"));
  ASSERT_FALSE(onlyEnabled.ok());
  EXPECT_THAT(onlyEnabled.error().Message(), HasSubstr("port"));
}

TEST(ConfigFile, BadInputGivesClearErrors) {
  // The oversized file is 50 MiB: it must not outlive the test.
  testing::ScopedTempDir scoped;
  const std::string& dir = scoped.path();
  // The binary case passes its length of 3 because a string built from the bare literal would stop
  // at the leading zero byte and be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\na: 2\n", "already set in map"},
      {"- 1\n- 2\n", "must be a mapping"},
      {"api: {port: .inf}\n", "unsupported value"},
      {std::string("\x00\x01\x02", 3), "not a text file"},
      {"api:\n  port: \"8080\"\n", "/api/port"},
  };
  for (const auto& [text, want] : cases) {
    auto r = app::readConfig(ConfigFile(text));
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_THAT(r.error().Message(), HasSubstr(want));
  }
  std::string big = dir + "/big.yaml";
  {
    // Each line takes 1026 bytes (2 + 1023 + 1), and 51200 of them make 52531200, just above 50
    // MiB (52428800). They are all comments, so size is the only ground for refusal. The block
    // closes the stream, which flushes the text before it is read.
    std::ofstream f(big);
    std::string line(1023, 'x');
    for (int i = 0; i < 50 * 1024; ++i) f << "# " << line << "\n";
  }
  auto r = app::readConfig(big);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("file too large"));
}

TEST(ConfigFile, WriteBackSortsKeysDropsEmptyParamsAndUsesMode0600) {
  std::string path = TempDir() + "/written.yaml";
  config::Config c;
  c.Api = {true, 9090};
  c.Modules = std::vector<config::ModuleConfig>{
      {"in", "net.udp.server", config::Params(Map{{"port", Value::OfFloat64(8000)}, {"ip", Value::OfString("0.0.0.0")}})},
      {"out", "net.udp.client", config::Params()}};
  c.Routes = std::vector<config::RouteConfig>{
      {"in", std::vector<config::ProcessorConfig>{{"string.split", config::Params(Map{{"separator", Value::OfString(": ")}})},
                                                  {"float.random", config::Params(Map{{"min", Value::OfFloat64(0.5)},
                                                                                      {"max", Value::OfFloat64(2)}})}}}};
  ASSERT_FALSE(app::writeConfig(path, c));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Keys come out alphabetically, hence type after params, and the module with empty params gets
  // no such key. Whole floats lose their fraction (2), while the separator needs quotes because a
  // plain colon and space would read as a mapping.
  EXPECT_EQ(testing::ReadFile(path),
            "api:\n"
            "  enabled: true\n"
            "  port: 9090\n"
            "modules:\n"
            "- id: in\n"
            "  params:\n"
            "    ip: 0.0.0.0\n"
            "    port: 8000\n"
            "  type: net.udp.server\n"
            "- id: out\n"
            "  type: net.udp.client\n"
            "routes:\n"
            "- input: in\n"
            "  processors:\n"
            "  - params:\n"
            "      separator: \": \"\n"
            "    type: string.split\n"
            "  - params:\n"
            "      max: 2\n"
            "      min: 0.5\n"
            "    type: float.random\n");
  auto back = app::ParseYaml(testing::ReadFile(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*json::Encode(*back), *json::Encode(config::ToValue(c)));

  // Through a link the linked file takes the text and the link stays.
  std::string linked = TempDir() + "/show.yaml";
  WriteFile(linked, "# old\n");
  std::string link = TempDir() + "/current.yaml";
  ASSERT_EQ(symlink(linked.c_str(), link.c_str()), 0);
  ASSERT_FALSE(app::writeConfig(link, c));
  struct stat lst {};
  // lstat describes the link itself, where stat would follow it and report the linked file.
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(testing::ReadFile(linked), testing::ReadFile(path));

  // A file made read-only keeps its text (root may write it regardless).
  if (geteuid() != 0) {
    std::string locked = ConfigFile("# keep\n");
    ASSERT_EQ(chmod(locked.c_str(), 0400), 0);
    // Replacing the file by a rename would succeed despite mode 0400, since that depends on the
    // directory's permissions. The test therefore requires a write that respects the file's own
    // mode and leaves the old text whole when refused.
    Error err = app::writeConfig(locked, c);
    EXPECT_THAT(err.Message(), HasSubstr("Permission denied"));
    EXPECT_EQ(testing::ReadFile(locked), "# keep\n");
  }
}

TEST(ConfigFile, YamlScalarsResolveLikeYaml11) {
  // Under YAML 1.1 rules yes is a boolean and 012 is octal (8 + 2 = 10), where the YAML 1.2 core
  // schema gives a string and 12. Quotes keep '123' a string, and the numeric key 1 becomes the
  // text "1".
  auto v = app::ParseYaml("a: yes\nb: 0x1F\nc: '123'\nd: ~\ne: 1_000\nf: 1.5e3\n1: k\ng: 012\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*json::Encode(*v), R"({"1":"k","a":true,"b":31,"c":"123","d":null,"e":1000,"f":1500,"g":10})");
}

}  // namespace
}  // namespace velmora
