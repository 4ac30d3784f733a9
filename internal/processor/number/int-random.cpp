// int.random: a uniform integer from min to max, both included.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/number/random.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "int.random";

class IntRandom : public ProcessorBase {
 public:
  IntRandom(config::ProcessorConfig cfg, int64_t min, int64_t max) : ProcessorBase(std::move(cfg)), Min(min), Max(max) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    uint64_t span = static_cast<uint64_t>(Max) - static_cast<uint64_t>(Min);
    wp.Payload = Value::OfInt(static_cast<int64_t>(static_cast<uint64_t>(Min) + RandomUpTo(span)));
    return Error();
  }
  int64_t Min, Max;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Random Int",
      .ParamsSchema = config::ParamsSchema({config::Param("min").Integer().Title("Minimum").Required(),
                                            config::Param("max").Integer().Title("Maximum").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto min = config::RequireInt(kType, cfg.Params, "min");
        if (!min) return min.error();
        auto max = config::RequireInt(kType, cfg.Params, "max");
        if (!max) return max.error();
        if (*max < *min) return Error::New("int.random max must be greater than min");
        // The count of results must fit a signed 64-bit integer.
        if (static_cast<uint64_t>(*max) - static_cast<uint64_t>(*min) > static_cast<uint64_t>(INT64_MAX)) {
          return Error::New("int.random range from min to max is too large");
        }
        return std::shared_ptr<Processor>(std::make_shared<IntRandom>(cfg, *min, *max));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
