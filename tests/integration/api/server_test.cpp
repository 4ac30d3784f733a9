// The control API inside a real router with test-only module and processor
// types, spoken to with curl, the npm "ws" client and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/module/module.hpp"
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"
#include "tests/integration/api/support.hpp"
#include "tests/integration/api/test_types.hpp"
#include "velmora/router.hpp"

namespace velmora::apitest {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Turns JSON text into a configuration. Callers pass text that decodes: a failed check is recorded
// with the text or the error, but does not end the function.
config::Config Cfg(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  auto c = config::FromValue(*v);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// Gives one member without outer braces, so callers can splice more members behind it. Port 8080
// gives "api":{"enabled":true,"port":8080}.
std::string ApiJson(int port) { return R"("api":{"enabled":true,"port":)" + std::to_string(port) + "}"; }

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Blocks until curl has the answer. The body travels as a command-line argument, so it suits short
// texts; a very long one has to go through a file.
CurlResult Put(int port, const std::string& body) {
  return Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body},
              Url(port, "/api/v1/config"));
}

// Wall-clock time, not the steady clock, because the ping test compares it with the timestamp
// inside a pong.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Collects log lines for as long as it lives. The sink holds this object's address, so the tests
// declare it before their router or server: it is then destroyed after them, when their threads
// have stopped logging.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      // Lines can come from server and router threads while the test reads the text.
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Searches everything logged since construction, so a line written before the call counts as
  // well. Returns false if the text has not turned up when WaitUntil gives up.
  bool WaitFor(const std::string& part) {
    return WaitUntil([&] { return Text().find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A router with its own API server, running for the test's lifetime. What
// it queues for writing back is collected here, as the file writer would.
class RunningRouter {
 public:
  explicit RunningRouter(const std::string& configJson) {
    auto built = Router::NewRouter(Cfg(configJson));
    EXPECT_FALSE(built.moduleErrors || built.routeErrors);
    router_ = std::move(built.router);
    // The drain has a context of its own, apart from the one given to Start, so changes are still
    // collected while the router is stopping.
    auto [ctx, cancel] = Context::Background().WithCancel();
    drainCtx_ = ctx;
    drainCancel_ = cancel;
    // Start keeps its thread until Stop is called. The constructor therefore returns before the
    // API is sure to listen, and tests wait for Accepts(port) first.
    task_ = std::thread([this] { router_->Start(Context::Background()); });
    drain_ = std::thread([this] {
      // Ends when NextConfigChange comes back empty, which the destructor brings about by
      // cancelling drainCtx_.
      while (auto c = router_->NextConfigChange(drainCtx_)) {
        std::lock_guard lock(mu_);
        changes_.push_back(*c);
      }
    });
  }
  ~RunningRouter() {
    // The order matters. Stop lets Start return so that its thread can be joined, then the cancel
    // ends the drain thread, and only then is the router destroyed, since both threads call into
    // it.
    router_->Stop();
    task_.join();
    drainCancel_();
    drain_.join();
    router_.reset();
  }
  Router& router() { return *router_; }
  // Returns a copy taken under the lock. The drain thread may add a change a little after the HTTP
  // answer, so tests poll the size instead of reading it once.
  std::vector<config::Config> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  std::unique_ptr<Router> router_;
  std::thread task_, drain_;
  Context drainCtx_;
  std::function<void()> drainCancel_;
  std::mutex mu_;
  std::vector<config::Config> changes_;
};

// Lets a standalone server read and update a router that it does not own. It keeps a plain
// reference, so the router has to outlive it.
class RouterConfigurable : public api::Configurable {
 public:
  explicit RouterConfigurable(Router& r) : router_(r) {}
  config::Config GetRunningConfig() override { return router_.GetRunningConfig(); }
  Router::UpdateResult UpdateConfig(config::Config cfg, bool writeBack) override {
    return router_.UpdateConfig(std::move(cfg), writeBack);
  }

 private:
  Router& router_;
};

// Counts subscriptions on their way to the bus (or answers pings itself
// when there is no bus), and keeps the last destination.
class CountingEvents : public EventRouter {
 public:
  explicit CountingEvents(EventRouter* next = nullptr) : next_(next) {}
  void AddEventDestination(std::shared_ptr<EventDestination> d) override {
    {
      // The lock covers last_ alone and is released before the call to next_, so the bus is never
      // entered with mu_ held. The pointer is copied here because it is moved away below.
      std::lock_guard lock(mu_);
      last_ = d;
    }
    // Counted after last_ is stored: a test that has seen added reach 1 can call Last() and get
    // that destination.
    ++added;
    if (next_) next_->AddEventDestination(std::move(d));
  }
  void RemoveEventDestination(const EventDestination* d) override {
    ++removed;
    if (next_) next_->RemoveEventDestination(d);
  }
  void HandleEvent(const Event& e, EventDestination* sender) override {
    // With a bus behind it, every event goes there unchanged. Without one, a ping is answered
    // straight to its sender and other types are ignored.
    if (next_) {
      next_->HandleEvent(e, sender);
    } else if (e.Type == "ping") {
      (void)sender->Send(Event{"pong", Value::OfMap(Map{{"timestamp", Value::OfInt(NowMillis())}}), ""});
    }
  }
  std::shared_ptr<EventDestination> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::atomic<int> added{0}, removed{0};

 private:
  // Not owned, and null when there is no bus.
  EventRouter* next_;
  std::mutex mu_;
  // Shared ownership keeps the destination usable after the server has unsubscribed it, which the
  // stuck-client test needs for its last Send.
  std::shared_ptr<EventDestination> last_;
};

// A configuration that only answers reads, and whose updates can be held.
class FixedConfigurable : public api::Configurable {
 public:
  config::Config GetRunningConfig() override { return config::Config{}; }
  Router::UpdateResult UpdateConfig(config::Config, bool) override {
    std::unique_lock lock(mu_);
    // Only ever goes up, so WaitUpdating succeeds even if the update began before the wait did.
    ++updating_;
    cv_.notify_all();
    // Holds the calling request until Release or the deadline, so a missing Release cannot block
    // for ever. released_ stays true, and later updates pass straight through.
    cv_.wait_for(lock, kDeadline, [&] { return released_; });
    return {};
  }
  bool WaitUpdating() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return updating_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int updating_ = 0;
  bool released_ = false;
};

// Overrides whatever address the options carried, so standalone servers listen on loopback only.
api::Options Loopback(api::Options o) {
  o.listenAddress = "127.0.0.1";
  return o;
}

// A standalone server on a loopback port of the system's choosing.
struct Standalone {
  Standalone(std::shared_ptr<api::Configurable> c, EventRouter& events, api::Options options = {})
      : server(std::move(c), events, Loopback(std::move(options))) {
    server.Start(config::ApiConfig{.Enabled = true, .Port = 0});
    // Port 0 lets the system choose, so the real number is known only after Start. The copy is
    // kept because server.Port() goes back to 0 after Stop, while tests still need the old number.
    port = server.Port();
  }
  api::ApiServer server;
  int port = 0;
};

// ---- HTTP through the router ----------------------------------------------

TEST(ApiRouterTest, UpdateRefusedWhileARouteIsBusy) {
  // A missing tool skips the test instead of failing it.
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  int port = FreePort();
  RunningRouter r("{" + ApiJson(port) + R"(,"modules":[{"id":"in","type":"apitest.source"}],)" +
                  R"("routes":[{"input":"in","processors":[{"type":"apitest.gate"}]}]})");
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  auto source = FindSource("in");
  ASSERT_TRUE(source && source->WaitStarted());

  CloseGate();
  // Input stays inside the route until the gate opens, so it needs a thread of its own. The wait
  // below makes sure the value has reached the processor before the update is sent.
  std::thread input([&] { source->Input(Value::OfString("held")); });
  ASSERT_TRUE(WaitUntil([] { return WaitingAtGate() == 1; }));
  auto refused = Put(port, "{" + ApiJson(port) + "}");
  // Reads go on beside the busy route.
  auto health = Curl({}, Url(port, "/health"));
  auto current = Curl({}, Url(port, "/api/v1/config"));
  // All three answers are in hand before the gate opens, so they show the busy state. The checks
  // come after the join, when no thread is left waiting.
  OpenGate();
  input.join();

  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "config update in progress\n");
  EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
  // The refusal carries no cross-origin header, unlike the 400 with build errors in the next test.
  EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(current.status, 200);
  EXPECT_THAT(current.body, HasSubstr("apitest.gate"));
  // A refused update must not be queued for writing back.
  EXPECT_TRUE(r.Changes().empty());

  // Once the route is done the same update goes through.
  auto accepted = Put(port, "{" + ApiJson(port) + "}");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_TRUE(WaitUntil([&] { return r.Changes().size() == 1; }));
}

// One partly failing update. modulesAndRoutes is spliced in behind the api member, and running
// names the modules that must start in spite of the error.
struct PartialCase {
  std::string name;
  std::string modulesAndRoutes;
  std::string errorKey;     // the one key the body holds
  // Counts from zero within the list that failed. The second "a" is the second module and the
  // refused route is the second route, so both rows expect 1.
  int64_t index;
  std::string error;
  std::vector<std::string> running;
};

TEST(ApiRouterTest, BuildFailuresAreReportedAndTheUpdateStays) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  const std::vector<PartialCase> cases = {
      {"duplicate module id",
       R"("modules":[{"id":"a","type":"apitest.source"},{"id":"a","type":"apitest.source"},)"
       R"({"id":"b","type":"apitest.source"}])",
       "moduleErrors", 1, "module id already exists", {"a", "b"}},
      {"processor that refuses to build",
       R"("modules":[{"id":"c","type":"apitest.source"}],)"
       R"("routes":[{"input":"c"},{"input":"c","processors":[{"type":"apitest.refuse"}]}])",
       "routeErrors", 1, "apitest.refuse error: refused", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh router and port, so nothing that ran for one row can satisfy the next.
    int port = FreePort();
    RunningRouter r("{" + ApiJson(port) + "}");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
    const std::string body = "{" + ApiJson(port) + "," + c.modulesAndRoutes + "}";
    auto res = Put(port, body);
    ASSERT_EQ(res.status, 400);
    EXPECT_EQ(res.headers["content-type"], "application/json");
    EXPECT_EQ(res.headers["access-control-allow-origin"], "*");
    auto v = json::Decode(res.body);
    ASSERT_TRUE(v.ok() && v->Is(Kind::Map)) << res.body;
    // Exactly one key: a list without errors is left out of the body, not sent empty.
    ASSERT_EQ(v->AsMap().size(), 1u) << res.body;
    const Value* errors = v->AsMap().Find(c.errorKey);
    ASSERT_NE(errors, nullptr) << res.body;
    ASSERT_EQ(errors->AsList().size(), 1u);
    const Map& e = errors->AsList()[0].AsMap();
    EXPECT_EQ(e.Find("index")->AsFloat64(), static_cast<double>(c.index));
    EXPECT_EQ(e.Find("error")->AsString(), c.error);
    EXPECT_TRUE(e.Find("config")->Is(Kind::Map));

    // Applied all the same: the others run, and the whole configuration is
    // running and queued for the file.
    for (const auto& id : c.running) {
      auto m = FindSource(id);
      // For the duplicate row, finding "a" started shows that the first of the two was built and
      // only the repeat was turned down.
      ASSERT_TRUE(m && m->WaitStarted()) << id;
    }
    // Built from the whole request, failing entry included. Comparing the JSON texts shows that
    // the entry is kept both in the queued change and in what the API reports.
    auto want = Cfg(body);
    ASSERT_TRUE(WaitUntil([&] { return r.Changes().size() == 1; }));
    EXPECT_EQ(config::ToJSON(r.Changes()[0]), config::ToJSON(want));
    auto got = Curl({}, Url(port, "/api/v1/config"));
    EXPECT_EQ(got.body, config::ToJSON(want));
  }
}

TEST(ApiRouterTest, PutEmptyStopsModulesAndTheApi) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  int port = FreePort();
  RunningRouter r("{" + ApiJson(port) + R"(,"modules":[{"id":"solo","type":"apitest.source"}]})");
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  auto source = FindSource("solo");
  ASSERT_TRUE(source && source->WaitStarted());

  // The new configuration has no api member, so this request switches off the server that is
  // answering it. The 200 must still arrive.
  auto res = Put(port, "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // Read without waiting: the module has to be finished by the time the answer arrives. The
  // pointer held here keeps the module readable after its removal.
  EXPECT_EQ(source->returns.load(), 1);
  // Polled, because the listener may close slightly after the answer has gone out.
  EXPECT_TRUE(WaitUntil([&] { return !Accepts(port); }));
  ASSERT_TRUE(WaitUntil([&] { return r.Changes().size() == 1; }));
  EXPECT_FALSE(r.Changes()[0].Api.Enabled);
  // Modules left out stay unset, which is distinct from an empty list.
  EXPECT_FALSE(r.Changes()[0].Modules.has_value());
}

TEST(ApiRouterTest, SchemasListEveryRegisteredType) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  int port = FreePort();
  RunningRouter r("{" + ApiJson(port) + "}");
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  auto ids = [&](const std::string& doc) {
    // A multiset, so that a type listed twice in the schema shows up as a difference.
    std::multiset<std::string> out;
    auto v = json::Decode(Curl({}, Url(port, "/schema/" + doc)).body);
    EXPECT_TRUE(v.ok());
    // ASSERT cannot be used in a lambda that returns a value, so the failure is recorded above and
    // an empty set is returned.
    if (!v.ok()) return out;
    for (const auto& e : v->AsMap().Find("items")->AsMap().Find("oneOf")->AsList()) {
      out.insert(e.AsMap().Find("$id")->AsString());
    }
    return out;
  };
  std::multiset<std::string> modules, processors;
  for (const auto& m : module::ListModules()) modules.insert(m.Type);
  for (const auto& p : processor::ListProcessors()) processors.insert(p.Type);
  EXPECT_EQ(ids("modules.schema.json"), modules);
  EXPECT_EQ(ids("processors.schema.json"), processors);
  // Two empty sets would also be equal. Finding a test-only type shows that the lists really were
  // filled.
  EXPECT_TRUE(modules.count("apitest.source"));
}

// ---- HTTP transport ----------------------------------------------------------

// A raw TCP connection to 127.0.0.1.
class RawSocket {
 public:
  explicit RawSocket(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Must come before connect to affect the window offered to the peer. A small buffer makes a
    // server that sends to a silent reader run out of room soon; 0 keeps the system's default.
    if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a write to a closed connection from killing the process with SIGPIPE; the
  // slow-client test keeps writing after the server has hung up. The result is dropped on purpose.
  void Write(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until text appears; what was read so far.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout = kDeadline) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Earlier bytes count too, so text already in got_ returns at once. On a timeout or a close
    // the partial text comes back, and the caller checks what it holds.
    while (got_.find(text) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      readSome(left);
    }
    return got_;
  }
  // True when the peer closes within the time; reads whatever comes first.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      // Worked out anew each round, so the limit holds for the whole wait and a peer that trickles
      // bytes cannot stretch it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      readSome(left);
    }
    return true;
  }
  std::string& received() { return got_; }

 private:
  void readSome(std::chrono::milliseconds left) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // A timeout or a poll error changes nothing here; the caller's loop looks at the clock again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset. A server that
    // closes with unread input can cause a reset, so both count as closed.
    if (n <= 0) {
      closed_ = true;
      return;
    }
    got_.append(buf, static_cast<size_t>(n));
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(ApiHttpTest, HeaderTimeOutCountsFromTheFirstByte) {
  CountingEvents events;
  api::Options options;
  options.headerReadTimeout = 300ms;
  Standalone s(std::make_shared<FixedConfigurable>(), events, options);
  ASSERT_NE(s.port, 0);

  // A header that never ends is cut off.
  RawSocket slow(s.port);
  // The blank line that ends a header is missing, so the request stays incomplete however long the
  // server waits.
  slow.Write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(slow.ClosedWithin(kDeadline));
  EXPECT_EQ(slow.received(), "");

  // A keep-alive connection may idle past it between requests.
  RawSocket idle(s.port);
  idle.Write(kHealthRequest);
  EXPECT_THAT(idle.ReadUntil("\r\n\r\n"), HasSubstr("HTTP/1.1 200 OK"));
  // One second is well past the 300 ms header limit, so that limit cannot be running while no byte
  // of a new request has arrived.
  EXPECT_FALSE(idle.ClosedWithin(1000ms));
  // Without this the next ReadUntil would find the first answer's header end and return before the
  // second answer came.
  idle.received().clear();
  idle.Write(kHealthRequest);
  EXPECT_THAT(idle.ReadUntil("\r\n\r\n"), HasSubstr("HTTP/1.1 200 OK"));

  // Stop closes it.
  s.server.Stop();
  EXPECT_TRUE(idle.ClosedWithin(kDeadline));
  EXPECT_EQ(s.server.Port(), 0);
}

