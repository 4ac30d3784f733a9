// OpenTelemetry-style tracing. With no provider installed (the default) a
// span is an empty handle: nothing is allocated and every call is a no-op.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::trace {

using AttrValue = std::variant<std::string, int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttrValue value;
};

enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

struct SpanEvent {
  std::string name;
  uint64_t timeUnixNano = 0;
  std::vector<Attribute> attributes;
};

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// Everything an exporter needs of one finished span.
struct SpanData {
  std::string scope;  // the tracer's name
  std::string name;
  TraceId traceId{};
  SpanId spanId{};
  SpanId parentSpanId{};  // all zero for a root span
  uint64_t startUnixNano = 0;
  uint64_t endUnixNano = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::Unset;
  std::string statusDescription;
};

class SpanProcessor;

// A handle to a live span; empty when tracing is off.
class Span {
 public:
  Span() = default;
  bool Recording() const { return impl_ != nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  void SetAttribute(std::string_view key, std::string_view value) const;
  void SetAttribute(std::string_view key, int64_t value) const;
  void SetAttribute(std::string_view key, double value) const;
  void SetAttribute(std::string_view key, bool value) const;
  void SetStatus(StatusCode code, std::string_view description) const;
  // An "exception" event with the error's text.
  void RecordError(std::string_view message) const;
  void End() const;

  const SpanData* Data() const;

 private:
  friend class Tracer;
  struct Impl;
  explicit Span(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Receives finished spans (batching exporter, in-memory recorder).
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual void Shutdown() {}
  virtual void ForceFlush() {}
};

// Installs the process-wide processor; null turns tracing off.
void SetProcessor(std::shared_ptr<SpanProcessor> processor);
std::shared_ptr<SpanProcessor> GetProcessor();
bool Enabled();

class Tracer {
 public:
  explicit Tracer(std::string_view name) : name_(name) {}
  // A child of parent (a root span when parent is empty).
  Span Start(std::string_view spanName, const Span& parent) const;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Keeps finished spans in memory; for tests.
class RecordingProcessor : public SpanProcessor {
 public:
  void OnEnd(SpanData span) override;
  std::vector<SpanData> Spans() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

}  // namespace velmora::trace
