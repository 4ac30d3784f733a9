// time.interval: hands the current time to the router once per period.
//
// A duration of 0 (after keeping the low 32 bits) is refused in New: a
// ticker needs a positive period, and a module that silently never ticks
// would hide the mistake.
#include "internal/module/module.hpp"
#include "internal/module/time/time-value.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "time.interval";

struct Params {
  int64_t Duration = 0;  // milliseconds; only the low 32 bits count
};

const config::ParamTable<Params> kParams(kType, DurationParam(&Params::Duration).Check([](const int64_t& ms) {
  if (static_cast<uint32_t>(ms) == 0) {
    return Error::New("time.interval duration must be greater than 0");
  }
  return Error();
}));

class TimeInterval final : public ModuleBase {
 public:
  TimeInterval(config::ModuleConfig cfg, Params p)
      : ModuleBase(std::move(cfg)), Duration(static_cast<uint32_t>(p.Duration)) {}

  // Ticks lie on a fixed grid from the start. When routing overruns a
  // period, one tick stays pending (handed over at once) and the others are
  // dropped; the grid does not shift.
  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    using SteadyClock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(Duration);
    auto next = SteadyClock::now() + period;
    bool pending = false;
    while (true) {
      if (pending) {
        if (ctx.Done()) break;
        pending = false;
      } else {
        if (WaitUntil(ctx, next)) break;
        next += period;
      }
      if (RouteIO* r = this->router()) r->HandleInput(ctx, Id(), TimeValueOf(TimeValue::Clock::now()));
      const auto now = SteadyClock::now();
      if (next <= now) {
        pending = true;
        next += period * ((now - next) / period + 1);
      }
    }
    EndStart();
    return Error();
  }

  const uint32_t Duration;  // milliseconds
};

const bool registered = RegisterModule<TimeInterval>("Interval", kParams);

}  // namespace

}  // namespace velmora::module