TEST(ApiHttpTest, RequestsRunSideBySide) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  CountingEvents events;
  auto configurable = std::make_shared<FixedConfigurable>();
  Standalone s(configurable, events);
  CurlResult put;
  std::thread putter([&] { put = Put(s.port, "{}"); });
  ASSERT_TRUE(configurable->WaitUpdating());
  // Twenty readers while the update blocks its own request.
  std::vector<CurlResult> reads(20);
  std::vector<std::thread> readers;
  for (auto& r : reads) readers.emplace_back([&r, &s] { r = Curl({}, Url(s.port, "/health")); });
  for (auto& t : readers) t.join();
  // Released only after the readers are joined, so their answers do not depend on the update being
  // let go.
  configurable->Release();
  putter.join();
  for (const auto& r : reads) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(put.status, 200);
}

TEST(ApiHttpTest, MalformedRequestsGetTheServersAnswer) {
  CountingEvents events;
  Standalone s(std::make_shared<FixedConfigurable>(), events);
  // The first header line has no colon. In the second request the value alone is kMaxHeaderBytes
  // long, so the header as a whole is over the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/1.1\r\nX: " + std::string(api::kMaxHeaderBytes, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& [request, want] : cases) {
    RawSocket raw(s.port);
    raw.Write(request);
    EXPECT_THAT(raw.ReadUntil("\r\n\r\n"), HasSubstr(want));
    EXPECT_TRUE(raw.ClosedWithin(kDeadline));
  }
  // The errors closed their own connections only; the listener still takes new ones.
  EXPECT_TRUE(Accepts(s.port));
}

