/*
 * Checks that a batching span processor passes spans from OnEnd to an exporter on a worker thread
 * without blocking the caller, and that its limits are parsed from environment variables. The
 * processor owns the fake exporter, while the test keeps a shared pointer to its State to hold,
 * fail and inspect exports from outside. Export works under State's mutex, and tests wait on its
 * condition variable instead of sleeping. Switches are set before the processor is built, or under
 * the mutex once its worker may be exporting. The option tests take their variables from a map
 * instead of the process environment.
 */
#include "lib/trace/batch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

namespace velmora::trace {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Upper bound for waits that normally end early. It runs out only when something is stuck, so a
// generous value does not slow a passing run.
constexpr auto kWait = std::chrono::seconds(10);

SpanData Named(std::string name) {
  SpanData s;
  s.scope = "router";
  s.name = std::move(name);
  return s;
}

// Records batches; can hold an export until released, fail, throw, or run
// into its timeout like a silent collector.
class FakeExporter : public SpanExporter {
 public:
  // Shared rather than owned by the exporter, so results stay readable whatever becomes of the
  // exporter. One condition variable serves waiters with different predicates (released, entered,
  // batches recorded), so it needs notify_all: notify_one could wake the wrong waiter and leave
  // the right one asleep.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> batches;
    // Exports begun, not finished. Export raises it before honouring the hold, so WaitEntered can
    // tell that a batch has reached the exporter while that export is still stuck.
    int entered = 0;
    bool hold = false;
    bool honourTimeout = false;  // waits out the timeout, then fails
    Error fail;
    bool throws = false;
    bool shutdown = false;

    void Release() {
      std::lock_guard lock(mu);
      hold = false;
      cv.notify_all();
    }
    bool WaitEntered(int n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kWait, [&] { return entered >= n; });
    }
    bool WaitBatches(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kWait, [&] { return batches.size() >= n; });
    }
    // Flattens the batches in export order. A batch refused through fail is included, since Export
    // records it before returning the error; one that threw or timed out is not.
    std::vector<std::string> Names() {
      std::lock_guard lock(mu);
      std::vector<std::string> all;
      for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
      return all;
    }
  };

  explicit FakeExporter(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // The hold comes first, so it can be combined with any of the failure modes. Both waits release
  // the mutex, which lets the test call Release or read the state during an export.
  Error Export(const std::vector<SpanData>& batch, milliseconds timeout) override {
    std::unique_lock lock(s_->mu);
    ++s_->entered;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold; });
    if (s_->honourTimeout) {
      // The predicate is never true, so notifications cannot cut the wait short and the full
      // timeout passes.
      s_->cv.wait_for(lock, timeout, [] { return false; });
      return Error::New("fake export timed out");
    }
    if (s_->throws) throw std::runtime_error("fake exporter threw");
    std::vector<std::string> names;
    for (const auto& sp : batch) names.push_back(sp.name);
    s_->batches.push_back(std::move(names));
    s_->cv.notify_all();
    return s_->fail;
  }
  void Shutdown() override {
    std::lock_guard lock(s_->mu);
    s_->shutdown = true;
  }

 private:
  std::shared_ptr<State> s_;
};

// Collects the processor's error messages, under a mutex because the handler may run on the worker
// while the test reads. The handler captures this, so declare a Messages before the processor that
// uses it: locals are destroyed in reverse order, and the handler then stays valid until the
// processor is gone.
class Messages {
 public:
  BatchSpanProcessor::ErrorHandler Handler() {
    return [this](const std::string& m) {
      std::lock_guard lock(mu_);
      all_.push_back(m);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

BatchOptions Options(size_t queue, size_t batch) {
  BatchOptions o;
  o.maxQueueSize = queue;
  o.maxExportBatchSize = batch;
  o.scheduleDelay = std::chrono::hours(1);  // only full batches, flushes and shutdown export
  return o;
}

// With a0 and a1 in the held export, the queue of 4 is empty again. Of the ten b spans, b0 to b3
// fill it and the other 6 are dropped.
TEST(BatchSpanProcessor, FullQueueDropsInsteadOfWaitingForTheExporter) {
  auto state = std::make_shared<FakeExporter::State>();
  state->hold = true;
  Messages messages;
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), Options(4, 2), messages.Handler());

  p.OnEnd(Named("a0"));
  p.OnEnd(Named("a1"));  // a full batch: the worker takes it and is held
  // Without this wait, a0 and a1 might still take up queue slots and more than 6 spans would be
  // dropped.
  ASSERT_TRUE(state->WaitEntered(1));

  auto ended = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) p.OnEnd(Named("b" + std::to_string(i)));
  });
  bool returned = ended.wait_for(kWait) == std::future_status::ready;
  // Must precede the assertion. A future from std::async blocks in its destructor until the task
  // ends, so leaving the test with the hold still on could hang it.
  state->Release();
  ASSERT_TRUE(returned) << "OnEnd waited for a held export";
  EXPECT_EQ(p.Dropped(), 6u);

  p.Shutdown();
  EXPECT_THAT(state->Names(), ::testing::ElementsAre("a0", "a1", "b0", "b1", "b2", "b3"));
  EXPECT_THAT(messages.All(), ::testing::Contains(HasSubstr("dropped 6 spans")));
}

