// Batching span processor: routing threads hand finished spans to a bounded
// queue, one worker thread exports them in batches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "lib/trace/trace.hpp"

namespace velmora::trace {

// Reads one environment variable; an unset or empty variable is nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup ProcessEnv();

// Sends batches of finished spans somewhere. Called from one thread at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Must return within timeout; failures are returned, never thrown.
  virtual Error Export(const std::vector<SpanData>& batch, std::chrono::milliseconds timeout) = 0;
  virtual void Shutdown() {}
};

struct BatchOptions {
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 512;
  std::chrono::milliseconds scheduleDelay{5000};
  // Bounds one export and also the whole of ForceFlush and Shutdown.
  std::chrono::milliseconds exportTimeout{30000};
  // Failures and drops are reported at most once per interval (with a count
  // of the rest), so that a collector that is down does not flood the log.
  std::chrono::milliseconds reportInterval{10000};
};

// The defaults above, overridden by OTEL_BSP_MAX_QUEUE_SIZE,
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE, OTEL_BSP_SCHEDULE_DELAY and
// OTEL_BSP_EXPORT_TIMEOUT (milliseconds).
Result<BatchOptions> BatchOptionsFromEnv(const EnvLookup& env);

class BatchSpanProcessor : public SpanProcessor {
 public:
  using ErrorHandler = std::function<void(const std::string&)>;

  // onError receives export failures and drop reports, on the worker thread.
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options, ErrorHandler onError);
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Never waits for an export: a full queue drops the span.
  void OnEnd(SpanData span) override;
  // Export everything queued so far; returns when done or after exportTimeout.
  void ForceFlush() override;
  // Export what is queued (within exportTimeout), stop the worker, shut the
  // exporter down. Spans ending afterwards are discarded. Idempotent.
  void Shutdown() override;

  uint64_t Dropped() const;
  const BatchOptions& Options() const { return options_; }

 private:
  void Run();
  // Exports one batch taken from the queue; called with lock held, unlocks
  // around the export. Returns false when the export failed.
  bool ExportOne(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
  void Report(const std::string& message) const;
  // Whether a report of this kind may go out now; marks it sent if so.
  bool Due(std::chrono::steady_clock::time_point& last) const;

  const std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions options_;
  const ErrorHandler onError_;

  mutable std::mutex mu_;
  std::condition_variable wake_;      // the worker waits on it
  std::condition_variable flushed_;   // ForceFlush callers wait on it
  std::deque<SpanData> queue_;
  uint64_t dropped_ = 0;
  uint64_t droppedReported_ = 0;
  // Touched by the worker thread only.
  std::chrono::steady_clock::time_point lastDropReport_{};
  std::chrono::steady_clock::time_point lastFailureReport_{};
  uint64_t suppressedFailures_ = 0;
  uint64_t flushRequested_ = 0;
  uint64_t flushDone_ = 0;
  bool stopping_ = false;
  std::once_flag shutdownOnce_;
  std::thread worker_;
};

}  // namespace velmora::trace
