// time.timer: hands one time value to the router, a delay after Start.
#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/module/time/time-value.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "time.timer";

std::vector<config::Param> params() {
  return {config::Param("duration").Integer().Title("Duration").Description("Interval duration in milliseconds").Required()};
}

class TimeTimer final : public ModuleBase {
 public:
  TimeTimer(config::ModuleConfig cfg, uint32_t duration) : ModuleBase(std::move(cfg)), Duration(duration) {}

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

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto duration = config::RequireInt(kType, cfg.Params, "duration");
  if (!duration) return duration.error();
  return std::shared_ptr<Module>(std::make_shared<TimeTimer>(cfg, static_cast<uint32_t>(*duration)));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "Timer", .Description = "", .ParamsSchema = config::ParamsSchema(params()), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