// The queue of 2048 has room for all 1100 spans even if the worker takes none meanwhile, so
// nothing is dropped. At 512 a batch they need at least three exports, such as 512, 512 and 76.
TEST(BatchSpanProcessor, ForceFlushExportsEverythingQueuedInBoundedBatches) {
  auto state = std::make_shared<FakeExporter::State>();
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), Options(2048, 512), nullptr);
  std::vector<std::string> want;
  for (int i = 0; i < 1100; ++i) {
    want.push_back("s" + std::to_string(i));
    p.OnEnd(Named(want.back()));
  }
  p.ForceFlush();
  EXPECT_EQ(state->Names(), want);
  // Taken only after Names, which locks the same non-recursive mutex. Being declared after p, the
  // lock is also released before p is destroyed.
  std::lock_guard lock(state->mu);
  for (const auto& b : state->batches) EXPECT_LE(b.size(), 512u);
}

// The hour-long delay far exceeds kWait, so only reaching the batch size of 3 can make WaitBatches
// succeed.
TEST(BatchSpanProcessor, AFullBatchIsExportedWithoutWaitingForTheDelay) {
  auto state = std::make_shared<FakeExporter::State>();
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), Options(16, 3), nullptr);
  p.OnEnd(Named("x"));
  p.OnEnd(Named("y"));
  p.OnEnd(Named("z"));
  ASSERT_TRUE(state->WaitBatches(1));
  EXPECT_THAT(state->Names(), ::testing::ElementsAre("x", "y", "z"));
}

// Two spans are short of the batch size of 8, so it is Shutdown that sends them. Afterwards a
// span, a flush and a second Shutdown must all return without another export.
TEST(BatchSpanProcessor, ShutdownExportsWhatIsQueuedThenIgnoresLaterSpans) {
  auto state = std::make_shared<FakeExporter::State>();
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), Options(16, 8), nullptr);
  p.OnEnd(Named("one"));
  p.OnEnd(Named("two"));
  p.Shutdown();
  EXPECT_THAT(state->Names(), ::testing::ElementsAre("one", "two"));
  EXPECT_TRUE(state->shutdown);

  p.OnEnd(Named("late"));
  p.ForceFlush();
  p.Shutdown();
  EXPECT_THAT(state->Names(), ::testing::ElementsAre("one", "two"));
}

// The first export is held with a0 and a1 while b0 to b3 fill the queue. After the release each
// export uses up its 200 ms and fails. The expected 2 discarded spans are the four queued ones
// less one further batch of two.
TEST(BatchSpanProcessor, ShutdownGivesUpAfterAnExportRunsOutOfTime) {
  auto state = std::make_shared<FakeExporter::State>();
  state->hold = true;
  state->honourTimeout = true;
  Messages messages;
  BatchOptions o = Options(4, 2);
  o.exportTimeout = milliseconds(200);
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), o, messages.Handler());
  p.OnEnd(Named("a0"));
  p.OnEnd(Named("a1"));
  ASSERT_TRUE(state->WaitEntered(1));
  for (int i = 0; i < 4; ++i) p.OnEnd(Named("b" + std::to_string(i)));  // the queue is full now

  auto shutdown = std::async(std::launch::async, [&] { p.Shutdown(); });
  // A span ending on a full queue counts as dropped until Shutdown has begun.
  bool stopping = false;
  for (auto deadline = std::chrono::steady_clock::now() + kWait; !stopping && std::chrono::steady_clock::now() < deadline;) {
    // The queue stays full while the export is held, so a probe raises the count until Shutdown
    // has begun; an unchanged count means the span was ignored instead. Releasing earlier could
    // let the worker go on before Shutdown had started.
    uint64_t before = p.Dropped();
    p.OnEnd(Named("probe"));
    stopping = p.Dropped() == before;
  }
  state->Release();
  ASSERT_TRUE(stopping);
  ASSERT_EQ(shutdown.wait_for(kWait), std::future_status::ready) << "Shutdown did not return";
  EXPECT_THAT(messages.All(), ::testing::Contains(HasSubstr("fake export timed out")));
  EXPECT_THAT(messages.All(), ::testing::Contains(HasSubstr("discarded 2 spans")));
}

