// time.interval and time.timer, and the time value they hand in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/module/time/time-value.hpp"
#include "lib/fmt/fmt.hpp"
#include "tests/unit/modules_net/net_helpers.hpp"

namespace velmora {
namespace {

using namespace nettest;
using ::testing::MatchesRegex;

// Runs the two timer modules against real clocks and checks what reaches a recording router, then
// checks the time value itself with the zone pinned. Each module test builds a module from JSON
// parameters, starts it through Running on its own thread, waits for inputs or log lines, and
// relies on Running's destructor to stop and join it. Router, log capture and callback state
// therefore have to be declared before the Running object that uses them. The time value tests
// need no module: they convert fixed instants and compare the text, JSON and accessor results.
std::shared_ptr<Module> Must(const std::string& type, const std::string& params) {
  auto m = NewModule(type, params);
  EXPECT_TRUE(m.ok()) << type << ": " << (m.ok() ? "" : m.error().Message());
  return m.ok() ? *m : nullptr;
}

const module::TimeValue* AsTime(const Value& v) { return v.As<module::TimeValue>(); }

int64_t NowUnixMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TimeInterval, TicksWithTheCurrentTime) {
  RecordingRouter router;
  Running run(Must("time.interval", R"({"duration":20})"), &router);
  ASSERT_TRUE(router.WaitForCount(5));
  const int64_t now = NowUnixMilli();
  auto in = router.Inputs();
  for (const auto& i : in) {
    const auto* t = AsTime(i.payload);
    ASSERT_NE(t, nullptr) << i.payload.TypeName();
    EXPECT_EQ(i.source, "m");
    // Read when handed over: close to the wall clock, never in its future.
    int64_t ms = t->UnixNano() / 1'000'000;
    EXPECT_LE(ms, now);
    EXPECT_GT(ms, now - 10'000);
  }
  // Readings must rise strictly, so one time handed in for two ticks fails here.
  for (size_t k = 1; k < in.size(); ++k) EXPECT_LT(AsTime(in[k - 1].payload)->UnixNano(), AsTime(in[k].payload)->UnixNano());
}

// Routing that outlasts the period: one tick stays pending and follows at
// once, the others are dropped, so no burst of stale ticks comes after.
TEST(TimeInterval, SlowRoutesBuildNoBacklog) {
  RecordingRouter router;
  // The first four calls see 4, 3, 2 and 1 and sleep; the fifth sees 0, and later ones see
  // negative numbers, so they return quickly.
  std::atomic<int> slow{4};
  std::vector<Clock::time_point> ends;
  std::mutex mu;
  router.onInput = [&](const Value&) {
    if (slow.fetch_sub(1) > 0) std::this_thread::sleep_for(milliseconds(250));
    // The callback runs on the module's side while the test thread copies ends, so both take mu.
    std::lock_guard lock(mu);
    ends.push_back(Clock::now());
  };
  Running run(Must("time.interval", R"({"duration":100})"), &router);
  ASSERT_TRUE(router.WaitForCount(10, milliseconds(10000)));
  auto in = router.Inputs();
  std::vector<Clock::time_point> done;
  {
    std::lock_guard lock(mu);
    // An input is counted before its onInput finishes, so the tenth end may still be absent here.
    // The loops below read no further than done[8].
    done = ends;
  }
  // While the route is slow, each input follows the last without a pause.
  for (size_t k = 1; k < 4; ++k) EXPECT_LT(in[k].at - done[k - 1], milliseconds(60)) << k;
  // Afterwards: the pending one at once, then back on the period; a
  // backlog would hand several over at once.
  int immediate = 0;
  // A gap on the period is near 100 ms, so one under 30 ms means back-to-back delivery. Four slow
  // routes take about 1000 ms, or ten periods; queueing every tick would leave about six to arrive
  // in a burst, well over the two allowed.
  for (size_t k = 5; k < 10; ++k) immediate += (in[k].at - done[k - 1]) < milliseconds(30);
  EXPECT_LE(immediate, 2);
}

TEST(TimeTimer, FiresOnceAfterItsDelay) {
  RecordingRouter router;
  // Both clocks are read before the module starts, so the full 200 ms delay must lie between these
  // readings and the firing.
  const auto started = Clock::now();
  const int64_t wallStart = NowUnixMilli();
  Running run(Must("time.timer", R"({"duration":200})"), &router);
  ASSERT_TRUE(router.WaitForCount(1));
  auto first = router.Inputs()[0];
  EXPECT_GE(first.at - started, milliseconds(200));
  const auto* t = AsTime(first.payload);
  ASSERT_NE(t, nullptr);
  // The payload carries wall-clock time while the delay is checked on the steady clock; 5 ms of
  // slack covers a small disagreement between the two.
  EXPECT_GE(t->UnixNano() / 1'000'000, wallStart + 200 - 5);
  // Not armed again.
  EXPECT_FALSE(router.WaitForCount(2, milliseconds(500)));
  auto result = run.StopAndWait();
  // An empty optional would mean Start had not returned within the limit; the Error inside it must
  // then be unset.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(TimeTimer, ZeroFiresAtOnceAndStopBeforeFiringHandsNothing) {
  {
    RecordingRouter router;
    Running run(Must("time.timer", R"({"duration":0})"), &router);
    EXPECT_TRUE(router.WaitForCount(1));
  }
  RecordingRouter router;
  LogCapture logs;
  auto m = NewModule("time.timer", R"({"duration":300})", "late");
  ASSERT_TRUE(m.ok());
  Running run(*m, &router);
  // Stopping only after this line proves that Start was under way, so the zero count below is not
  // just a module that never ran.
  ASSERT_TRUE(logs.WaitFor({"msg=running", "id=late"}));
  auto result = run.StopAndWait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(router.Count(), 0u);
}

TEST(Timers, WithoutRouterDropSilently) {
  LogCapture logs;
  auto timer = NewModule("time.timer", R"({"duration":0})", "t0");
  auto interval = NewModule("time.interval", R"({"duration":5})", "i0");
  ASSERT_TRUE(timer.ok() && interval.ok());
  {
    Running a(*timer, nullptr);
    // Destroyed before a, in reverse order of declaration; both threads are joined at the closing
    // brace, so the done lines are complete when counted.
    Running b(*interval, nullptr);
    ASSERT_TRUE(logs.WaitFor({"msg=running", "id=i0"}));
    // Leaves room for about ten 5 ms ticks with a null router.
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(logs.Count({"level=ERROR"}), 0u);
  EXPECT_EQ(logs.Count({"msg=done", "id=t0"}), 1u);
  EXPECT_EQ(logs.Count({"msg=done", "id=i0"}), 1u);
}

// A fixed zone, so the local reading is known.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    // Tells an unset TZ from one set to an empty string, so the destructor can restore either
    // state.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the setting is process-wide, so it affects other threads
    // as well.
    tzset();
  }
  ~FixedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

Value Call(const Value& v, const std::string& method) {
  const auto* m = v.AsRecord().Type().Method(method);
  EXPECT_NE(m, nullptr) << method;
  if (!m) return Value();
  auto r = m->call(v.AsRecord(), {});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Value();
}

TEST(TimeValue, TextJsonAndAccessors) {
  // 2021-03-04T05:06:07.5Z, read in a zone 5:30 east of UTC.
  const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1614834367)) +
                       std::chrono::milliseconds(500);
  struct Case {
    const char* tz;
    const char* text;
    int64_t hour;
  };
  // POSIX TZ offsets count west of UTC as positive, so "-5:30" lies east: 05:06 UTC reads 10:36
  // there, and "3" gives 02:06.
  const Case cases[] = {
      {"<+0530>-5:30", "2021-03-04T10:36:07.5+05:30", 10},
      {"<-03>3", "2021-03-04T02:06:07.5-03:00", 2},
      {"UTC0", "2021-03-04T05:06:07.5Z", 5},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case formats and reads its value under its own zone
    // and the old one returns before the next.
    FixedZone zone(c.tz);
    Value v = module::TimeValueOf(instant);
    EXPECT_EQ(v.TypeName(), "time.Time");
    EXPECT_EQ(fmt::FormatValue(v), c.text) << c.tz;
    EXPECT_EQ(fmt::FormatValue(v, true), c.text) << c.tz;
    EXPECT_EQ(*json::Encode(v), std::string("\"") + c.text + "\"") << c.tz;
    EXPECT_EQ(Call(v, "String").AsString(), c.text);
    EXPECT_EQ(Call(v, "Hour").AsInt(), c.hour) << c.tz;
    EXPECT_EQ(fmt::FormatValue(Call(v, "UTC")), "2021-03-04T05:06:07.5Z");
  }
  FixedZone zone("<+0530>-5:30");
  Value v = module::TimeValueOf(instant);
  // Calendar parts follow the zone, so minute 06 UTC becomes 36, while the Unix counts do not
  // move. Day 63 is 31 + 28 + 4, and weekday 4 is Thursday, counting from Sunday as 0.
  const std::pair<const char*, int64_t> accessors[] = {
      {"Unix", 1614834367},   {"UnixMilli", 1614834367500}, {"UnixMicro", 1614834367500000},
      {"UnixNano", 1614834367500000000}, {"Year", 2021}, {"Month", 3}, {"Day", 4},
      {"Minute", 36},          {"Second", 7},                {"Nanosecond", 500000000},
      {"YearDay", 63},         {"Weekday", 4},
  };
  for (const auto& [name, want] : accessors) EXPECT_EQ(Call(v, name).AsInt(), want) << name;
  // Whole seconds carry no fraction; equality follows the instant.
  Value whole = module::TimeValueOf(std::chrono::system_clock::time_point(std::chrono::seconds(0)));
  EXPECT_EQ(fmt::FormatValue(whole), "1970-01-01T05:30:00+05:30");
  EXPECT_TRUE(DeepEqual(v, module::TimeValueOf(instant)));
  EXPECT_FALSE(DeepEqual(v, whole));
  EXPECT_EQ(*json::Encode(Value::OfMap(Map{{"at", whole}})), R"({"at":"1970-01-01T05:30:00+05:30"})");
}

}  // namespace
}  // namespace velmora
