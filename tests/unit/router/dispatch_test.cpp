// Dispatch of many routes on one input: inline runs, hand-off of what a
// blocked route would hold up, nested inputs, results under concurrency,
// and the backlog of a slow route for inputs whose result nobody reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "lib/json/json.hpp"
#include "lib/log/log.hpp"
#include "tests/unit/router/test_types.hpp"
#include "velmora/router.hpp"
#include "velmora/taskpool.hpp"

namespace velmora {
namespace {

using ::testing::HasSubstr;

config::Config Cfg(const std::string& jsonText) {
  auto v = json::Decode(jsonText);
  EXPECT_TRUE(v.ok()) << jsonText;
  auto c = config::FromValue(*v);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

std::string Routes(const std::vector<std::string>& routes) {
  std::string out = R"({"routes":[)";
  for (size_t i = 0; i < routes.size(); ++i) out += (i ? "," : "") + routes[i];
  return out + "]}";
}

std::string Route(const std::string& input, const std::string& processors) {
  return R"({"input":")" + input + R"(","processors":[)" + processors + "]}";
}

std::string Count(const std::string& name) { return R"({"type":"test.count","params":{"name":")" + name + R"("}})"; }
std::string Block(const std::string& gate) { return R"({"type":"test.block","params":{"gate":")" + gate + R"("}})"; }
std::string Input(const std::string& source) {
  return R"({"type":"test.input","params":{"source":")" + source + R"("}})";
}
std::string Fail(const std::string& message) {
  return R"({"type":"test.fail","params":{"message":")" + message + R"("}})";
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      all_.append(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

std::vector<int64_t> Indexes(const HandleInputResult& r) {
  std::vector<int64_t> out;
  for (const auto& e : r.errors) out.push_back(e.Index);
  return out;
}

TEST(ManyRoutes, AllRunAndReportTheirErrorsByPosition) {
  struct Case {
    const char* name;
    int routes;
    std::set<int> failing;
    bool interleaved;  // a route of another input before each one
  };
  const Case cases[] = {
      {"two, both failing", 2, {0, 1}, false},
      {"sixteen, three failing", 16, {0, 7, 15}, false},
      {"forty, last failing", 40, {39}, false},
      {"between other inputs", 9, {2, 5}, true},
      {"none failing", 24, {}, false},
  };
  LogCapture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string counter = std::string("fan ") + c.name;
    std::vector<std::string> routes;
    std::vector<int64_t> want;
    for (int i = 0; i < c.routes; ++i) {
      if (c.interleaved) routes.push_back(Route("other", Count(counter + " other")));
      const bool fails = c.failing.count(i) > 0;
      if (fails) want.push_back(static_cast<int64_t>(routes.size()));
      routes.push_back(Route("a", Count(counter) + (fails ? "," + Fail("route " + std::to_string(i)) : "")));
    }
    auto b = Router::NewRouter(Cfg(Routes(routes)));
    for (int round = 0; round < 20; ++round) {
      auto r = b.router->HandleInput(Context::Background(), "a", Value());
      EXPECT_TRUE(r.matched);
      ASSERT_EQ(Indexes(r), want);
      int k = 0;
      for (int i : c.failing) EXPECT_EQ(r.errors[k++].ProcessError.Message(), "route " + std::to_string(i));
    }
    EXPECT_EQ(testing::ProcessorCalls(counter), 20 * c.routes);
    EXPECT_EQ(testing::ProcessorCalls(counter + " other"), 0);
  }
}

// A route that blocks holds up none of its siblings: the watchdog hands
// them on while it blocks, and the dispatch still returns only after it.
TEST(ManyRoutes, ABlockedRouteDoesNotHoldItsSiblings) {
  struct Case {
    const char* name;
    std::vector<std::string> routes;  // on input "a"; the gate is named after the case
    std::vector<std::string> siblings;  // counters that must run while the gate is shut
  };
  auto gate = [](const char* name) { return std::string("gate ") + name; };
  const Case cases[] = {
      {"first of three",
       {Route("a", Block(gate("first of three"))), Route("a", Count("first of three 1")),
        Route("a", Count("first of three 2"))},
       {"first of three 1", "first of three 2"}},
      {"in the middle",
       {Route("a", Count("in the middle 0")), Route("a", Block(gate("in the middle"))),
        Route("a", Count("in the middle 2")), Route("a", Count("in the middle 3"))},
       {"in the middle 0", "in the middle 2", "in the middle 3"}},
      {"two blocked",
       {Route("a", Block(gate("two blocked"))), Route("a", Block(gate("two blocked"))),
        Route("a", Count("two blocked 2"))},
       {"two blocked 2"}},
      {"inside a nested input",
       {Route("a", Input("inner")), Route("a", Count("inside a nested input 1")),
        Route("inner", Block(gate("inside a nested input"))), Route("inner", Count("inside a nested input inner"))},
       {"inside a nested input 1", "inside a nested input inner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SetGate(gate(c.name), false);
    auto b = Router::NewRouter(Cfg(Routes(c.routes)));
    // Twice: the second time the blocked routes are known to be slow.
    for (int round = 1; round <= 2; ++round) {
      std::atomic<bool> returned{false};
      HandleInputResult result;
      std::thread t([&] {
        result = b.router->HandleInput(Context::Background(), "a", Value());
        returned = true;
      });
      for (const auto& s : c.siblings) {
        EXPECT_TRUE(Eventually([&] { return testing::ProcessorCalls(s) == round; })) << s;
      }
      EXPECT_FALSE(returned.load());
      testing::SetGate(gate(c.name), true);
      t.join();
      testing::SetGate(gate(c.name), false);
      EXPECT_TRUE(result.matched);
      EXPECT_TRUE(result.errors.empty());
    }
  }
}

TEST(ManyRoutes, NestedInputsFanOutAndReportFailures) {
  // Three outer routes each feed "inner", which has four routes, one failing.
  std::vector<std::string> routes;
  for (int i = 0; i < 3; ++i) routes.push_back(Route("outer", Count("nested outer") + "," + Input("inner")));
  for (int i = 0; i < 3; ++i) routes.push_back(Route("inner", Count("nested inner")));
  routes.push_back(Route("inner", Fail("inner failed")));
  routes.push_back(Route("outer", Count("nested last")));
  auto b = Router::NewRouter(Cfg(Routes(routes)));
  LogCapture quiet;
  for (int round = 0; round < 10; ++round) {
    auto r = b.router->HandleInput(Context::Background(), "outer", Value());
    ASSERT_EQ(Indexes(r), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(r.errors[0].ProcessError.Message(), "test.input failed to send input");
  }
  EXPECT_EQ(testing::ProcessorCalls("nested outer"), 30);
  EXPECT_EQ(testing::ProcessorCalls("nested inner"), 90);
  EXPECT_EQ(testing::ProcessorCalls("nested last"), 10);
}

TEST(ManyRoutes, ConcurrentInputsLoseNoResult) {
  // Eight routes, the odd ones failing; some sleep a little so that the
  // watchdog hands work around while other threads dispatch.
  std::vector<std::string> routes;
  for (int i = 0; i < 8; ++i) {
    std::string p = Count("concurrent");
    if (i % 3 == 0) p += R"(,{"type":"test.sleep","params":{"ms":1}})";
    if (i % 2 == 1) p += "," + Fail("odd");
    routes.push_back(Route("a", p));
  }
  auto b = Router::NewRouter(Cfg(Routes(routes)));
  LogCapture quiet;
  constexpr int kThreads = 4, kInputs = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kInputs; ++i) {
        auto r = b.router->HandleInput(Context::Background(), "a", Value());
        if (!r.matched || Indexes(r) != std::vector<int64_t>{1, 3, 5, 7}) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(testing::ProcessorCalls("concurrent"), kThreads * kInputs * 8);
}

// PostInput: once a route is known to be slow, posted inputs queue for it
// (in order; those that waited over a second are stale and dropped with a
// warning) and the caller goes on; its siblings run at the caller's pace.
TEST(PostInput, ASlowRouteGetsABacklogInOrderAndStaleInputsAreDropped) {
  testing::SetGate("post", false);
  auto b = Router::NewRouter(Cfg(Routes({Route("a", Block("post") + R"(,{"type":"test.record","params":{"name":"post slow"}})"),
                                         Route("a", Count("post fast"))})));
  LogCapture logs;
  // The first input finds the route blocking and learns that it is slow.
  std::thread first([&] { b.router->PostInput(Context::Background(), "a", Value::OfInt(-1)); });
  ASSERT_TRUE(Eventually([] { return testing::ProcessorCalls("post fast") == 1; }));
  testing::SetGate("post", true);
  first.join();
  testing::SetGate("post", false);
  // Now the caller never waits for it: the first of these runs (and
  // blocks), the others wait behind it.
  constexpr int kPosted = 200;
  for (int i = 0; i < kPosted; ++i) b.router->PostInput(Context::Background(), "a", Value::OfInt(i));
  // On a loaded machine the fast route may itself be caught off the CPU for
  // a watchdog tick and get a backlog of its own; it still runs them all.
  EXPECT_TRUE(Eventually([] { return testing::ProcessorCalls("post fast") == 1 + kPosted; }))
      << testing::ProcessorCalls("post fast");
  // Held past the age limit: what waits is stale; what comes now is not.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  for (int i = 1000; i < 1005; ++i) b.router->PostInput(Context::Background(), "a", Value::OfInt(i));
  testing::SetGate("post", true);
  ASSERT_TRUE(Eventually([] { return testing::Recorded("post slow").size() >= 7; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<int64_t> seen;
  for (const auto& v : testing::Recorded("post slow")) seen.push_back(v.AsInt());
  EXPECT_THAT(seen, ::testing::ElementsAre(-1, 0, 1000, 1001, 1002, 1003, 1004));
  EXPECT_THAT(logs.All(), HasSubstr("route is behind its input, dropping input"));
  EXPECT_THAT(logs.All(), HasSubstr("route=0 source=a dropped=199"));
  // The backlog held the read side: an update now finds it free.
  EXPECT_FALSE(b.router->UpdateConfig(Cfg("{}"), false).error);
}

TEST(PostInput, AnUpdateDropsTheBacklogAndWaitsForTheRunningRoute) {
  testing::SetGate("update", false);
  auto b = Router::NewRouter(Cfg(Routes({Route("a", Count("update entered") + "," + Block("update") + "," +
                                                           Count("update slow")),
                                         Route("a", Count("update fast"))})));
  std::thread first([&] { b.router->PostInput(Context::Background(), "a", Value()); });
  ASSERT_TRUE(Eventually([] { return testing::ProcessorCalls("update fast") == 1; }));
  testing::SetGate("update", true);
  first.join();
  testing::SetGate("update", false);
  for (int i = 0; i < 10; ++i) b.router->PostInput(Context::Background(), "a", Value());
  // The first of them is running (and blocked) before the update comes.
  ASSERT_TRUE(Eventually([] { return testing::ProcessorCalls("update entered") == 2; }));
  Router::UpdateResult update;
  std::thread updater([&] { update = b.router->UpdateConfig(Cfg("{}"), false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::SetGate("update", true);
  updater.join();
  EXPECT_FALSE(update.error);
  // The route that was running ended; what waited behind it was dropped
  // (unless the update came only after the gate opened).
  EXPECT_GE(testing::ProcessorCalls("update slow"), 2);
  EXPECT_LE(testing::ProcessorCalls("update slow"), 11);
}

TEST(TaskPool, SizedFromTheUsableCpus) {
  const size_t cpus = UsableCpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(TaskPool::Shared().BaseThreads(), cpus);
}

TEST(TaskPool, GrowsWhileItsWorkersBlock) {
  // More blocking tasks than workers: all of them end up running at once.
  TaskPool& pool = TaskPool::Shared();
  const size_t n = pool.BaseThreads() + 3;
  std::atomic<size_t> running{0}, done{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  for (size_t i = 0; i < n; ++i) {
    pool.Submit([&] {
      ++running;
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
      ++done;
    });
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == n; }));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return done.load() == n; }));
}

}  // namespace
}  // namespace velmora
