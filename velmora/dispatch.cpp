// Input and output dispatch.
#include <vector>

#include "internal/common/log-limited.hpp"
#include "internal/metrics/metrics.hpp"
#include "velmora/router.hpp"
#include "velmora/taskpool.hpp"

namespace velmora {

namespace {
// Route tasks running on this thread; their dispatch holds the read side.
thread_local int dispatchDepth = 0;

const trace::Tracer& RouterTracer() {
  static const trace::Tracer t("router");
  return t;
}
const trace::Tracer& ModuleTracer() {
  static const trace::Tracer t("module");
  return t;
}
}  // namespace

void Router::runRoute(const Context& ctx, size_t index, const route::Route& route, std::string_view sourceId,
                      const Value& payload, const trace::Span& inputSpan, std::mutex& resultMu,
                      HandleInputResult& result) {
  trace::Span span = RouterTracer().Start("route", inputSpan);
  if (span) {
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
  if (!out) {
    // Errors that arrive with every packet of a busy network log once per
    // interval, telling how many were left out since the line before.
    std::optional<uint64_t> left =
        common::IsLogLimited(out.error()) ? limitedLog_.Admit(sourceId, out.error().Message()) : uint64_t{0};
    if (left && *left == 0) {
      logger_.Error("unable to process input",
                    {{"route", static_cast<int64_t>(index)}, {"source", sourceId}, {"error", out.error()}});
    } else if (left) {
      logger_.Error("unable to process input", {{"route", static_cast<int64_t>(index)},
                                                {"source", sourceId},
                                                {"error", out.error()},
                                                {"suppressed", *left}});
    }
    {
      std::lock_guard lock(resultMu);
      result.errors.push_back(RouteIOError{static_cast<int64_t>(index), Error(), out.error(), Error()});
    }
    if (hasEventDestinations()) {
      broadcastEvent(Event{"route", Value::OfMap(Map{{"index", Value::OfInt(static_cast<int64_t>(index))}}),
                           out.error().Message()});
    }
  } else if (hasEventDestinations()) {
    broadcastEvent(Event{"route", Value::OfMap(Map{{"index", Value::OfInt(static_cast<int64_t>(index))}}), ""});
  }
  span.End();
}

HandleInputResult Router::HandleInput(const Context& ctx, std::string_view sourceId, const Value& payload) {
  HandleInputResult result;
  // A dispatch inside a route enters at once: the one around it holds the
  // read side. Other inputs wait while an update runs or waits; an input of
  // a module that the update stops is dropped, so that its module can end.
  const bool entered = dispatchDepth > 0 ? runningConfigMu_.TryLockShared() : runningConfigMu_.LockSharedForInput(ctx);
  if (!entered) {
    logger_.Debug("dropping input during config update", {{"source", sourceId}});
    metrics::CountDroppedInput(sourceId);  // metrics
    return result;
  }
  metrics::CountInput(sourceId);  // metrics
  trace::Span span = RouterTracer().Start("input", ctx.Span());
  if (span) span.SetAttribute("source.id", sourceId);
  if (hasEventDestinations()) {
    broadcastEvent(Event{"input", Value::OfMap(Map{{"source", Value::OfString(std::string(sourceId))}}), ""});
  }
  std::mutex resultMu;
  // The first matching route runs on this thread; the others go to the pool
  // and run at the same time.
  const route::Route* inlineRoute = nullptr;
  size_t inlineIndex = 0;
  std::vector<std::shared_ptr<RouteTask>> tasks;
  for (size_t i = 0; i < routeInstances_.size(); ++i) {
    const auto& r = routeInstances_[i];
    if (!r) {
      logger_.Error("nil route instance found", {{"routeIndex", static_cast<int64_t>(i)}});
      continue;
    }
    if (r->Input() != sourceId) continue;
    result.matched = true;
    if (!inlineRoute) {
      inlineRoute = r.get();
      inlineIndex = i;
      continue;
    }
    auto task = std::make_shared<RouteTask>([this, &ctx, i, r, sourceId, &payload, &span, &resultMu, &result] {
      runRoute(ctx, i, *r, sourceId, payload, span, resultMu, result);
    });
    TaskPool::Shared().Submit(task);
    tasks.push_back(std::move(task));
  }
  if (inlineRoute) runRoute(ctx, inlineIndex, *inlineRoute, sourceId, payload, span, resultMu, result);
  for (auto& t : tasks) {
    if (!t->TryRun()) t->WaitDone();
  }
  span.End();
  runningConfigMu_.UnlockShared();
  return result;
}

Error Router::HandleOutput(const Context& ctx, std::string_view destinationId, const Value& payload) {
  trace::Span span = RouterTracer().Start("output", ctx.Span());
  if (span) span.SetAttribute("destination.id", destinationId);
  auto eventData = [&] { return Value::OfMap(Map{{"destination", Value::OfString(std::string(destinationId))}}); };

  auto it = moduleInstances_.find(destinationId);
  OutputModule* out = nullptr;
  Error err;
  if (it == moduleInstances_.end() || !it->second) {
    err = Error::New("no module found for destination id");
  } else if (!(out = dynamic_cast<OutputModule*>(it->second.get()))) {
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
  const Module& m = *it->second;
  trace::Span moduleSpan = ModuleTracer().Start("output", span);
  if (moduleSpan) {
    moduleSpan.SetAttribute("module.id", std::string_view(m.Id()));
    moduleSpan.SetAttribute("module.type", std::string_view(m.Type()));
  }
  err = out->Output(moduleSpan ? ctx.WithSpan(moduleSpan) : ctx, payload);
  if (err) {
    moduleSpan.SetStatus(trace::StatusCode::Error, err.Message());
    moduleSpan.RecordError(err.Message());
    logger_.Error("module output encountered error", {{"module", std::string_view(m.Id())}, {"error", err}});
    if (hasEventDestinations()) broadcastEvent(Event{"output", eventData(), err.Message()});
  } else {
    moduleSpan.SetStatus(trace::StatusCode::Ok, "module output successful");
    if (hasEventDestinations()) broadcastEvent(Event{"output", eventData(), ""});
  }
  metrics::CountOutput(destinationId, static_cast<bool>(err));  // metrics
  moduleSpan.End();
  span.End();
  return err;
}

}  // namespace velmora
