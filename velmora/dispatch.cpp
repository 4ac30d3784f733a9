// Input and output dispatch.
//
// The routes of one input run one after another on the caller's thread,
// each claimed from a batch shared by the dispatch with an atomic index, so
// routes that end quickly cost no thread hand-off, lock or wake-up. The
// watchdog (taskpool.hpp) sees a route that has run a whole tick and hands
// the rest of its batch to a pool worker, so the siblings of a slow route
// still start within about two ticks. A route found slow that way starts on
// the pool from then on, beside the inline ones, until it has run fast a
// number of times; for PostInput it gets the input through a bounded
// backlog of its own instead, and the caller does not wait for it.
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "internal/common/log-limited.hpp"
#include "internal/metrics/metrics.hpp"
#include "velmora/router.hpp"
#include "velmora/taskpool.hpp"

namespace velmora {

namespace {

// Route tasks running on this thread; their dispatch holds the read side.
thread_local int dispatchDepth = 0;

// A run this long marks a route slow.
constexpr auto kSlowRun = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Watchdog::kTick);
// Fast runs before a slow route runs inline again.
constexpr int kSlowRuns = 16;
// Inputs a slow route may have waiting for it (PostInput): a burst (what
// the kernel queued during an update) is kept whole, but an input that has
// waited this long is stale for a show and dropped, as are inputs beyond
// the bound (which only a flood reaches).
constexpr auto kBacklogMaxAge = std::chrono::seconds(1);
constexpr size_t kBacklog = 16384;
// How long a backlog goes on running while an update waits for it.
constexpr auto kBacklogFlushLimit = std::chrono::milliseconds(20);
constexpr auto kBacklogWarnInterval = std::chrono::seconds(1);
// Polls of the batch before the caller sleeps on it.
constexpr int kWaitSpins = 32;
// Batches a thread keeps for its next dispatches.
constexpr size_t kCachedBatches = 8;

const trace::Tracer& RouterTracer() {
  static const trace::Tracer t("router");
  return t;
}
const trace::Tracer& ModuleTracer() {
  static const trace::Tracer t("module");
  return t;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct Router::RouteState {
  // Above 0 the route is slow: it starts on the pool, and posted inputs
  // queue for it. Counts down with each fast run.
  std::atomic<int> slow{0};
  // Posted inputs are queued or running; new ones queue behind them, so
  // the route sees them in order.
  std::atomic<bool> draining{false};

  struct Posted {
    Context ctx;
    Value payload;
    trace::Span inputSpan;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;  // guards the rest
  std::deque<Posted> backlog;
  uint64_t dropped = 0;   // since the route was built
  uint64_t unlogged = 0;  // since the last warning
  std::chrono::steady_clock::time_point lastWarn{};

  void NoteRun(std::chrono::steady_clock::duration took) {
    if (took >= kSlowRun) {
      slow.store(kSlowRuns, std::memory_order_relaxed);
      return;
    }
    int s = slow.load(std::memory_order_relaxed);
    while (s > 0 && !slow.compare_exchange_weak(s, s - 1, std::memory_order_relaxed)) {
    }
  }
};

void Router::RouteStateDeleter::operator()(RouteState* s) const { delete s; }

// The matching routes of one dispatch. Everything it points to lives on the
// caller's stack: the caller waits until every route has ended.
class Router::Batch final : public Handoff {
 public:
  struct Item {
    uint32_t index;
    const route::Route* route;
    RouteState* state;
    Error error;
  };

  // For a new dispatch; only once no helper holds the batch (Unshared).
  void Reset() { runs_.clear(); }

  void Add(size_t index, const route::Route* route, RouteState* state) {
    auto& to = state->slow.load(std::memory_order_relaxed) > 0 ? slowRuns_ : runs_;
    to.push_back(Item{static_cast<uint32_t>(index), route, state, Error()});
  }

  // Runs every route; the ones known slow start on the pool.
  void Run(Router* router, const Context& ctx, std::string_view source, const Value& payload,
           const trace::Span& inputSpan, HandleInputResult& result) {
    router_ = router;
    ctx_ = &ctx;
    source_ = source;
    payload_ = &payload;
    inputSpan_ = &inputSpan;
    nFast_ = static_cast<uint32_t>(runs_.size());
    runs_.insert(runs_.end(), std::make_move_iterator(slowRuns_.begin()), std::make_move_iterator(slowRuns_.end()));
    slowRuns_.clear();
    const auto n = static_cast<uint32_t>(runs_.size());
    nextFast_.store(0, std::memory_order_relaxed);
    nextSlow_.store(0, std::memory_order_relaxed);
    waiting_.store(0, std::memory_order_relaxed);
    remaining_.store(n, std::memory_order_release);
    for (uint32_t i = nFast_; i < n; ++i) helper(true);
    work(false);
    wait();
    bool sorted = nFast_ == n;
    for (auto& r : runs_) {
      if (r.error) {
        result.errors.push_back(RouteIOError{static_cast<int64_t>(r.index), Error(), std::move(r.error), Error()});
      }
    }
    if (!sorted && result.errors.size() > 1) {
      std::sort(result.errors.begin(), result.errors.end(),
                [](const RouteIOError& a, const RouteIOError& b) { return a.Index < b.Index; });
    }
  }

  void Stalled(uint32_t step) override {
    // The route running there is slow: from now on it starts on the pool.
    if (step < runs_.size()) runs_[step].state->slow.store(kSlowRuns, std::memory_order_relaxed);
    if (unclaimed()) helper(false);
  }

  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Only the caller holds it: it may be used again.
  bool Unshared() const { return refs_.load(std::memory_order_acquire) == 1; }

 private:
  void helper(bool slowFirst) {
    refs_.fetch_add(1, std::memory_order_relaxed);
    TaskPool::Shared().Submit([this, slowFirst] {
      work(slowFirst);
      Release();
    });
  }

  bool claimFrom(std::atomic<uint32_t>& next, uint32_t count, uint32_t base, uint32_t& k) {
    if (next.load(std::memory_order_relaxed) >= count) return false;
    const uint32_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return false;
    k = base + i;
    return true;
  }
  bool claim(bool slowFirst, uint32_t& k) {
    const auto nSlow = static_cast<uint32_t>(runs_.size()) - nFast_;
    if (slowFirst) return claimFrom(nextSlow_, nSlow, nFast_, k) || claimFrom(nextFast_, nFast_, 0, k);
    return claimFrom(nextFast_, nFast_, 0, k) || claimFrom(nextSlow_, nSlow, nFast_, k);
  }
  bool unclaimed() const {
    return nextFast_.load(std::memory_order_relaxed) < nFast_ ||
           nextSlow_.load(std::memory_order_relaxed) < runs_.size() - nFast_;
  }

  void work(bool slowFirst) {
    Watchdog::Watch* watch = Watchdog::Enter(this);
    uint32_t k;
    while (claim(slowFirst, k)) {
      Watchdog::Step(watch, k);
      auto& r = runs_[k];
      const bool timed = k >= nFast_;
      const auto started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
      r.error = router_->runRoute(*ctx_, r.index, *r.route, source_, *payload_, *inputSpan_);
      if (timed) r.state->NoteRun(std::chrono::steady_clock::now() - started);
      if (remaining_.fetch_sub(1) == 1 && waiting_.load()) remaining_.notify_all();
    }
    Watchdog::Leave(watch);
  }

  void wait() {
    for (int i = 0; i < kWaitSpins; ++i) {
      if (remaining_.load(std::memory_order_acquire) == 0) return;
      cpuRelax();
    }
    waiting_.store(1);
    for (uint32_t v; (v = remaining_.load()) != 0;) remaining_.wait(v);
  }

  std::vector<Item> runs_;  // [0, nFast_) inline, then the slow ones
  std::vector<Item> slowRuns_;
  uint32_t nFast_ = 0;
  Router* router_ = nullptr;
  const Context* ctx_ = nullptr;
  std::string_view source_;
  const Value* payload_ = nullptr;
  const trace::Span* inputSpan_ = nullptr;
  std::atomic<uint32_t> nextFast_{0};
  std::atomic<uint32_t> nextSlow_{0};
  std::atomic<uint32_t> remaining_{0};
  std::atomic<uint32_t> waiting_{0};
  std::atomic<int> refs_{1};
};

// Batches this thread dispatched before, for its next inputs.
struct Router::BatchCache {
  std::vector<Batch*> free;
  ~BatchCache() {
    for (auto* b : free) b->Release();
  }
};

void Router::indexInstances() {
  routeStates_.clear();
  routeStates_.reserve(routeInstances_.size());
  for (size_t i = 0; i < routeInstances_.size(); ++i) routeStates_.emplace_back(new RouteState());
  outputs_.clear();
  for (const auto& [id, m] : moduleInstances_) {
    outputs_.emplace(id, OutputTarget{m.get(), m ? dynamic_cast<OutputModule*>(m.get()) : nullptr});
  }
}

Error Router::runRoute(const Context& ctx, size_t index, const route::Route& route, std::string_view sourceId,
                       const Value& payload, const trace::Span& inputSpan) {
  // No input span: tracing was off when the dispatch began.
  trace::Span span;
  if (inputSpan) {
    span = RouterTracer().Start("route", inputSpan);
    span.SetAttribute("route.index", static_cast<int64_t>(index));
    span.SetAttribute("route.input", std::string_view(route.Input()));
  }
  WrappedPayload wp;
  wp.Payload = payload;
  wp.Router = this;
  wp.Modules = &moduleInstances_;
  wp.Source = std::string(sourceId);
  metrics::RouteRun counted(index, route.Input());  // metrics
  ++dispatchDepth;
  auto out = route.ProcessPayload(span ? ctx.WithSpan(span) : ctx, std::move(wp));
  --dispatchDepth;
  counted.End(!out);  // metrics
  Error err;
  if (!out) {
    err = out.error();
    // Errors that arrive with every packet of a busy network log once per
    // interval, telling how many were left out since the line before.
    std::optional<uint64_t> left = common::IsLogLimited(err) ? limitedLog_.Admit(sourceId, err.Message()) : uint64_t{0};
    if (left && *left == 0) {
      logger_.Error("unable to process input",
                    {{"route", static_cast<int64_t>(index)}, {"source", sourceId}, {"error", err}});
    } else if (left) {
      logger_.Error("unable to process input",
                    {{"route", static_cast<int64_t>(index)}, {"source", sourceId}, {"error", err}, {"suppressed", *left}});
    }
  }
  if (hasEventDestinations()) {
    broadcastEvent(Event{"route", Value::OfMap(Map{{"index", Value::OfInt(static_cast<int64_t>(index))}}),
                         err ? err.Message() : std::string()});
  }
  span.End();
  return err;
}

HandleInputResult Router::HandleInput(const Context& ctx, std::string_view sourceId, const Value& payload) {
  return dispatch(ctx, sourceId, payload, false);
}

bool Router::PostInput(const Context& ctx, std::string_view sourceId, const Value& payload) {
  return !dispatch(ctx, sourceId, payload, true).refused;
}

HandleInputResult Router::dispatch(const Context& ctx, std::string_view sourceId, const Value& payload, bool post) {
  HandleInputResult result;
  // A dispatch inside a route enters at once: the one around it holds the
  // read side. Other inputs are dropped while an update waits for the
  // routes in flight (one of them may be waiting for this very input's
  // answer), and wait once it holds them; a posted input (a datagram:
  // nobody waits for its answer) waits throughout. An input of a module
  // that the update stops is refused, so that its module can end.
  const bool entered = dispatchDepth > 0 ? runningConfigMu_.TryLockShared()
                                         : runningConfigMu_.LockSharedForInput(ctx, post);
  if (!entered) {
    result.refused = true;
    // A posted input goes back to its module, which may hand it on.
    if (post) return result;
    logger_.Debug("dropping input during config update", {{"source", sourceId}});
    metrics::CountDroppedInput(sourceId);  // metrics
    return result;
  }
  metrics::CountInput(sourceId);  // metrics
  trace::Span span;
  if (trace::Enabled()) {
    span = RouterTracer().Start("input", ctx.Span());
    span.SetAttribute("source.id", sourceId);
  }
  if (hasEventDestinations()) {
    broadcastEvent(Event{"input", Value::OfMap(Map{{"source", Value::OfString(std::string(sourceId))}}), ""});
  }
  thread_local BatchCache cache;
  size_t first = SIZE_MAX;
  Batch* batch = nullptr;
  for (size_t i = 0; i < routeInstances_.size(); ++i) {
    const auto& r = routeInstances_[i];
    if (!r) {
      logger_.Error("nil route instance found", {{"routeIndex", static_cast<int64_t>(i)}});
      continue;
    }
    if (r->Input() != sourceId) continue;
    result.matched = true;
    RouteState& state = *routeStates_[i];
    if (post && (state.slow.load(std::memory_order_relaxed) > 0 || state.draining.load(std::memory_order_acquire))) {
      this->post(state, i, *r, ctx, payload, span);
      continue;
    }
    if (first == SIZE_MAX) {
      first = i;
      continue;
    }
    if (!batch) {
      if (cache.free.empty()) {
        batch = new Batch();
      } else {
        batch = cache.free.back();
        cache.free.pop_back();
        batch->Reset();
      }
      batch->Add(first, routeInstances_[first].get(), routeStates_[first].get());
    }
    batch->Add(i, r.get(), &state);
  }
  if (batch) {
    batch->Run(this, ctx, sourceId, payload, span, result);
    if (batch->Unshared() && cache.free.size() < kCachedBatches) {
      cache.free.push_back(batch);
    } else {
      batch->Release();
    }
  } else if (first != SIZE_MAX) {
    // One route: nothing to run beside it, so it simply runs here.
    if (Error err = runRoute(ctx, first, *routeInstances_[first], sourceId, payload, span)) {
      result.errors.push_back(RouteIOError{static_cast<int64_t>(first), Error(), std::move(err), Error()});
    }
  }
  span.End();
  runningConfigMu_.UnlockShared();
  return result;
}

namespace {
// A datagram's payload lives in the receiver's whole read buffer; one that
// waits in a backlog gets bytes of its own size instead, so that a long
// backlog holds the datagrams, not their buffers (and the receiver can
// reuse its buffer at once).
Value compact(const Value& payload) {
  if (payload.kind() != Kind::Bytes) return payload;
  const Bytes& b = payload.AsBytes();
  if (b.capacity() <= 2 * b.size() + 64) return payload;
  return Value::OfBytes(Bytes(b.begin(), b.end()));
}
}  // namespace

void Router::post(RouteState& state, size_t index, const route::Route& route, const Context& ctx,
                  const Value& payload, const trace::Span& inputSpan) {
  bool start = false;
  {
    std::lock_guard lock(state.mu);
    const auto now = std::chrono::steady_clock::now();
    if (state.backlog.size() >= kBacklog) {
      noteBehind(state, index, route, 1, now);
      return;
    }
    state.backlog.push_back(RouteState::Posted{ctx, compact(payload), inputSpan, now});
    if (!state.draining.load(std::memory_order_relaxed)) {
      state.draining.store(true, std::memory_order_release);
      start = true;
    }
  }
  if (!start) return;
  // The backlog keeps routes and modules in place until it has drained: it
  // holds a read side of its own (this dispatch holds one, so it enters).
  runningConfigMu_.TryLockShared();
  drains_.Add();
  TaskPool::Shared().Submit([this, &state, index, &route] { drain(state, index, route); });
}

void Router::noteBehind(RouteState& state, size_t index, const route::Route& route, size_t n,
                        std::chrono::steady_clock::time_point now) {
  state.dropped += n;
  state.unlogged += n;
  if (now - state.lastWarn < kBacklogWarnInterval) return;
  logger_.Warn("route is behind its input, dropping input",
               {{"route", static_cast<int64_t>(index)},
                {"source", std::string_view(route.Input())},
                {"dropped", state.unlogged},
                {"total", state.dropped}});
  state.unlogged = 0;
  state.lastWarn = now;
}

void Router::drain(RouteState& state, size_t index, const route::Route& route) {
  // When an update is waiting for this backlog: it still runs what it
  // holds, for a short while, so that a brief stall does not cost a
  // reconfiguration its inputs; a slow route beyond that does not hold the
  // update, and the rest is dropped.
  std::optional<std::chrono::steady_clock::time_point> writerSince;
  for (;;) {
    RouteState::Posted item;
    {
      std::lock_guard lock(state.mu);
      bool giveUp = false;
      if (runningConfigMu_.WriterWaiting()) {
        const auto now = std::chrono::steady_clock::now();
        if (!writerSince) writerSince = now;
        giveUp = now - *writerSince >= kBacklogFlushLimit;
      } else {
        writerSince.reset();  // that update gave up; the next gets its own grace
      }
      if (!state.backlog.empty() && (giveUp || state.backlog.front().ctx.Done())) {
        logger_.Debug("dropping input during config update",
                      {{"source", std::string_view(route.Input())},
                       {"route", static_cast<int64_t>(index)},
                       {"inputs", static_cast<uint64_t>(state.backlog.size())}});
        state.backlog.clear();
      }
      if (state.backlog.empty()) {
        state.draining.store(false, std::memory_order_release);
        break;
      }
      // Inputs that waited too long are stale: dropped, counted, warned.
      const auto now = std::chrono::steady_clock::now();
      size_t stale = 0;
      while (!state.backlog.empty() && now - state.backlog.front().at > kBacklogMaxAge) {
        state.backlog.pop_front();
        ++stale;
      }
      if (stale) noteBehind(state, index, route, stale, now);
      if (state.backlog.empty()) {
        state.draining.store(false, std::memory_order_release);
        break;
      }
      item = std::move(state.backlog.front());
      state.backlog.pop_front();
    }
    const auto started = std::chrono::steady_clock::now();
    // Logged and published by runRoute; a posted input has no caller to read it.
    (void)runRoute(item.ctx, index, route, route.Input(), item.payload, item.inputSpan);
    state.NoteRun(std::chrono::steady_clock::now() - started);
  }
  runningConfigMu_.UnlockShared();
  drains_.Done();
}

Error Router::HandleOutput(const Context& ctx, std::string_view destinationId, const Value& payload) {
  trace::Span span;
  if (trace::Enabled()) {
    span = RouterTracer().Start("output", ctx.Span());
    span.SetAttribute("destination.id", destinationId);
  }
  auto eventData = [&] { return Value::OfMap(Map{{"destination", Value::OfString(std::string(destinationId))}}); };

  // Looked up in the index built with the instances: one search, no cast.
  auto it = outputs_.find(destinationId);
  Error err;
  if (it == outputs_.end() || !it->second.module) {
    err = Error::New("no module found for destination id");
  } else if (!it->second.output) {
    err = Error::New("module does not support output");
  }
  if (err) {
    span.SetStatus(trace::StatusCode::Error, err.Message());
    span.RecordError(err.Message());
    logger_.Error(err.Message(), {{"destinationId", destinationId}});
    if (hasEventDestinations()) broadcastEvent(Event{"output", eventData(), err.Message()});
    metrics::CountOutput(destinationId, true);  // metrics
    span.End();
    return err;
  }
  const Module& m = *it->second.module;
  trace::Span moduleSpan;
  if (span) {
    moduleSpan = ModuleTracer().Start("output", span);
    moduleSpan.SetAttribute("module.id", std::string_view(m.Id()));
    moduleSpan.SetAttribute("module.type", std::string_view(m.Type()));
  }
  err = it->second.output->Output(moduleSpan ? ctx.WithSpan(moduleSpan) : ctx, payload);
  if (err) {
    moduleSpan.SetStatus(trace::StatusCode::Error, err.Message());
    moduleSpan.RecordError(err.Message());
    logger_.Error("module output encountered error", {{"module", std::string_view(m.Id())}, {"error", err}});
    if (hasEventDestinations()) broadcastEvent(Event{"output", eventData(), err.Message()});
  } else {
    if (moduleSpan) moduleSpan.SetStatus(trace::StatusCode::Ok, "module output successful");
    if (hasEventDestinations()) broadcastEvent(Event{"output", eventData(), ""});
  }
  metrics::CountOutput(destinationId, static_cast<bool>(err));  // metrics
  if (span) {
    moduleSpan.End();
    span.End();
  }
  return err;
}

}  // namespace velmora
