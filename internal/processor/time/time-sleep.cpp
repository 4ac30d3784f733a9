// time.sleep: holds the route for a fixed time.
#include <chrono>
#include <thread>

#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "time.sleep";

class TimeSleep : public ProcessorBase {
 public:
  TimeSleep(config::ProcessorConfig cfg, std::chrono::milliseconds d) : ProcessorBase(std::move(cfg)), Duration(d) {}
  Error Process(const Context&, WrappedPayload&) const override {
    if (Duration.count() > 0) std::this_thread::sleep_for(Duration);
    return Error();
  }
  std::chrono::milliseconds Duration;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Sleep",
      .ParamsSchema = config::ParamsSchema({config::Param("duration")
                                                .Integer()
                                                .Title("Duration")
                                                .Description("Duration to sleep in milliseconds")
                                                .Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto ms = config::RequireInt(kType, cfg.Params, "duration");
        if (!ms) return ms.error();
        return std::shared_ptr<Processor>(std::make_shared<TimeSleep>(cfg, std::chrono::milliseconds(*ms)));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
