// The control API of the real velmora binary, spoken to with curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "lib/json/json.hpp"
#include "tests/integration/api/support.hpp"

namespace velmora::apitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = std::string(VELMORA_BINARY_DIR) + "/cmd/velmora/velmora";

std::string ApiYaml(int port) {
  return "api:\n  enabled: true\n  port: " + std::to_string(port) + "\n";
}

// One velmora process on a configuration file of its own; interrupted and
// awaited at the end.
class Velmora {
 public:
  // Both paths are built from dir_, which is declared before them and so initialized first. The
  // configuration has to be on disk before the process starts, hence the work in the body.
  explicit Velmora(const std::string& yaml) : config_(dir_.path() + "/config.yaml"), log_(dir_.path() + "/log") {
    WriteFile(config_, yaml);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kBinary, "--config", config_, "--log-level", "debug"}, log_);
  }
  // Waits so that the process is gone before dir_, which holds its configuration and log, is
  // destroyed.
  ~Velmora() {
    process_->Signal(SIGINT);
    process_->Wait();
  }
  std::string Log() const { return ReadFile(log_); }
  std::string ConfigFile() const { return ReadFile(config_); }
  // Searches the whole log since the start of the process, so a text that was logged earlier
  // satisfies it at once.
  bool WaitForLog(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  std::string config_, log_;
  std::unique_ptr<Process> process_;
};

class ApiBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing binary or tool skips the tests instead of failing them.
    if (::access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "velmora binary not built: " << kBinary;
    if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  }
  // Starts velmora with the API on a free port and waits until it listens.
  void StartApi(const std::string& extraYaml = "") {
    port_ = FreePort();
    velmora_ = std::make_unique<Velmora>(ApiYaml(port_) + extraYaml);
    // Accepting a connection is the sign of readiness; without the wait, the first request could
    // come before the server listens. The log is printed on failure because it tells why.
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port_); })) << velmora_->Log();
  }
  // Port 0 stands for the fixture's own port; tests that move the API pass the new one.
  std::string Url(const std::string& path, int port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port ? port : port_) + path;
  }
  CurlResult Put(const std::string& body, int port = 0) {
    return Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body},
                Url("/api/v1/config", port));
  }

  int port_ = 0;
  std::unique_ptr<Velmora> velmora_;
};

TEST_F(ApiBinaryTest, AbsentSectionLeavesApiDisabled) {
  // Started directly and not through StartApi, which would wait for a port that never opens here.
  Velmora v("modules: []\n");
  ASSERT_TRUE(v.WaitForLog("msg=\"not enabled\" component=api")) << v.Log();
  EXPECT_THAT(v.Log(), HasSubstr("level=WARN msg=\"not enabled\""));
  EXPECT_THAT(v.Log(), Not(HasSubstr("msg=starting component=api")));
}

struct AnswerCase {
  std::string name;
  std::vector<std::string> args;
  std::string path;
  int status;
  std::string body;       // exact
  std::string allowed;    // Access-Control-Allow-Methods, when a pre-flight
  bool plain;             // the plain error form (no CORS header)
};