// ---- WebSocket -------------------------------------------------------------

const std::string kClientDir = std::string(VELMORA_SOURCE_DIR) + "/tests/node/ws";

bool HaveNodeClient() {
  // Looks for the package's own manifest, so node without an installed ws package also counts as
  // missing.
  return !FindTool("node").empty() && std::filesystem::exists(kClientDir + "/node_modules/ws/package.json");
}
// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on.
#define REQUIRE_NODE_CLIENT() \
  if (!HaveNodeClient()) GTEST_SKIP() << "node or the ws package is missing: run tests/node/ws/install.sh"

// One message from the server. raw is the exact text for byte-for-byte checks; type and data stay
// empty when the text is not a JSON object.
struct Received {
  std::string type;
  Value data;
  std::string raw;
};

// One npm "ws" client in a node process of its own.
class WsClient {
 public:
  explicit WsClient(int port)
      : p_({FindTool("node"), kClientDir + "/client.js", "ws://127.0.0.1:" + std::to_string(port) + "/ws"}, "") {}
  // Open and subscribed: a ping comes back only once the server reads.
  bool Ready() {
    // The pong must be the very next message. Anything else, or silence until the deadline, gives
    // false, so tests call this before they cause other events.
    if (!p_.WaitForLine("open")) return false;
    Send(R"({"type":"ping"})");
    auto e = Next();
    return e && e->type == "pong";
  }
  void Send(const std::string& text) { p_.WriteLine("send " + text); }
  // Sends a line to the client as it stands, for commands that Send cannot express, such as
  // "binary" frames.
  void Command(const std::string& line) { p_.WriteLine(line); }
  std::optional<Received> Next(std::chrono::milliseconds timeout = kDeadline) {
    auto line = p_.ReadLine(timeout);
    // The prefix "message " has eight characters, hence substr(8) below: a line reading message
    // {"type":"pong"} leaves {"type":"pong"}. A line of another kind is used up and gives nothing,
    // just like a timeout.
    if (!line || line->rfind("message ", 0) != 0) return std::nullopt;
    Received r{.type = "", .data = Value(), .raw = line->substr(8)};
    auto v = json::Decode(r.raw);
    if (!v.ok() || !v->Is(Kind::Map)) return r;
    if (const Value* t = v->AsMap().Find("type")) r.type = t->AsString();
    if (const Value* d = v->AsMap().Find("data")) r.data = *d;
    return r;
  }
  // Returns the line unfiltered, for tests that expect something other than a message, such as
  // "close".
  std::optional<std::string> Line(std::chrono::milliseconds timeout = kDeadline) { return p_.ReadLine(timeout); }
  Process& process() { return p_; }

