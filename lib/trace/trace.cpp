/*
 * Spans are recorded here and handed, once ended, to the one processor installed for the process.
 * SetProcessor publishes it, Tracer::Start captures it in a new span with the ids and start time,
 * the setters edit the span's data under its own mutex, and End passes a copy to the processor's
 * OnEnd. Copies of a Span handle share one Impl. With no processor installed, Start returns an
 * empty handle and the span's methods return at once.
 */
#include "lib/trace/trace.hpp"

#include <algorithm>
#include <random>

namespace velmora::trace {

struct Span::Impl {
  SpanData data;
  std::shared_ptr<SpanProcessor> processor;
  std::mutex mu;
  bool ended = false;
};

namespace {

std::shared_ptr<SpanProcessor> gProcessor;
// Mirrors whether gProcessor is set, so Start can turn away early without taking gProcessorMu.
std::atomic<bool> gEnabled{false};
std::mutex gProcessorMu;

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

template <size_t N>
void RandomId(std::array<uint8_t, N>& id) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Each draw fills eight bytes, so a trace id takes two and a span id one. An all-zero id is
  // drawn again, because a zero parentSpanId marks a root span.
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = rng();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
}

// Replaces the value of an existing key in place, which keeps keys unique within a span. The
// caller must hold the span's mutex.
void SetAttr(SpanData& d, std::string_view key, AttrValue v) {
  for (auto& a : d.attributes) {
    if (a.key == key) {
      a.value = std::move(v);
      return;
    }
  }
  d.attributes.push_back(Attribute{std::string(key), std::move(v)});
}

}  // namespace

void SetProcessor(std::shared_ptr<SpanProcessor> processor) {
  std::lock_guard lock(gProcessorMu);
  gProcessor = std::move(processor);
  gEnabled.store(gProcessor != nullptr, std::memory_order_release);
}

std::shared_ptr<SpanProcessor> GetProcessor() {
  std::lock_guard lock(gProcessorMu);
  return gProcessor;
}

bool Enabled() { return gEnabled.load(std::memory_order_acquire); }

Span Tracer::Start(std::string_view spanName, const Span& parent) const {
  if (!Enabled()) return Span();
  auto processor = GetProcessor();
  // The processor may have been removed since the Enabled check, so the pointer is tested again.
  if (!processor) return Span();
  auto impl = std::make_shared<Span::Impl>();
  // The span keeps this processor until it ends, even if SetProcessor installs another meanwhile.
  impl->processor = std::move(processor);
  auto& d = impl->data;
  d.scope = name_;
  d.name = std::string(spanName);
  if (parent.impl_) {
    d.traceId = parent.impl_->data.traceId;
    d.parentSpanId = parent.impl_->data.spanId;
  } else {
    RandomId(d.traceId);
  }
  RandomId(d.spanId);
  d.startUnixNano = NowUnixNano();
  return Span(std::move(impl));
}

void Span::SetAttribute(std::string_view key, std::string_view value) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  SetAttr(impl_->data, key, std::string(value));
}
void Span::SetAttribute(std::string_view key, int64_t value) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  SetAttr(impl_->data, key, value);
}
void Span::SetAttribute(std::string_view key, double value) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  SetAttr(impl_->data, key, value);
}
void Span::SetAttribute(std::string_view key, bool value) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  SetAttr(impl_->data, key, value);
}

void Span::SetStatus(StatusCode code, std::string_view description) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->data.status = code;
  // As in OpenTelemetry, only an error status carries a description.
  impl_->data.statusDescription = code == StatusCode::Error ? std::string(description) : std::string();
}

void Span::RecordError(std::string_view message) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  SpanEvent ev;
  ev.name = "exception";
  ev.timeUnixNano = NowUnixNano();
  ev.attributes.push_back(Attribute{"exception.type", std::string("*errors.errorString")});
  ev.attributes.push_back(Attribute{"exception.message", std::string(message)});
  impl_->data.events.push_back(std::move(ev));
}

void Span::End() const {
  if (!impl_) return;
  SpanData copy;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended) return;
    impl_->ended = true;
    impl_->data.endUnixNano = NowUnixNano();
    // Later changes through other handles do not reach this copy. OnEnd then runs without the
    // span's mutex held, and the ended flag makes a second End do nothing.
    copy = impl_->data;
  }
  impl_->processor->OnEnd(std::move(copy));
}

const SpanData* Span::Data() const { return impl_ ? &impl_->data : nullptr; }

void RecordingProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  spans_.push_back(std::move(span));
}

std::vector<SpanData> RecordingProcessor::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

void RecordingProcessor::Clear() {
  std::lock_guard lock(mu_);
  spans_.clear();
}

}  // namespace velmora::trace