TEST_F(ApiBinaryTest, MethodsPathsAndAnswerForms) {
  StartApi();
  // Method names are case-sensitive, so "get" is refused like any unsupported method, and a known
  // path with a wrong method gives 405, not 404. "{} {}" begins with a valid document and checks
  // that anything after the first value is refused as well.
  const std::vector<AnswerCase> cases = {
      {"health", {}, "/health", 200, "", "", false},
      {"health with query", {}, "/health?probe=1", 200, "", "", false},
      {"post health", {"-X", "POST"}, "/health", 405, "", "", false},
      {"head health", {"-X", "HEAD"}, "/health", 405, "", "", false},
      {"lower-case get", {"-X", "get"}, "/health", 405, "", "", false},
      {"put health", {"-X", "PUT", "--data", "{}"}, "/health", 405, "", "", false},
      {"delete config", {"-X", "DELETE"}, "/api/v1/config", 405, "", "", false},
      {"put schema", {"-X", "PUT", "--data", "{}"}, "/schema/config.schema.json", 405, "", "", false},
      {"options config", {"-X", "OPTIONS"}, "/api/v1/config", 200, "", "GET, PUT, OPTIONS", false},
      {"options health", {"-X", "OPTIONS"}, "/health", 200, "", "GET, OPTIONS", false},
      {"options schema", {"-X", "OPTIONS"}, "/schema/processors.schema.json", 200, "", "GET, OPTIONS", false},
      {"trailing slash", {}, "/health/", 404, "404 page not found\n", "", true},
      {"unknown path", {}, "/api/v1/configs", 404, "404 page not found\n", "", true},
      // "/" serves the console (tests/integration/console).
      {"index file", {}, "/index.html", 404, "404 page not found\n", "", true},
      {"put null", {"-X", "PUT", "--data", "null"}, "/api/v1/config", 400, "Bad request\n", "", true},
      {"put array", {"-X", "PUT", "--data", "[]"}, "/api/v1/config", 400, "Bad request\n", "", true},
      {"put number", {"-X", "PUT", "--data", "42"}, "/api/v1/config", 400, "Bad request\n", "", true},
      {"put junk", {"-X", "PUT", "--data", "{not json"}, "/api/v1/config", 400, "Bad request\n", "", true},
      {"put empty", {"-X", "PUT", "--data", ""}, "/api/v1/config", 400, "Bad request\n", "", true},
      {"put two values", {"-X", "PUT", "--data", "{} {}"}, "/api/v1/config", 400, "Bad request\n", "", true},
  };
  for (const auto& c : cases) {
    // Names the case in every failure, as all of them share the same assertions.
    SCOPED_TRACE(c.name);
    auto r = Curl(c.args, Url(c.path));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The answers come in two forms: errors with a text have a content type and no CORS header,
    // all others have the CORS header, an empty body and no content type.
    if (c.plain) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
    } else {
      EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    // The two pre-flight headers must appear for OPTIONS, and the methods header must be absent
    // everywhere else.
    if (!c.allowed.empty()) {
      EXPECT_EQ(r.headers["access-control-allow-methods"], c.allowed);
      EXPECT_EQ(r.headers["access-control-allow-headers"], "Content-Type");
    } else {
      EXPECT_EQ(r.headers.count("access-control-allow-methods"), 0u);
    }
  }
  // The API kept its configuration through all the refused updates.
  auto after = Curl({}, Url("/api/v1/config"));
  EXPECT_EQ(after.status, 200);
  EXPECT_THAT(after.body, HasSubstr("\"port\":" + std::to_string(port_)));
}