 private:
  Process p_;
};

// Builds routes that all read from module "in". Two give [{"input":"in"},{"input":"in"}] and zero
// gives an empty list.
std::string RouterWithRoutes(int port, int routes) {
  std::string r;
  for (int i = 0; i < routes; ++i) r += std::string(i ? "," : "") + R"({"input":"in"})";
  return "{" + ApiJson(port) + R"(,"modules":[{"id":"in","type":"apitest.source"}],"routes":[)" + r + "]}";
}

TEST(ApiWebsocketTest, PingIsAnsweredToTheSenderOnly) {
  REQUIRE_NODE_CLIENT();
  int port = FreePort();
  RunningRouter r(RouterWithRoutes(port, 1));
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  WsClient a(port), b(port);
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());

  int64_t before = NowMillis();
  a.Send(R"({"type":"ping","data":{"ignored":true}})");
  auto pong = a.Next();
  int64_t after = NowMillis();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, "pong");
  // The match covers the whole text, so it also fixes the key order, requires an integer timestamp
  // and rules out an extra error member.
  EXPECT_TRUE(std::regex_match(pong->raw, std::regex(R"(\{"type":"pong","data":\{"timestamp":\d+\}\})"))) << pong->raw;
  // Millisecond times are far below 2^53, so a double holds them exactly and the bounds need no
  // tolerance.
  double ts = pong->data.AsMap().Find("timestamp")->AsFloat64();
  EXPECT_GE(ts, static_cast<double>(before));
  EXPECT_LE(ts, static_cast<double>(after));

  // The next thing both see is the input: nothing of a's reached b.
  ASSERT_TRUE(FindSource("in")->Input(Value::OfString("x")));
  auto nextB = b.Next();
  auto nextA = a.Next();
  ASSERT_TRUE(nextB && nextA);
  EXPECT_EQ(nextB->raw, R"({"type":"input","data":{"source":"in"}})");
  EXPECT_EQ(nextA->raw, R"({"type":"input","data":{"source":"in"}})");
}

