/*
 * Collects finished spans in a bounded queue and exports them in batches from one worker thread.
 * OnEnd, ForceFlush and Shutdown change the queue and the counters under mu_ and wake the worker;
 * Run decides when to export, and ExportOne releases mu_ while the exporter works, so that threads
 * ending spans do not wait for it. Flushes are matched by ticket numbers: the worker raises
 * flushDone_ to the highest ticket it has served. Shutdown sets stopping_, joins the worker after
 * a last drain and then shuts the exporter down.
 */
#include "lib/trace/batch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>

namespace velmora::trace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

namespace {

// A whole decimal number, surrounding blanks allowed.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign for an unsigned type and stops at the first non-digit, so "-5",
  // "12ms" and a number beyond 64 bits all give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unset variable leaves out untouched, so the caller's default stands.
Error ReadCount(const EnvLookup& env, std::string_view name, size_t& out) {
  auto raw = env(name);
  if (!raw) return Error();
  auto v = ParseUnsigned(*raw);
  if (!v || *v == 0) {
    return Error::New(std::string(name) + ": invalid value \"" + *raw + "\" (want a positive integer)");
  }
  out = static_cast<size_t>(*v);
  return Error();
}

Error ReadMillis(const EnvLookup& env, std::string_view name, bool allowZero, milliseconds& out) {
  auto raw = env(name);
  if (!raw) return Error();
  auto v = ParseUnsigned(*raw);
  // An upper bound keeps deadline arithmetic on steady_clock from overflowing.
  constexpr uint64_t kMaxMillis = uint64_t{1} << 40;
  if (!v || (*v == 0 && !allowZero) || *v > kMaxMillis) {
    return Error::New(std::string(name) + ": invalid value \"" + *raw + "\" (want " +
                      (allowZero ? "a number" : "a positive number") + " of milliseconds)");
  }
  out = milliseconds(static_cast<int64_t>(*v));
  return Error();
}

BatchOptions Normalized(BatchOptions o) {
  if (o.maxQueueSize == 0) o.maxQueueSize = 1;
  if (o.maxExportBatchSize == 0) o.maxExportBatchSize = 1;
  // A batch size above the queue limit could never be reached, and OnEnd would never wake the
  // worker by size. With a queue of 100 and a batch of 512, the batch becomes 100.
  if (o.maxExportBatchSize > o.maxQueueSize) o.maxExportBatchSize = o.maxQueueSize;
  if (o.scheduleDelay.count() < 0) o.scheduleDelay = milliseconds(0);
  if (o.exportTimeout.count() <= 0) o.exportTimeout = milliseconds(1);
  return o;
}

milliseconds Remaining(Clock::time_point deadline) {
  // The cast truncates, so 0.7 ms left counts as 0 and the export loops stop.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

Result<BatchOptions> BatchOptionsFromEnv(const EnvLookup& env) {
  BatchOptions o;
  if (auto e = ReadCount(env, "OTEL_BSP_MAX_QUEUE_SIZE", o.maxQueueSize)) return e;
  if (auto e = ReadCount(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", o.maxExportBatchSize)) return e;
  if (auto e = ReadMillis(env, "OTEL_BSP_SCHEDULE_DELAY", true, o.scheduleDelay)) return e;
  if (auto e = ReadMillis(env, "OTEL_BSP_EXPORT_TIMEOUT", false, o.exportTimeout)) return e;
  return Normalized(o);
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options,
                                       ErrorHandler onError)
    : exporter_(std::move(exporter)), options_(Normalized(options)), onError_(std::move(onError)) {
  // Started in the body, once the other members exist, since Run uses them at once.
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= options_.maxQueueSize) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  // Equality is enough: the worker sleeps only while the queue is shorter than a batch, and after
  // an export it checks the size again before sleeping.
  if (queue_.size() == options_.maxExportBatchSize) wake_.notify_one();
}

void BatchSpanProcessor::ForceFlush() {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  const uint64_t ticket = ++flushRequested_;
  wake_.notify_one();
  flushed_.wait_for(lock, options_.exportTimeout, [&] { return flushDone_ >= ticket || stopping_; });
}

void BatchSpanProcessor::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      // Set under mu_ so the worker cannot miss it between testing its wait condition and going to
      // sleep.
      stopping_ = true;
    }
    wake_.notify_one();
    // The worker may still be inside Export, so it must end before the exporter is shut down.
    if (worker_.joinable()) worker_.join();
    try {
      if (exporter_) exporter_->Shutdown();
    } catch (...) {
      // The exporter's own failure must not escape a destructor.
    }
  });
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Called without mu_ held, so the handler may call Dropped(). It runs on the worker, so it must
// not call Shutdown, which would join its own thread.
void BatchSpanProcessor::Report(const std::string& message) const {
  if (!onError_) return;
  try {
    onError_(message);
  } catch (...) {
    // A failing log sink must not take the worker down.
  }
}

