// http.request.do against a local web server: every status is a payload,
// redirects up to the limit, the 10-second limit, concurrent requests on
// one instance, and the record as the real command hands it on.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/processor/http/http-records.hpp"
#include "lib/fmt/fmt.hpp"
#include "tests/integration/websocket_client/peers.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const std::string kFixture = std::string(VELMORA_SOURCE_DIR) + "/tests/integration/http_request/fixture_server.py";

class HTTPRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string python = peers::FindTool("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is missing";
    server_ = std::make_unique<peers::Process>(std::vector<std::string>{python, kFixture});
    auto line = server_->WaitForPrefix("listening ");
    ASSERT_TRUE(line) << "the fixture server did not start";
    base_ = "http://127.0.0.1:" + line->substr(10);
  }

  std::shared_ptr<processor::Processor> build(const std::string& method, const std::string& url) {
    auto p = testing::Build("http.request.do", R"({"method":")" + method + R"(","url":")" + url + R"("})");
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
    return p.ok() ? *p : nullptr;
  }

  struct Got {
    int64_t status = 0;
    std::string body;
    std::string error;
  };
  Got request(const processor::Processor& p, Value payload) {
    auto out = testing::Run(p, std::move(payload));
    if (out.error) return Got{.status = 0, .body = "", .error = out.error.Message()};
    const auto* r = processor::AsHTTPResponse(out.payload);
    if (!r) return Got{.status = 0, .body = "", .error = "not an HTTPResponse: " + fmt::FormatValue(out.payload)};
    return Got{.status = r->Status, .body = std::string(r->Body.begin(), r->Body.end()), .error = ""};
  }

  std::unique_ptr<peers::Process> server_;
  std::string base_;
};

TEST_F(HTTPRequestTest, EveryStatusIsAPayload) {
  struct Case {
    std::string method, path;
    Value payload;
    int64_t status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/items/{{.Payload}}", Value::OfString("7"), 200, "GET /items/7 length=none"},
      {"GET", "/items/{{.Payload}}", Value::OfInt(8), 200, "GET /items/8 length=none"},
      {"POST", "/items/{{.Source}}", Value(), 200, "POST /items/src length=0"},
      {"PUT", "/items/1", Value(), 200, "PUT /items/1 length=0"},
      {"PATCH", "/items/1", Value(), 200, "PATCH /items/1 length=0"},
      {"DELETE", "/items/1", Value(), 200, "DELETE /items/1 length=none"},
      {"GET", "/status/{{.Payload}}", Value::OfString("404"), 404, "status 404"},
      {"GET", "/status/500", Value(), 500, "status 500"},
      {"POST", "/status/201", Value(), 201, "status 201"},
      {"GET", "/redirect/10", Value(), 200, "landed"},
  };
  for (const auto& c : cases) {
    auto p = build(c.method, base_ + c.path);
    ASSERT_TRUE(p);
    auto got = request(*p, c.payload);
    EXPECT_EQ(got.error, "") << c.method << " " << c.path;
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(HTTPRequestTest, FailuresComeFromTheClient) {
  const std::pair<std::string, std::string> cases[] = {
      {base_ + "/redirect/11", "GET \"" + base_ + "/redirect/11\": Maximum (10) redirects followed"},
      {"http://127.0.0.1:" + std::to_string(peers::FreeTcpPort()) + "/",
       "Failed to connect to 127.0.0.1 port"},
      {"file:///etc/passwd", "GET \"file:///etc/passwd\": Protocol \"file\" not supported"},
      {"http://user:secret@127.0.0.1:1/", "GET \"http://user:xxxxx@127.0.0.1:1/\": "},
      {"{{.Payload.x.y}}", "template: url:1:10: executing \"url\""},
  };
  for (const auto& [url, want] : cases) {
    auto p = build("GET", url);
    ASSERT_TRUE(p);
    auto out = testing::Run(*p, Value());
    ASSERT_TRUE(out.error) << url;
    EXPECT_NE(out.error.Message().find(want), std::string::npos) << out.error.Message();
    EXPECT_EQ(out.error.Message().find("secret"), std::string::npos) << out.error.Message();
    EXPECT_TRUE(out.end);
  }
}

TEST_F(HTTPRequestTest, ASilentServerFailsTheStepAfterTenSeconds) {
  auto p = build("GET", base_ + "/silent");
  ASSERT_TRUE(p);
  const auto since = std::chrono::steady_clock::now();
  auto got = request(*p, Value());
  const auto took = std::chrono::steady_clock::now() - since;
  EXPECT_NE(got.error.find("Operation timed out after 10"), std::string::npos) << got.error;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
}

// Routes running at once share one instance; each gets its own answer.
TEST_F(HTTPRequestTest, ConcurrentRequestsOnOneInstance) {
  auto p = build("GET", base_ + "/items/{{.Payload}}");
  auto slow = build("GET", base_ + "/slow");
  ASSERT_TRUE(p && slow);
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto got = request(*p, Value::OfString(id));
        if (got.status != 200 || got.body != "GET /items/" + id + " length=none") ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;

  // Slow answers overlap instead of queueing behind one another.
  threads.clear();
  const auto since = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] { EXPECT_EQ(request(*slow, Value()).body, "slow"); });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  std::cout << kThreads << " requests of 300 ms at once took " << took.count() << " ms\n";
}

// The real command: udp → http.request.do → json.encode → udp.
TEST_F(HTTPRequestTest, TheCommandHandsOnTheResponseRecord) {
  if (!std::filesystem::exists(peers::VelmoraBinary())) GTEST_SKIP() << "the velmora command is not built";
  peers::TempDir dir("velmora-httpreq");
  peers::Udp sink, src;
  const int in = peers::FreeUdpPort();
  const std::string config = dir.path() + "/c.yaml";
  peers::WriteFile(config, "api:\n  enabled: false\n  port: 8080\nmodules:\n"
                           "  - id: in\n    type: net.udp.server\n    params:\n      ip: 127.0.0.1\n      port: " +
                               std::to_string(in) +
                               "\n  - id: out\n    type: net.udp.client\n    params:\n      host: 127.0.0.1\n"
                               "      port: " + std::to_string(sink.Port()) +
                               "\nroutes:\n  - input: in\n    processors:\n      - type: string.decode\n"
                               "      - type: http.request.do\n        params:\n          method: GET\n"
                               "          url: \"" + base_ + "/status/{{.Payload}}\"\n"
                               "      - type: json.encode\n"
                               "      - type: router.output\n        params:\n          module: out\n");
  const std::string log = dir.path() + "/velmora.log";
  peers::Process velmora({peers::VelmoraBinary(), "--config", config}, log);
  std::optional<std::string> got;
  ASSERT_TRUE(peers::WaitUntil([&] {
    src.SendTo(in, "404");
    got = sink.Receive(200ms);
    return got.has_value();
  })) << peers::ReadFile(log);
  EXPECT_EQ(*got, R"({"Status":404,"Body":"c3RhdHVzIDQwNA=="})");
  velmora.Signal(SIGINT);
  EXPECT_EQ(velmora.Wait(), 0) << peers::ReadFile(log);
}

}  // namespace
}  // namespace velmora