TEST(ApiWebsocketTest, MessagesThatGetNoAnswer) {
  REQUIRE_NODE_CLIENT();
  LogCapture logs;
  int port = FreePort();
  RunningRouter r(RouterWithRoutes(port, 0));
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  WsClient c(port);
  ASSERT_TRUE(c.Ready());
  // The first word tells the client how to send the rest. "Ping" with a capital is an unknown
  // type, so names are matched with their case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"send hello", "msg=\"websocket message unmarshal error\" component=api error="},
      {"send [1,2]", "msg=\"websocket message unmarshal error\" component=api error="},
      {R"(send {"type":"status"})", "msg=\"unknown event type\" component=router eventType=status"},
      {R"(binary {"type":"Ping"})", "msg=\"unknown event type\" component=router eventType=Ping"},
  };
  for (const auto& [command, logged] : cases) {
    SCOPED_TRACE(command);
    c.Command(command);
    EXPECT_TRUE(logs.WaitFor(logged)) << logs.Text();
  }
  // Still connected, and nothing came back before this input.
  ASSERT_TRUE(FindSource("in")->Input(Value::OfString("x")));
  auto next = c.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, "input");
  // A binary message is read as an event too.
  c.Command(R"(binary {"type":"ping"})");
  auto pong = c.Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, "pong");
}

