// http.server spoken to with curl and raw sockets: in a router of this
// process, where a test-only processor makes the HTTPResponse that routes
// send back, and in the real velmora binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/module/module.hpp"
#include "internal/processor/http/http-records.hpp"
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"
#include "tests/integration/api/support.hpp"
#include "velmora/router.hpp"

namespace velmora::apitest {
namespace {

using ::testing::HasSubstr;

// httptest.respond: the payload (a string, or anything as JSON) becomes the
// body of an HTTPResponse with the configured status.
class Respond : public processor::ProcessorBase {
 public:
  Respond(const config::ProcessorConfig& c, int64_t status) : ProcessorBase(c), status_(status) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    std::string body;
    if (wp.Payload.Is(Kind::String)) {
      body = wp.Payload.AsString();
    } else {
      auto text = json::Encode(wp.Payload);
      if (!text) return processor::Fail(wp, text.error());
      body = *text;
    }
    wp.Payload = processor::MakeHTTPResponse(status_, Bytes(body.begin(), body.end()));
    return Error();
  }

 private:
  int64_t status_;
};

// httptest.sleep: holds the route for a while (concurrency).
class Sleep : public processor::ProcessorBase {
 public:
  using ProcessorBase::ProcessorBase;
  Error Process(const Context&, WrappedPayload&) const override {
    std::this_thread::sleep_for(200ms);
    return Error();
  }
};

const bool registered = [] {
  processor::RegisterProcessor(processor::ProcessorRegistration{
      .Type = "httptest.respond",
      .New = [](const config::ProcessorConfig& c) -> Result<std::shared_ptr<processor::Processor>> {
        int64_t status = 200;
        if (auto s = c.Params.GetInt("status")) status = *s;
        return std::shared_ptr<processor::Processor>(std::make_shared<Respond>(c, status));
      }});
  processor::RegisterProcessor(processor::ProcessorRegistration{
      .Type = "httptest.sleep",
      .New = [](const config::ProcessorConfig& c) -> Result<std::shared_ptr<processor::Processor>> {
        return std::shared_ptr<processor::Processor>(std::make_shared<Sleep>(c));
      }});
  return true;
}();

config::Config Cfg(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  auto c = config::FromValue(*v);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// A router of this process with one http.server "web" and the given routes.
class Served {
 public:
  explicit Served(const std::string& routes, const std::string& extraParams = "") : port_(FreePort()) {
    auto built = Router::NewRouter(Cfg(R"({"modules":[{"id":"web","type":"http.server","params":{"port":)" +
                                       std::to_string(port_) + extraParams + R"(}},)" +
                                       R"({"id":"other","type":"net.udp.client","params":{"host":"127.0.0.1","port":9}}],)" +
                                       R"("routes":)" + routes + "}"));
    EXPECT_FALSE(built.moduleErrors || built.routeErrors);
    router_ = std::move(built.router);
    task_ = std::thread([this] { router_->Start(Context::Background()); });
    EXPECT_TRUE(WaitUntil([&] { return Accepts(port_); }));
  }
  ~Served() {
    router_->Stop();
    task_.join();
  }
  int port() const { return port_; }
  Router& router() { return *router_; }

 private:
  int port_;
  std::unique_ptr<Router> router_;
  std::thread task_;
};

const std::string kRespond = R"({"type":"httptest.respond"})";
const std::string kBack = R"({"type":"router.output","params":{"module":"web"}})";

std::string Route(const std::string& processors) { return R"({"input":"web","processors":[)" + processors + "]}"; }

TEST(HttpServerTest, ReportsTheRoutingOutcome) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  struct Case {
    std::string name, routes;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no route", "[]", 404, R"({"ioErrors":null,"message":"no matching routes found","status":"error"})" "\n"},
      {"a route without answer", "[" + Route("") + "]", 200,
       R"({"ioErrors":null,"message":"routing successful","status":"ok"})" "\n"},
      {"a failing route", "[" + Route("") + "," + Route(R"({"type":"router.output","params":{"module":"nowhere"}})") + "]",
       500,
       R"({"ioErrors":[{"index":1,"outputError":null,"processError":"router.output failed to send output: no module found for destination id","inputError":null}],"message":"routing failed","status":"error"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.routes);
    auto r = Curl({}, Url(s.port(), "/x"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.count("content-type"), 0u);
  }
}

TEST(HttpServerTest, ARouteAnswersAndTheRequestReadsTheSameEverywhere) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  // Templates (fields and lookups), expressions, struct.field.get and JSON
  // all read the one description of the request.
  const std::string tmpl =
      R"({{.Payload.Method}} {{.Payload.Path}} {{.Payload.QueryValue \"a\"}} {{index .Payload.Query \"b\"}} )"
      R"({{.Payload.HeaderValue \"x-cue\"}} {{index .Payload.Header \"X-Cue\"}} {{printf \"%s\" .Payload.Body}} )"
      R"({{.Payload.ContentLength}} {{.Payload.Proto}} {{.Payload.RawQuery}})";
  Served s("[" + Route(R"({"type":"filter.expr","params":{"expression":"Payload.Path == \"/t/a b\""}},)"
                       R"({"type":"string.create","params":{"template":")" + tmpl + R"("}},)" + kRespond + "," + kBack) +
           "," + Route(R"({"type":"filter.expr","params":{"expression":"Payload.Path == \"/json\""}},)" + kRespond + "," +
                       kBack) +
           "," + Route(R"({"type":"filter.expr","params":{"expression":"Payload.Path == \"/field\""}},)"
                       R"({"type":"struct.field.get","params":{"name":"RemoteAddr"}},)" + kRespond + "," + kBack) +
           "]");
  auto r = Curl({"-X", "POST", "-H", "X-Cue: 12", "--data-binary", "go", "-H", "Content-Type: text/plain"},
                Url(s.port(), "/t/a%20b?a=1&b=x+y&a=2"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /t/a b 1 x y 12 12 go 2 HTTP/1.1 a=1&b=x+y&a=2");

  auto j = Curl({"-H", "X-Cue: 12"}, Url(s.port(), "/json?q=%3C"));
  ASSERT_EQ(j.status, 200) << j.body;
  auto v = json::Decode(j.body);
  ASSERT_TRUE(v.ok() && v->Is(Kind::Map)) << j.body;
  const Map& m = v->AsMap();
  EXPECT_EQ(m.Find("Method")->AsString(), "GET");
  EXPECT_EQ(m.Find("URL")->AsString(), "/json?q=%3C");
  EXPECT_EQ(m.Find("Query")->AsMap().Find("q")->AsString(), "<");
  EXPECT_EQ(m.Find("Header")->AsMap().Find("X-Cue")->AsString(), "12");
  EXPECT_EQ(m.Find("Body")->AsString(), "");  // bytes, as Base64
  EXPECT_THAT(m.Find("RemoteAddr")->AsString(), ::testing::StartsWith("127.0.0.1:"));

  auto f = Curl({}, Url(s.port(), "/field"));
  EXPECT_TRUE(std::regex_match(f.body, std::regex(R"(127\.0\.0\.1:\d+)"))) << f.body;
}

TEST(HttpServerTest, OutputErrorsAndOneAnswerPerRequest) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  struct Case {
    std::string name, routes;
    int status;
    std::string bodyPart;
  };
  const std::string status999 = R"({"type":"httptest.respond","params":{"status":999}})";
  const std::string status1000 = R"({"type":"httptest.respond","params":{"status":1000}})";
  const std::vector<Case> cases = {
      {"the first of two answers wins, the failure of the second is not reported",
       "[" + Route(kRespond + "," + kBack + "," + kBack) + "]", 200, "\"Method\":\"GET\""},
      {"a payload that is not an HTTPResponse", "[" + Route(kBack) + "]", 500,
       "http.server is only able to output HTTPResponse"},
      {"any status of three digits", "[" + Route(status999 + "," + kBack) + "]", 999, "\"Method\""},
      {"a status the server cannot write", "[" + Route(status1000 + "," + kBack) + "]", 500,
       "http.server response status 1000 is not a valid HTTP status code (100 to 999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.routes);
    auto r = Curl({}, Url(s.port(), "/"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.bodyPart));
  }

  // Several routes answering at once: one answer, the others fail with the
  // writer's error, and the client sees none of that.
  std::string many = "[";
  for (int i = 0; i < 8; ++i) many += std::string(i ? "," : "") + Route(kRespond + "," + kBack);
  Served s(many + "]");
  for (int i = 0; i < 20; ++i) {
    auto r = Curl({}, Url(s.port(), "/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, ::testing::StartsWith("{\"Method\""));
  }
}

TEST(HttpServerTest, ErrorTextsAreEscapedForHtml) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  Served s("[" + Route(R"({"type":"struct.field.get","params":{"name":"<a&b>"}})") + "]");
  auto r = Curl({}, Url(s.port(), "/"));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("\\u003ca\\u0026b\\u003e"));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("<a&b>")));
  EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"ioErrors":\[\{"index":0,"outputError":null,"processError":"[^"]*","inputError":null\}\],"message":"routing failed","status":"error"\}\n)"))) << r.body;
}