TEST_F(ApiBinaryTest, ConfigWithoutRoutesShowsNull) {
  StartApi();
  auto r = Curl({}, Url("/api/v1/config"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  // Compared as a whole, so this also fixes the order of the keys, the lack of blanks and that
  // absent sections are shown as null instead of being left out.
  EXPECT_EQ(r.body, "{\"api\":{\"enabled\":true,\"port\":" + std::to_string(port_) +
                        "},\"modules\":null,\"routes\":null}");
}

TEST_F(ApiBinaryTest, SchemasAreServedAsJson) {
  StartApi();
  for (const std::string name : {"config", "routes", "modules", "processors"}) {
    SCOPED_TRACE(name);
    auto r = Curl({}, Url("/schema/" + name + ".schema.json"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    ASSERT_FALSE(r.body.empty());
    // The body is the bare document, without a final line break.
    EXPECT_NE(r.body.back(), '\n');
    auto v = json::Decode(r.body);
    ASSERT_TRUE(v.ok()) << r.body;
    ASSERT_TRUE(v->Is(Kind::Map));
    const Value* id = v->AsMap().Find("$id");
    ASSERT_NE(id, nullptr);
    // Only the end is compared, so the base address in front of the name may change freely.
    EXPECT_THAT(id->AsString(), ::testing::EndsWith("/" + name + ".schema.json"));
    if (name == "config") {
      // Served unresolved: its parts refer to the other documents.
      EXPECT_THAT(r.body, HasSubstr("/modules.schema.json\""));
      EXPECT_THAT(r.body, HasSubstr("/routes.schema.json\""));
    }
    if (name == "modules" || name == "processors") {
      // One entry per type, each naming its type once.
      const Value* items = v->AsMap().Find("items");
      ASSERT_NE(items, nullptr);
      const Value* oneOf = items->AsMap().Find("oneOf");
      ASSERT_NE(oneOf, nullptr);
      std::set<std::string> ids;
      for (const auto& entry : oneOf->AsList()) {
        std::string entryId = entry.AsMap().Find("$id")->AsString();
        // insert reports false for an id already in the set, which is how a type listed twice is
        // caught.
        EXPECT_TRUE(ids.insert(entryId).second) << entryId;
        const Value* type = entry.AsMap().Find("properties")->AsMap().Find("type");
        EXPECT_EQ(type->AsMap().Find("const")->AsString(), entryId);
      }
    }
  }
}

TEST_F(ApiBinaryTest, InvalidConfigGetsTheValidatorText) {
  StartApi();
  // All four are well-formed JSON objects, so they get past the parser and are refused for their
  // content: an unknown key, port 80, a missing port and an empty input.
  for (const std::string body : {R"({"modul":[]})", R"({"api":{"enabled":true,"port":80}})",
                                 R"({"api":{"enabled":true}})", R"({"routes":[{"input":""}]})"}) {
    SCOPED_TRACE(body);
    auto r = Put(body);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    // Keeps the validator's text apart from the fixed answer to a body that cannot be parsed.
    EXPECT_NE(r.body, "Bad request\n");
    // Together with the next line: there is at least one character before the final line break.
    EXPECT_GT(r.body.size(), 1u);
    EXPECT_EQ(r.body.back(), '\n');
  }
  // A refused update must leave the server listening.
  EXPECT_TRUE(Accepts(port_));
}

TEST_F(ApiBinaryTest, PutEmptyStopsTheApiAfterAnswering) {
  StartApi();
  // Taken before the update, to show below that the file was really rewritten.
  const std::string before = velmora_->ConfigFile();
  auto r = Put("{}");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  // The answer above arrived in full, so the server closes only after replying; the closing itself
  // may take a moment and is waited for.
  EXPECT_TRUE(WaitUntil([&] { return !Accepts(port_); }));
  // The file is read only after this message, as the answer to the PUT does not mean it has been
  // written.
  ASSERT_TRUE(velmora_->WaitForLog("config file updated successfully")) << velmora_->Log();
  EXPECT_NE(velmora_->ConfigFile(), before);
  // An empty update is stored with the API switched off explicitly.
  EXPECT_THAT(velmora_->ConfigFile(), HasSubstr("enabled: false"));
  const std::string log = velmora_->Log();
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"applying new API config\" component=router"));
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=stopping component=api"));
}

TEST_F(ApiBinaryTest, PortChangeAnswersOnTheOldConnection) {
  StartApi();
  // The loop below insists on a different number, because with the same port there would be no
  // move to observe.
  int newPort = FreePort();
  while (newPort == port_) newPort = FreePort();
  auto r = Put(R"({"api":{"enabled":true,"port":)" + std::to_string(newPort) + "}}");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(WaitUntil([&] { return !Accepts(port_); }));
  // Checked without waiting: once the old port is seen closed, the new one must already accept
  // connections.
  ASSERT_TRUE(Accepts(newPort));
  auto got = Curl({}, Url("/api/v1/config", newPort));
  EXPECT_EQ(got.status, 200);
  EXPECT_THAT(got.body, HasSubstr("\"port\":" + std::to_string(newPort)));
  EXPECT_EQ(Curl({}, Url("/health", port_)).exitCode, 7);  // connection refused
  ASSERT_TRUE(velmora_->WaitForLog("config file updated successfully"));
  EXPECT_THAT(velmora_->ConfigFile(), HasSubstr("port: " + std::to_string(newPort)));

  // The same section again leaves the server alone.
  auto same = Put(R"({"api":{"enabled":true,"port":)" + std::to_string(newPort) + "}}", newPort);
  EXPECT_EQ(same.status, 200);
  const std::string log = velmora_->Log();
  // Searching again from first + 1 finds nothing only if the message was logged once, that is, for
  // the first of the two updates.
  size_t first = log.find("applying new API config");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("applying new API config", first + 1), std::string::npos);
}

TEST_F(ApiBinaryTest, LargeBodyAfterContinue) {
  StartApi();
  // Past curl's threshold for "Expect: 100-continue"; curl would wait its
  // whole expect time-out (longer than --max-time) for a server that never
  // says continue.
  std::string body = "{" + std::string(64 * 1024, ' ') + "\"api\":{\"enabled\":true,\"port\":" + std::to_string(port_) +
                     "}}";
  // The blanks inside the braces are legal JSON white space, so the 64 KiB body is still a valid
  // update, and it repeats the running port.
  auto r = Curl({"-X", "PUT", "--expect100-timeout", "30", "-H", "Expect: 100-continue", "--data-binary", body},
                Url("/api/v1/config"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, 200);
}

TEST_F(ApiBinaryTest, WebsocketPathWithoutUpgradeIsRefused) {
  StartApi();
  auto r = Curl({}, Url("/ws"));
  ASSERT_EQ(r.exitCode, 0);
  // Any client error will do; which one is left open.
  EXPECT_GE(r.status, 400);
  EXPECT_LT(r.status, 500);
  EXPECT_TRUE(velmora_->WaitForLog("level=ERROR msg=\"websocket upgrade error\" component=api error=")) << velmora_->Log();
  // The failed upgrade must not take the server down.
  EXPECT_TRUE(Accepts(port_));
}

TEST_F(ApiBinaryTest, TakenPortIsLoggedAndTheProcessRuns) {
  // Something else holds the port on all addresses.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free one, which getsockname reads back below.
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters: on Linux a socket that is only bound can share its port when both sides set
  // SO_REUSEADDR, a listening one cannot.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  {
    // Lives in an inner block so that the process ends while the port is still held; otherwise the
    // server could get the port after all.
    Velmora v(ApiYaml(port));
    ASSERT_TRUE(v.WaitForLog("level=ERROR msg=\"server error\" component=api error=")) << v.Log();
    EXPECT_THAT(v.Log(), HasSubstr("in use"));
    v.process().Signal(SIGINT);
    // A server that could not start does not change the exit code of an orderly shutdown.
    EXPECT_EQ(v.process().Wait(), 0) << v.Log();
  }
  ::close(fd);
}

TEST_F(ApiBinaryTest, InterruptStopsTheApi) {
  StartApi();
  velmora_->process().Signal(SIGINT);
  EXPECT_EQ(velmora_->process().Wait(), 0);
  const std::string log = velmora_->Log();
  // The two positions show the order: the router announces the shutdown before the API server logs
  // that it stops.
  size_t shutdown = log.find("msg=\"shutting down api server\" component=router");
  size_t stopping = log.find("msg=stopping component=api");
  ASSERT_NE(shutdown, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(shutdown, stopping);
  EXPECT_FALSE(Accepts(port_));
}

// ---- with real module and processor types -----------------------------------

// Whether some socket holds this UDP port on all addresses.
bool UdpTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Learns the state by trying to bind the port itself, which fails while another socket holds it;
  // the probe gives the port back at once.
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

// Keys and spacing must match what the server writes, because tests look for this text unchanged
// in its answers.
std::string UdpServerJson(const std::string& id, int port) {
  return R"({"id":")" + id + R"(","type":"net.udp.server","params":{"port":)" + std::to_string(port) + "}}";
}

// Indented to follow a "modules:" line directly, and ends with a line break so that more sections
// can be appended.
std::string UdpServerYaml(const std::string& id, int port) {
  return "  - id: " + id + "\n    type: net.udp.server\n    params:\n      port: " + std::to_string(port) + "\n";
}

TEST_F(ApiBinaryTest, DuplicateModuleIdIsReportedAndTheRestRuns) {
  StartApi();
  int p1 = FreeUdpPort(), p2 = FreeUdpPort(), p3 = FreeUdpPort();
  const std::string modules =
      "[" + UdpServerJson("a", p1) + "," + UdpServerJson("a", p2) + "," + UdpServerJson("b", p3) + "]";
  // The second "a" is the duplicate. The first, on p1, and "b", on p3, are expected to run, so one
  // bad module does not hold up those after it.
  auto r = Put(R"({"api":{"enabled":true,"port":)" + std::to_string(port_) + R"(},"modules":)" + modules + "}");
  ASSERT_EQ(r.exitCode, 0);
  // The status is 400 although the update takes effect; the body tells which modules failed. Index
  // 1 is the position in the list sent, counted from 0.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(r.body, R"({"moduleErrors":[{"index":1,"config":)" + UdpServerJson("a", p2) +
                        R"(,"error":"module id already exists"}]})");
  EXPECT_TRUE(WaitUntil([&] { return UdpTaken(p1) && UdpTaken(p3); }));
  // Looked at only after both others are up, so that it is not true merely because nothing has
  // started yet.
  EXPECT_FALSE(UdpTaken(p2));
  // The whole configuration is in force and in the file.
  ASSERT_TRUE(velmora_->WaitForLog("config file updated successfully"));
  // p2 belongs to the module that did not start, so finding it in the file and in the answer below
  // shows that nothing was left out.
  EXPECT_THAT(velmora_->ConfigFile(), HasSubstr("port: " + std::to_string(p2)));
  EXPECT_THAT(Curl({}, Url("/api/v1/config")).body, HasSubstr(UdpServerJson("a", p2)));
}

TEST_F(ApiBinaryTest, PutEmptyStopsEveryModule) {
  int udp = FreeUdpPort();
  StartApi("modules:\n" + UdpServerYaml("in", udp));
  // Must hold first; otherwise the check that the port becomes free could pass without the module
  // ever having run.
  ASSERT_TRUE(WaitUntil([&] { return UdpTaken(udp); }));
  EXPECT_EQ(Put("{}").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return !UdpTaken(udp); }));
  EXPECT_TRUE(WaitUntil([&] { return !Accepts(port_); }));
}