TEST(ApiWebsocketTest, TwoClientsSeeTheInputThenBothRoutes) {
  REQUIRE_NODE_CLIENT();
  int port = FreePort();
  RunningRouter r(RouterWithRoutes(port, 2));
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  WsClient a(port), b(port);
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  ASSERT_TRUE(FindSource("in")->Input(Value::OfString("x")));
  for (WsClient* c : {&a, &b}) {
    auto first = c->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->raw, R"({"type":"input","data":{"source":"in"}})");
    std::vector<std::string> routes;
    for (int i = 0; i < 2; ++i) {
      auto e = c->Next();
      ASSERT_TRUE(e);
      routes.push_back(e->raw);
    }
    // The input must come first, but the two route events may arrive in either order.
    EXPECT_THAT(routes, UnorderedElementsAre(R"({"type":"route","data":{"index":0}})",
                                             R"({"type":"route","data":{"index":1}})"));
    // And nothing more: a ping's answer is next.
    c->Send(R"({"type":"ping"})");
    auto pong = c->Next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, "pong");
  }
}

TEST(ApiWebsocketTest, KilledClientIsUnsubscribed) {
  REQUIRE_NODE_CLIENT();
  LogCapture logs;
  // The router's own API port is not used here. The clients talk to the standalone server below,
  // whose subscriptions pass through the counter to this same router.
  RunningRouter r(RouterWithRoutes(FreePort(), 1));
  CountingEvents events(&r.router());
  Standalone s(std::make_shared<RouterConfigurable>(r.router()), events);
  WsClient a(s.port), b(s.port);
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  // SIGKILL gives the client no chance to send a close frame, so the server has to notice the
  // broken connection by itself.
  a.process().Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return events.removed == 1; }));
  // Events go on to the one left, and no send to the dead one is tried.
  ASSERT_TRUE(FindSource("in")->Input(Value::OfString("x")));
  auto e = b.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "input");
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("failed to send event")));
}