TEST(HttpServerTest, OutputFromAnotherInputIsRefused) {
  Served s("[]");
  Error err = s.router().HandleOutput(Context::Background(), "web", processor::MakeHTTPResponse(200, {}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "http.server output must originate from an http.server input");
}

TEST(HttpServerTest, ConcurrentRequestsAndAStopInTheMiddle) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  auto s = std::make_unique<Served>("[" + Route(R"({"type":"httptest.sleep"},)" + kRespond + "," + kBack) + "]");
  std::vector<CurlResult> results(32);
  std::vector<std::thread> clients;
  for (auto& r : results) clients.emplace_back([&r, port = s->port()] { r = Curl({}, Url(port, "/c")); });
  for (auto& t : clients) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("\"Path\":\"/c\""));
  }

  // Requests whose routes are running when the module stops still end with
  // an answer, and the module's Start returns.
  int port = s->port();
  std::vector<CurlResult> late(4);
  std::vector<std::thread> lateClients;
  for (auto& r : late) lateClients.emplace_back([&r, port] { r = Curl({"--max-time", "10"}, Url(port, "/late")); });
  std::this_thread::sleep_for(100ms);
  s.reset();
  for (auto& t : lateClients) t.join();
  for (const auto& r : late) EXPECT_TRUE(r.status == 200 || r.exitCode == 7) << r.exitCode << " " << r.status;
  EXPECT_FALSE(Accepts(port));
}

