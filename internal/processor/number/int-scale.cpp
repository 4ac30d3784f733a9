// int.scale: maps an int linearly from one range onto another.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "int.scale";

class IntScale : public ProcessorBase {
 public:
  IntScale(config::ProcessorConfig cfg, int64_t inMin, int64_t inMax, int64_t outMin, int64_t outMax)
      : ProcessorBase(std::move(cfg)), OutMin(outMin), OutMax(outMax), InMin(inMin), InMax(inMax) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::Int)) return Fail(wp, Error::New("int.scale can only process an int"));
    // Two's-complement arithmetic that wraps, then division toward zero.
    auto v = static_cast<uint64_t>(wp.Payload.AsInt());
    auto num = static_cast<int64_t>((v - static_cast<uint64_t>(InMin)) *
                                    (static_cast<uint64_t>(OutMax) - static_cast<uint64_t>(OutMin)));
    auto den = static_cast<int64_t>(static_cast<uint64_t>(InMax) - static_cast<uint64_t>(InMin));
    int64_t q = (den == -1 && num == INT64_MIN) ? INT64_MIN : num / den;
    wp.Payload = Value::OfInt(static_cast<int64_t>(static_cast<uint64_t>(OutMin) + static_cast<uint64_t>(q)));
    return Error();
  }
  int64_t OutMin, OutMax, InMin, InMax;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Scale Int",
      .ParamsSchema = config::ParamsSchema({config::Param("inMin").Integer().Title("Input Minimum").Required(),
                                            config::Param("inMax").Integer().Title("Input Maximum").Required(),
                                            config::Param("outMin").Integer().Title("Output Minimum").Required(),
                                            config::Param("outMax").Integer().Title("Output Maximum").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto inMin = config::RequireInt(kType, cfg.Params, "inMin");
        if (!inMin) return inMin.error();
        auto inMax = config::RequireInt(kType, cfg.Params, "inMax");
        if (!inMax) return inMax.error();
        if (!(*inMax > *inMin)) return Error::New("int.scale inMax must be greater than inMin");
        auto outMin = config::RequireInt(kType, cfg.Params, "outMin");
        if (!outMin) return outMin.error();
        auto outMax = config::RequireInt(kType, cfg.Params, "outMax");
        if (!outMax) return outMax.error();
        if (*outMax < *outMin) return Error::New("int.scale outMax must be greater than outMin");
        return std::shared_ptr<Processor>(std::make_shared<IntScale>(cfg, *inMin, *inMax, *outMin, *outMax));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