// The opening handshake by hand, for clients that then misbehave.
std::unique_ptr<RawSocket> RawWebsocket(int port, int receiveBuffer = 0) {
  auto s = std::make_unique<RawSocket>(port, receiveBuffer);
  // The Origin names a different host from the one addressed, so the 101 also shows that
  // connections from other origins are taken.
  s->Write(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://elsewhere.example\r\n\r\n");
  std::string head = s->ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 101 Switching Protocols"));
  // The protocol derives this value from the key alone, so a fixed key allows a literal
  // comparison.
  EXPECT_THAT(head, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // Removes the head and its four closing characters but keeps frames that arrived in the same
  // read.
  s->received().erase(0, head.find("\r\n\r\n") + 4);
  return s;
}

TEST(ApiWebsocketTest, SilentPeerIsPingedThenDropped) {
  CountingEvents events;
  api::Options options;
  options.websocketIdleTimeout = 200ms;
  Standalone s(std::make_shared<FixedConfigurable>(), events, options);
  auto peer = RawWebsocket(s.port);
  // The 101 can arrive before the subscription is made, so it is waited for separately.
  ASSERT_TRUE(WaitUntil([&] { return events.added == 1; }));
  // The peer answers nothing, not even the server's pings.
  ASSERT_TRUE(WaitUntil([&] { return events.removed == 1; }));
  EXPECT_TRUE(peer->ClosedWithin(kDeadline));
  // An ASSERT, because the next line indexes the data. Two bytes are the smallest possible frame.
  ASSERT_GE(peer->received().size(), 2u);
  // 0x89 is the final-fragment bit 0x80 plus opcode 9. The cast is needed because char may be
  // signed, and the byte would then compare as negative.
  EXPECT_EQ(static_cast<unsigned char>(peer->received()[0]), 0x89);  // a ping frame
}

TEST(ApiWebsocketTest, StuckClientIsGivenUp) {
  CountingEvents events;
  api::Options options;
  options.eventSendTimeout = 200ms;
  options.maxQueuedEvents = 4;
  Standalone s(std::make_shared<FixedConfigurable>(), events, options);
  // With a 4096-byte buffer that nobody empties, events of 64 KiB soon fill the socket and then
  // the queue of four.
  auto peer = RawWebsocket(s.port, 4096);
  ASSERT_TRUE(WaitUntil([&] { return events.added == 1; }));
  auto destination = events.Last();
  const Event big{"input", Value::OfMap(Map{{"source", Value::OfString(std::string(64 * 1024, 's'))}}), ""};
  Error failed;
  // Stops at the first error, since an Error is true when something failed. The bound of 10000
  // events, about 625 MiB, keeps the loop finite if none ever comes.
  for (int i = 0; i < 10000 && !failed; ++i) failed = destination->Send(big);
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.Message(), HasSubstr("websocket"));
  ASSERT_TRUE(WaitUntil([&] { return events.removed == 1; }));
  // Given up for good: later sends fail without waiting for room.
  EXPECT_TRUE(destination->Send(big));
}

TEST(ApiWebsocketTest, StopLeavesWebsocketsAndDestructionEndsThem) {
  REQUIRE_NODE_CLIENT();
  CountingEvents events;
  // Held by pointer so that the server can be destroyed in the middle of the test, while the
  // client and the event counter still exist.
  auto s = std::make_unique<Standalone>(std::make_shared<FixedConfigurable>(), events);
  WsClient c(s->port);
  ASSERT_TRUE(c.Ready());
  s->server.Stop();
  EXPECT_FALSE(Accepts(s->port));
  // Goes over the connection opened before Stop: the listener is gone, but this socket must still
  // be served.
  c.Send(R"({"type":"ping"})");
  auto pong = c.Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, "pong");
  s.reset();
  // Next would turn a "close" line into nothing, so the raw line is read.
  auto line = c.Line();
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::StartsWith("close"));
  // Read without waiting, so the destructor must have unsubscribed the client before it returned.
  EXPECT_EQ(events.removed.load(), 1);
}

// ---- Faults of the transport --------------------------------------------------

std::string HealthOf(RawSocket& raw) {
  raw.Write(kHealthRequest);
  return raw.ReadUntil("\r\n\r\n");
}

TEST(ApiLockoutTest, SilentAndSlowConnectionsDoNotLockClientsOut) {
  CountingEvents events;
  api::Options options;
  options.maxConnections = 16;
  options.headerReadTimeout = 400ms;
  options.bodyReadTimeout = 400ms;
  options.idleTimeout = 400ms;
  Standalone s(std::make_shared<FixedConfigurable>(), events, options);

  // A full house of connections that never send a byte: each newcomer
  // closes the oldest of them and is answered.
  std::vector<std::unique_ptr<RawSocket>> silent;
  // Fills maxConnections exactly, so each client below arrives at a full server.
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<RawSocket>(s.port));
  for (int i = 0; i < 4; ++i) {
    // Lives for one round only, so every round brings a new connection.
    RawSocket client(s.port);
    EXPECT_THAT(HealthOf(client), HasSubstr("HTTP/1.1 200 OK")) << i;
  }
  EXPECT_TRUE(silent.front()->ClosedWithin(kDeadline));
  silent.clear();

  // A full house of clients in the middle of a request (a header or a body
  // one byte at a time): none of them is idle, so the newcomer waits, but
  // only until the header and body limits cut them off.
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawSocket>(s.port));
    // Odd clients stop inside a header name, even ones after the first of 100 body bytes. At one
    // byte every 50 ms the body would need almost five seconds, so the 400 ms limits must run from
    // a fixed start and not be renewed by each byte.
    slow.back()->Write(i % 2 ? "GET /health HTTP/1.1\r\nHo"
                             : "PUT /api/v1/config HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  }
  std::atomic<bool> dribbling{true};
  std::thread dribbler([&] {
    while (dribbling) {
      for (auto& c : slow) c->Write(" ");
      std::this_thread::sleep_for(50ms);
    }
  });
  RawSocket newcomer(s.port);
  EXPECT_THAT(HealthOf(newcomer), HasSubstr("HTTP/1.1 200 OK"));
  dribbling = false;
  // The dribbler walks through slow, so it is joined before those sockets are checked and
  // destroyed.
  dribbler.join();
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(kDeadline));

  // A kept-alive connection is closed once idle past its limit.
  EXPECT_TRUE(newcomer.ClosedWithin(kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return Accepts(s.port); }));
}