// Routes run on the thread that read their request; one that waits for this
// same server (its own request, on another connection) must not hold up the
// thread that would answer it.
TEST(HttpServerTest, ARouteThatCallsTheSameServerIsAnswered) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  Served s("[" +
           Route(R"({"type":"filter.expr","params":{"expression":"Payload.Path == \"/outer\""}},)"
                 R"({"type":"http.request.do","params":{"method":"GET","url":"http://{{.Payload.Host}}/inner"}},)" +
                 kBack) +
           "," +
           Route(R"({"type":"filter.expr","params":{"expression":"Payload.Path == \"/inner\""}},)"
                 R"({"type":"http.response.create","params":{"status":202,"body":"inner {{.Payload.Path}}"}},)" +
                 kBack) +
           "]");
  std::vector<CurlResult> results(8);
  std::vector<std::thread> clients;
  for (auto& r : results) clients.emplace_back([&r, port = s.port()] { r = Curl({}, Url(port, "/outer")); });
  for (auto& t : clients) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "inner /inner");
  }
}

// ---- The real binary ----------------------------------------------------------

const std::string kBinary = std::string(VELMORA_BINARY_DIR) + "/cmd/velmora/velmora";

class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Write(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Everything until the peer closes or the time is up.
  std::string ReadAll(std::chrono::milliseconds timeout = kDeadline) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// velmora with an http.server "web" (routes answer with 404 reports, as no
// route takes it) and a UDP route beside it, relaying datagrams to a port of
// this test.
class HttpServerBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "velmora binary not built: " << kBinary;
    if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
    port_ = FreePort();
    udpIn_ = FreePort();
    sink_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(sink_, reinterpret_cast<sockaddr*>(&a), &len);
    const int sinkPort = ntohs(a.sin_port);
    WriteFile(dir_.path() + "/config.yaml",
              "modules:\n"
              "  - id: web\n    type: http.server\n    params:\n      port: " + std::to_string(port_) +
                  "\n      maxBodySize: 1048576\n"
                  "  - id: udpin\n    type: net.udp.server\n    params:\n      port: " + std::to_string(udpIn_) +
                  "\n      ip: 127.0.0.1\n"
                  "  - id: udpout\n    type: net.udp.client\n    params:\n      host: 127.0.0.1\n      port: " +
                  std::to_string(sinkPort) +
                  "\n"
                  "routes:\n"
                  "  - input: udpin\n    processors:\n      - type: router.output\n        params:\n          module: udpout\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kBinary, "--config", dir_.path() + "/config.yaml"}, dir_.path() + "/log");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port_); })) << ReadFile(dir_.path() + "/log");
  }
  void TearDown() override {
    if (process_) {
      process_->Signal(SIGINT);
      EXPECT_EQ(process_->Wait(), 0);
    }
    if (sink_ >= 0) ::close(sink_);
  }
  // One datagram through the UDP route, or false.
  bool UdpFlows() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(udpIn_));
    ::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    pollfd p{.fd = sink_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[64];
    return ::recv(sink_, buf, sizeof buf, 0) == 4;
  }
  std::string Log() { return ReadFile(dir_.path() + "/log"); }

  TempDir dir_;
  int port_ = 0, udpIn_ = 0, sink_ = -1;
  std::unique_ptr<Process> process_;
};