const std::string kClientScript = std::string(VELMORA_SOURCE_DIR) + "/tests/node/ws/client.js";

// Needs both the node program and the installed package, since the client script cannot run
// without either; tests that use it skip when one is missing.
bool HaveNodeClient() {
  return !FindTool("node").empty() &&
         ::access((std::string(VELMORA_SOURCE_DIR) + "/tests/node/ws/node_modules/ws/package.json").c_str(), R_OK) ==
             0;
}

// The npm "ws" client, subscribed once a ping has come back.
std::unique_ptr<Process> WsClient(int port) {
  auto p = std::make_unique<Process>(
      std::vector<std::string>{FindTool("node"), kClientScript, "ws://127.0.0.1:" + std::to_string(port) + "/ws"},
      "");
  // The client speaks in lines: "open" once connected, "send" plus a text to transmit, and
  // "message" plus the text for each one received.
  EXPECT_TRUE(p->WaitForLine("open"));
  p->WriteLine(R"(send {"type":"ping"})");
  auto pong = p->ReadLine();
  // rfind from position 0 compares only the beginning, so the pong may carry further fields.
  EXPECT_TRUE(pong && pong->rfind(R"(message {"type":"pong")", 0) == 0) << pong.value_or("nothing");
  return p;
}

TEST_F(ApiBinaryTest, OneDatagramThroughTwoRoutesReachesEveryClient) {
  if (!HaveNodeClient()) GTEST_SKIP() << "node or the ws package is missing: run tests/node/ws/install.sh";
  int udp = FreeUdpPort();
  // Both routes name the same input, so one datagram should give one input event but two route
  // events.
  StartApi("modules:\n" + UdpServerYaml("in", udp) + "routes:\n  - input: in\n  - input: in\n");
  ASSERT_TRUE(WaitUntil([&] { return UdpTaken(udp); }));
  // Both clients are subscribed before the datagram is sent, as an event is checked on each of
  // them.
  auto a = WsClient(port_);
  auto b = WsClient(port_);
  SendUdp(udp, "/cue 1");
  for (Process* c : {a.get(), b.get()}) {
    EXPECT_EQ(c->ReadLine().value_or(""), R"(message {"type":"input","data":{"source":"in"}})");
    // The routes may report in either order, so the two lines are compared as a multiset; unlike a
    // set, it would not hide one index arriving twice. A missing line becomes an empty text and
    // fails the comparison.
    std::multiset<std::string> routes{c->ReadLine().value_or(""), c->ReadLine().value_or("")};
    EXPECT_EQ(routes, (std::multiset<std::string>{R"(message {"type":"route","data":{"index":0}})",
                                                  R"(message {"type":"route","data":{"index":1}})"}));
  }
}

