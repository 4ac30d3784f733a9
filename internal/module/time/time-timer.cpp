// time.timer: hands one time value to the router, a delay after Start.
#include "internal/module/module.hpp"
#include "internal/module/time/time-value.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "time.timer";

struct Params {
  int64_t Duration = 0;  // milliseconds; only the low 32 bits count
};

const config::ParamTable<Params> kParams(kType, DurationParam(&Params::Duration));

class TimeTimer final : public ModuleBase {
 public:
  TimeTimer(config::ModuleConfig cfg, Params p)
      : ModuleBase(std::move(cfg)), Duration(static_cast<uint32_t>(p.Duration)) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Duration);
    if (!WaitUntil(ctx, deadline)) {
      // The moment it fired, read before routing starts.
      Value fired = TimeValueOf(TimeValue::Clock::now());
      if (RouteIO* r = this->router()) r->HandleInput(ctx, Id(), fired);
      // Not armed again: idle until the end.
      ctx.Wait();
    }
    EndStart();
    return Error();
  }

  const uint32_t Duration;  // milliseconds
};

const bool registered = RegisterModule<TimeTimer>("Timer", kParams);

}  // namespace

}  // namespace velmora::module