TEST(ApiLockoutTest, MalformedChunkedBodyIsABadRequest) {
  CountingEvents events;
  Standalone s(std::make_shared<FixedConfigurable>(), events);
  // Each body breaks the chunk format in another way. In the last one, more than sixteen hex
  // digits cannot fit into 64 bits.
  const std::vector<std::string> bodies = {
      "zz\r\n{}\r\n0\r\n\r\n",      // not a chunk size
      "2\r\n{}XX0\r\n\r\n",          // no line end after the chunk
      "fffffffffffffffffff\r\n",     // a size that overflows
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    RawSocket raw(s.port);
    raw.Write("PUT /api/v1/config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    std::string got = raw.ReadUntil("Bad request\n");
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 400 Bad Request"));
    // The text must follow the blank line directly, so the error answer itself is not chunked.
    EXPECT_THAT(got, HasSubstr("\r\n\r\nBad request\n"));
    EXPECT_TRUE(raw.ClosedWithin(kDeadline));
  }
}

TEST(ApiLockoutTest, ManyViolationsGiveAShortAnswer) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  int port = FreePort();
  RunningRouter r("{" + ApiJson(port) + "}");
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  constexpr int kKeys = 200000;
  std::string body = "{";
  // Writes members such as "k0":0, each with its comma. The api member appended afterwards ends
  // the list without a stray one.
  for (int i = 0; i < kKeys; ++i) body += "\"k" + std::to_string(i) + "\":0,";
  body += ApiJson(port) + "}";
  TempDir dir;
  // The body is over two megabytes, too long for a single command-line argument, so curl reads it
  // from a file through the @ form.
  WriteFile(dir.path() + "/body.json", body);
  auto res = Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", "@" + dir.path() + "/body.json"},
                  Url(port, "/api/v1/config"));
  EXPECT_EQ(res.status, 400);
  std::vector<std::string> lines;
  std::stringstream in(res.body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One hundred violations are written out, and the last line only counts the rest.
  ASSERT_EQ(lines.size(), 101u) << res.body.substr(0, 2000);
  EXPECT_THAT(lines[0], HasSubstr("k"));
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("… and [0-9]+ more"));
  EXPECT_LT(res.body.size(), 64u * 1024);
  EXPECT_TRUE(r.Changes().empty());
}

TEST(ApiLockoutTest, PublishingNeverWaitsForAClientThatDoesNotRead) {
  LogCapture logs;
  CountingEvents events;
  api::Options options;
  // A publisher that waited for room would wait this long per event.
  options.eventSendTimeout = std::chrono::minutes(10);
  options.maxQueuedEvents = 4;
  Standalone s(std::make_shared<FixedConfigurable>(), events, options);
  auto peer = RawWebsocket(s.port, 4096);
  ASSERT_TRUE(WaitUntil([&] { return events.added == 1; }));
  auto destination = events.Last();
  const Event big{"input", Value::OfMap(Map{{"source", Value::OfString(std::string(64 * 1024, 's'))}}), ""};
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  std::thread publisher([&] {
    for (int i = 0; i < 2000; ++i) {
      if (destination->Send(big)) failed = true;
      ++sent;
    }
  });
  // Waiting on the counter puts a deadline on the check, where a bare join would hang if a Send
  // blocked.
  EXPECT_TRUE(WaitUntil([&] { return sent == 2000; }));
  publisher.join();
  // A dropped event is not an error to the publisher: Send reports success for it.
  EXPECT_FALSE(failed);
  // Dropped and counted, with one line for the lot.
  const std::string text = logs.Text();
  size_t lines = 0;
  for (size_t at = text.find("events dropped"); at != std::string::npos; at = text.find("events dropped", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  // The line is written at the first drop, hence the count of 1. Later drops in the same run add
  // no line of their own.
  EXPECT_THAT(text, HasSubstr("events dropped\" component=api dropped=1\n"));
  // The client is still subscribed, since the ten-minute send limit has not run out. With 200 ms,
  // as in the stuck-client test, it would be given up.
  EXPECT_EQ(events.removed.load(), 0);
}

}  // namespace
}  // namespace velmora::apitest
