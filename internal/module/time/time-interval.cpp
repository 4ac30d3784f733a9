// time.interval: hands the current time to the router once per period.
//
// A duration of 0 (after keeping the low 32 bits) is refused in New: a
// ticker needs a positive period, and a module that silently never ticks
// would hide the mistake.
#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/module/time/time-value.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "time.interval";

std::vector<config::Param> params() {
  return {config::Param("duration").Integer().Title("Duration").Description("Interval duration in milliseconds").Required()};
}

class TimeInterval final : public ModuleBase {
 public:
  TimeInterval(config::ModuleConfig cfg, uint32_t duration) : ModuleBase(std::move(cfg)), Duration(duration) {}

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

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto duration = config::RequireInt(kType, cfg.Params, "duration");
  if (!duration) return duration.error();
  const auto ms = static_cast<uint32_t>(*duration);
  if (ms == 0) return Error::New("time.interval duration must be greater than 0");
  return std::shared_ptr<Module>(std::make_shared<TimeInterval>(cfg, ms));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "Interval", .Description = "", .ParamsSchema = config::ParamsSchema(params()), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
