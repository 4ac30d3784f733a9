// filter.change: passes a payload only when it differs from the last one
// that passed.
#include <mutex>

#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "filter.change";

class FilterChange : public ProcessorBase {
 public:
  explicit FilterChange(config::ProcessorConfig cfg) : ProcessorBase(std::move(cfg)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // The value model's one equality: exact kinds, NaN equal to nothing,
    // records by every field. Compare and store as one step, so that two payloads racing through
    // the same instance cannot both pass as a change from the same value.
    std::lock_guard<std::mutex> lock(mu_);
    if (DeepEqual(wp.Payload, previous_)) {
      wp.End = true;
      return Error();
    }
    previous_ = wp.Payload;
    return Error();
  }

 private:
  mutable std::mutex mu_;
  mutable Value previous_;  // the last payload that passed; nil at first
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Filter On Change",
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        return std::shared_ptr<Processor>(std::make_shared<FilterChange>(cfg));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
