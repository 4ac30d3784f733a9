// time.sleep: holds the route for a fixed time.
#include <chrono>
#include <thread>

#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "time.sleep";

struct Params {
  int64_t DurationMs = 0;
};

const config::ParamTable<Params> kParams(kType, config::Int("duration", &Params::DurationMs)
                                            .Title("Duration")
                                            .Description("Duration to sleep in milliseconds")
                                            .Required());

class TimeSleep : public ProcessorBase {
 public:
  TimeSleep(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), Duration(p.DurationMs) {}
  Error Process(const Context&, WrappedPayload&) const override {
    // Zero and negative durations return at once. Otherwise the calling thread blocks for at least
    // the full time: the context is unnamed and unread, so nothing in it shortens the wait.
    if (Duration.count() > 0) std::this_thread::sleep_for(Duration);
    return Error();
  }
  // Set once from DurationMs; being const, it can be read by Process calls on several threads
  // without a lock.
  const std::chrono::milliseconds Duration;
};

const bool registered = RegisterProcessor<TimeSleep>("Sleep", kParams);

}  // namespace
}  // namespace velmora::processor
