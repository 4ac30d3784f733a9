/*
 * Builds a route from its configuration and sends payloads through its processors. NewRoute looks
 * up each configured type in the processor registry and stores the instances in configuration
 * order, which is also the order of execution. ProcessPayload then hands one payload by reference
 * from processor to processor, so each sees what the earlier ones left in it. The chain ends at
 * the first error, at a set End flag or after the last processor, with the same outcome whether or
 * not tracing is on.
 */
#include "internal/route/route.hpp"

namespace velmora::route {

namespace {
const trace::Tracer& RouteTracer() {
  static const trace::Tracer t("route");
  return t;
}
const trace::Tracer& ProcessorTracer() {
  static const trace::Tracer t("processor");
  return t;
}
}  // namespace

// Absent processors count as an empty list: the route is valid and returns its payload unchanged.
// An unknown type or a failed construction discards the whole route.
Result<std::shared_ptr<const Route>> Route::NewRoute(
    std::string input, const std::optional<std::vector<config::ProcessorConfig>>& processors) {
  auto r = std::make_shared<Route>();
  r->input_ = std::move(input);
  if (processors) {
    r->processors_.reserve(processors->size());
    for (const auto& pc : *processors) {
      auto reg = processor::FindProcessor(pc.Type);
      if (!reg) return Error::New("problem loading processor registration for processor type: " + pc.Type);
      auto p = reg->New(pc);
      if (!p) return p.error();
      r->processors_.push_back(std::move(p).value());
    }
  }
  return std::shared_ptr<const Route>(std::move(r));
}

Result<Value> Route::ProcessPayload(const Context& ctx, WrappedPayload payload) const {
  if (!trace::Enabled()) {
    // No tracer: the same steps without a span call each.
    for (const auto& p : processors_) {
      if (Error err = p->Process(ctx, payload)) return err;
      // End is not an error; the payload as it now stands becomes the result.
      if (payload.End) break;
    }
    return std::move(payload.Payload);
  }
  trace::Span routeSpan = RouteTracer().Start("ProcessPayload", ctx.Span());
  if (routeSpan) routeSpan.SetAttribute("payload.type", payload.Payload.TypeName());
  for (size_t i = 0; i < processors_.size(); ++i) {
    const auto& p = processors_[i];
    trace::Span span = ProcessorTracer().Start("process", routeSpan);
    if (span) {
      span.SetAttribute("processor.index", static_cast<int64_t>(i));
      span.SetAttribute("processor.type", std::string_view(p->Type()));
    }
    // The processor's own span travels in its context, so that spans started further down can
    // attach to it.
    Error err = p->Process(span ? ctx.WithSpan(span) : ctx, payload);
    if (err) {
      span.SetStatus(trace::StatusCode::Error, "route processor error");
      span.RecordError(err.Message());
      span.End();
      routeSpan.SetStatus(trace::StatusCode::Error, "route processing error");
      routeSpan.RecordError(err.Message());
      routeSpan.End();
      return err;
    }
    span.SetStatus(trace::StatusCode::Ok, "processor successful");
    if (payload.End) {
      routeSpan.SetStatus(trace::StatusCode::Ok, "route processing terminated early due to processor signal");
      span.End();
      routeSpan.End();
      return std::move(payload.Payload);
    }
    span.End();
  }
  routeSpan.SetStatus(trace::StatusCode::Ok, "route processing successful");
  routeSpan.End();
  return std::move(payload.Payload);
}

}  // namespace velmora::route