// Flushing after each span makes four separate failing exports. The first is reported at once, and
// the other 3 fall within the one-hour interval and appear as a count at Shutdown.
TEST(BatchSpanProcessor, RepeatedFailuresAreReportedOnceAndThenCounted) {
  auto state = std::make_shared<FakeExporter::State>();
  state->fail = Error::New("collector down");
  Messages messages;
  BatchOptions o = Options(16, 8);
  o.reportInterval = std::chrono::hours(1);
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), o, messages.Handler());
  for (int i = 0; i < 4; ++i) {
    p.OnEnd(Named("s" + std::to_string(i)));
    p.ForceFlush();
  }
  EXPECT_THAT(messages.All(), ::testing::ElementsAre("collector down"));
  p.Shutdown();
  EXPECT_THAT(messages.All(), ::testing::ElementsAre("collector down", "3 more trace export failures"));
}

struct FailureCase {
  std::string name;
  bool throws;
  std::string expect;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BatchFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BatchFailure, IsReportedAndTheWorkerCarriesOn) {
  auto state = std::make_shared<FakeExporter::State>();
  if (GetParam().throws) {
    state->throws = true;
  } else {
    state->fail = Error::New("collector said no");
  }
  Messages messages;
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), Options(16, 8), messages.Handler());
  p.OnEnd(Named("lost"));
  p.ForceFlush();
  EXPECT_THAT(messages.All(), ::testing::ElementsAre(HasSubstr(GetParam().expect)));

  {
    // The worker may be running, so the switches change under the mutex. The scope must end before
    // ForceFlush, since Export needs the same mutex and the flush would otherwise wait on a
    // blocked worker.
    std::lock_guard lock(state->mu);
    state->throws = false;
    state->fail = Error();
  }
  p.OnEnd(Named("kept"));
  p.ForceFlush();
  EXPECT_THAT(state->Names(), ::testing::Contains("kept"));
  EXPECT_EQ(messages.All().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchFailure,
                         ::testing::Values(FailureCase{"ReturnedError", false, "collector said no"},
                                           FailureCase{"Exception", true, "fake exporter threw"}),
                         [](const auto& info) { return info.param.name; });

// Missing and empty variables both come back as nullopt. The map is moved into the lambda, so the
// lookup does not depend on the caller's copy.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

struct OptionsCase {
  std::string name;
  std::map<std::string, std::string> env;
  // Compared only when error is empty; refused cases fill these with zeros.
  size_t queue, batch;
  int64_t delayMs, timeoutMs;
  std::string error;  // expected substring when the variables are refused
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class BatchOptionsEnv : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(BatchOptionsEnv, Reads) {
  const auto& c = GetParam();
  auto got = BatchOptionsFromEnv(MapEnv(c.env));
  if (!c.error.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->maxQueueSize, c.queue);
  EXPECT_EQ(got->maxExportBatchSize, c.batch);
  EXPECT_EQ(got->scheduleDelay.count(), c.delayMs);
  EXPECT_EQ(got->exportTimeout.count(), c.timeoutMs);
}

// BatchLargerThanQueueIsCapped sets only the queue, to 64, and the default batch of 512 comes down
// to match. Blanks around a number are accepted, as in " 250 ", but a unit suffix is not. Zero is
// valid for the delay yet refused for the queue size and the timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchOptionsEnv,
    ::testing::Values(
        OptionsCase{"Defaults", {}, 2048, 512, 5000, 30000, ""},
        OptionsCase{"EmptyIsUnset", {{"OTEL_BSP_MAX_QUEUE_SIZE", ""}}, 2048, 512, 5000, 30000, ""},
        OptionsCase{"AllSet",
                    {{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                     {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "10"},
                     {"OTEL_BSP_SCHEDULE_DELAY", "0"},
                     {"OTEL_BSP_EXPORT_TIMEOUT", " 250 "}},
                    100, 10, 0, 250, ""},
        OptionsCase{"BatchLargerThanQueueIsCapped", {{"OTEL_BSP_MAX_QUEUE_SIZE", "64"}}, 64, 64, 5000, 30000, ""},
        OptionsCase{"ZeroQueue", {{"OTEL_BSP_MAX_QUEUE_SIZE", "0"}}, 0, 0, 0, 0, "OTEL_BSP_MAX_QUEUE_SIZE"},
        OptionsCase{"NotANumber", {{"OTEL_BSP_SCHEDULE_DELAY", "5s"}}, 0, 0, 0, 0, "OTEL_BSP_SCHEDULE_DELAY"},
        OptionsCase{"Negative", {{"OTEL_BSP_EXPORT_TIMEOUT", "-1"}}, 0, 0, 0, 0, "OTEL_BSP_EXPORT_TIMEOUT"},
        OptionsCase{"ZeroTimeout", {{"OTEL_BSP_EXPORT_TIMEOUT", "0"}}, 0, 0, 0, 0, "OTEL_BSP_EXPORT_TIMEOUT"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::trace