const std::string kNotFound = R"({"ioErrors":null,"message":"no matching routes found","status":"error"})" "\n";

TEST_F(HttpServerBinaryTest, AnswersConcurrentClients) {
  std::vector<CurlResult> results(24);
  std::vector<std::thread> clients;
  for (auto& r : results) clients.emplace_back([&r, this] { r = Curl({}, Url(port_, "/a")); });
  for (auto& t : clients) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(kNotFound.size()));
  }
  // HEAD: the length without the body.
  RawSocket head(port_);
  head.Write("HEAD /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.ReadAll(), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 72\r\n\r\n");
  EXPECT_TRUE(UdpFlows());
}

TEST_F(HttpServerBinaryTest, BadRequestsGetClearAnswersAndRoutingGoesOn) {
  struct Case {
    std::string name, request, want;
  };
  const std::vector<Case> cases = {
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not HTTP at all", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a malformed chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a request line of 1 MB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a body beyond maxBodySize, announced",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.Write(c.request);
    std::string got = raw.ReadAll();
    EXPECT_THAT(got, ::testing::StartsWith(c.want)) << got.substr(0, 200);
    EXPECT_TRUE(raw.closed());
  }
  // 100 MB sent in chunks without announcing a length: cut at the limit.
  {
    TempDir d;
    std::string big(100 << 20, 'x');
    WriteFile(d.path() + "/big", big);
    auto r = Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + d.path() + "/big"}, Url(port_, "/up"));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Request body too large\n");
  }
  EXPECT_TRUE(UdpFlows());
  auto ok = Curl({}, Url(port_, "/still"));
  EXPECT_EQ(ok.status, 404);
  EXPECT_EQ(ok.body, kNotFound);
}

TEST_F(HttpServerBinaryTest, AHalfSentRequestIsCutOffAfterFiveSeconds) {
  RawSocket half(port_);
  half.Write("GET /slow HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  // Meanwhile others are served and routing flows.
  EXPECT_EQ(Curl({}, Url(port_, "/b")).status, 404);
  EXPECT_TRUE(UdpFlows());
  std::string got = half.ReadAll(std::chrono::milliseconds(8000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(half.closed());
  EXPECT_EQ(got, "");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace velmora::apitest