TEST_F(ApiBinaryTest, UpdateWhileARouteSleepsIsRefused) {
  if (!HaveNodeClient()) GTEST_SKIP() << "node or the ws package is missing: run tests/node/ws/install.sh";
  int udp = FreeUdpPort();
  // The 3000 ms sleep keeps the route busy long enough for the update to arrive while it runs.
  StartApi("modules:\n" + UdpServerYaml("in", udp) +
           "routes:\n  - input: in\n    processors:\n      - type: time.sleep\n        params:\n"
           "          duration: 3000\n");
  ASSERT_TRUE(WaitUntil([&] { return UdpTaken(udp); }));
  auto watcher = WsClient(port_);
  SendUdp(udp, "x");
  // The input event comes before the route starts; the sleep outlasts the PUT.
  ASSERT_EQ(watcher->ReadLine().value_or(""), R"(message {"type":"input","data":{"source":"in"}})");
  // The body is valid and would be accepted at rest, so the 409 can come only from the running
  // route.
  auto r = Put(R"({"api":{"enabled":true,"port":)" + std::to_string(port_) + "}}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "config update in progress\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  // The refusal takes the plain error form, without the CORS header.
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  // Other requests are still answered while the route sleeps.
  EXPECT_EQ(Curl({}, Url("/health")).status, 200);
}

}  // namespace
}  // namespace velmora::apitest