bool BatchSpanProcessor::Due(Clock::time_point& last) const {
  const auto now = Clock::now();
  // The epoch value means nothing was reported yet, so a first report goes out at once.
  if (last != Clock::time_point{} && now - last < options_.reportInterval) return false;
  last = now;
  return true;
}

bool BatchSpanProcessor::ExportOne(std::unique_lock<std::mutex>& lock, milliseconds timeout) {
  const size_t n = std::min(queue_.size(), options_.maxExportBatchSize);
  std::vector<SpanData> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Taken out of the queue before the result is known, so a failed batch is not retried.
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  std::string dropReport;
  // With 130 dropped and 100 already reported, the text says 30 spans (130 in total). It is built
  // under mu_ and sent after the unlock.
  if (dropped_ > droppedReported_ && Due(lastDropReport_)) {
    dropReport = "trace export queue full: dropped " + std::to_string(dropped_ - droppedReported_) + " spans (" +
                 std::to_string(dropped_) + " in total)";
    droppedReported_ = dropped_;
  }
  lock.unlock();
  if (!dropReport.empty()) Report(dropReport);
  Error err;
  if (!exporter_) {
    err = Error::New("no trace exporter");
  } else {
    try {
      err = exporter_->Export(batch, timeout);
    } catch (const std::exception& e) {
      err = Error::New(std::string("trace export failed: ") + e.what());
    } catch (...) {
      err = Error::New("trace export failed");
    }
  }
  if (err) {
    if (Due(lastFailureReport_)) {
      std::string text = err.Message();
      if (suppressedFailures_ > 0) {
        text += " (and " + std::to_string(suppressedFailures_) + " failures since the last report)";
        suppressedFailures_ = 0;
      }
      Report(text);
    } else {
      ++suppressedFailures_;
    }
  }
  lock.lock();
  return !err;
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  auto nextExport = Clock::now() + options_.scheduleDelay;
  for (;;) {
    wake_.wait_until(lock, nextExport, [&] {
      return stopping_ || flushRequested_ > flushDone_ || queue_.size() >= options_.maxExportBatchSize;
    });
    if (stopping_) break;

    if (flushRequested_ > flushDone_) {
      // Read before ExportOne unlocks: a flush requested during the export gets a higher ticket
      // and another round. With flushDone_ at 1 and flushRequested_ at 3, tickets 2 and 3 are
      // released together.
      const uint64_t target = flushRequested_;
      const auto deadline = Clock::now() + options_.exportTimeout;
      // A failed batch is gone; the rest stays queued for the next round
      // rather than meeting the same fate now.
      while (!queue_.empty() && !stopping_) {
        auto left = Remaining(deadline);
        if (left.count() == 0 || !ExportOne(lock, left)) break;
      }
      flushDone_ = target;
      flushed_.notify_all();
    } else if (!queue_.empty()) {
      ExportOne(lock, options_.exportTimeout);
    }
    // With a full batch still queued the next wait returns at once, so the delay restarts only
    // when less is left.
    if (queue_.size() < options_.maxExportBatchSize) nextExport = Clock::now() + options_.scheduleDelay;
  }

  // Shutting down: export what is left within one export timeout. After a
  // failure, stop: a collector that refused one batch will refuse the next,
  // and exit should not wait for it.
  const auto deadline = Clock::now() + options_.exportTimeout;
  while (!queue_.empty()) {
    auto left = Remaining(deadline);
    if (left.count() == 0 || !ExportOne(lock, left)) break;
  }
  const size_t discarded = queue_.size();
  queue_.clear();
  const uint64_t unreported = dropped_ - droppedReported_;
  droppedReported_ = dropped_;
  flushDone_ = flushRequested_;
  flushed_.notify_all();
  lock.unlock();
  if (unreported > 0) Report("trace export queue full: dropped " + std::to_string(unreported) + " spans");
  if (suppressedFailures_ > 0) Report(std::to_string(suppressedFailures_) + " more trace export failures");
  if (discarded > 0) Report("trace export at shutdown incomplete: discarded " + std::to_string(discarded) + " spans");
}

}  // namespace velmora::trace
