// float.random: a uniform float from min to max at 32 or 64 bits.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/number/random.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "float.random";

class FloatRandom : public ProcessorBase {
 public:
  FloatRandom(config::ProcessorConfig cfg, int64_t bits, double min, double max)
      : ProcessorBase(std::move(cfg)), BitSize(bits), Min(min), Max(max) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (BitSize == 64) {
      double r = static_cast<double>(RandomUint64() >> 11) * 0x1p-53;
      wp.Payload = Value::OfFloat64((Max - Min) * r + Min);
      return Error();
    }
    if (BitSize == 32) {
      float r = static_cast<float>(RandomUint64() >> 40) * 0x1p-24f;
      auto min = static_cast<float>(Min);
      auto max = static_cast<float>(Max);
      wp.Payload = Value::OfFloat32((max - min) * r + min);
      return Error();
    }
    return Fail(wp, Error::New("float.random bitSize error: must be 32 or 64"));
  }
  int64_t BitSize;
  double Min, Max;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Random Float",
      .ParamsSchema = config::ParamsSchema(
          {config::Param("bitSize").Integer().Title("Bit Size").Enum({Value::OfFloat64(32), Value::OfFloat64(64)}).Default(32),
           config::Param("min").Number().Title("Minimum").Required(),
           config::Param("max").Number().Title("Maximum").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto bits = config::OptionalInt(kType, cfg.Params, "bitSize", 32);
        if (!bits) return bits.error();
        if (*bits != 32 && *bits != 64) return Error::New("float.random bitSize error: must be 32 or 64");
        auto min = config::RequireFloat64(kType, cfg.Params, "min");
        if (!min) return min.error();
        auto max = config::RequireFloat64(kType, cfg.Params, "max");
        if (!max) return max.error();
        if (*min > *max) return Error::New("float.random max must be greater than min");
        return std::shared_ptr<Processor>(std::make_shared<FloatRandom>(cfg, *bits, *min, *max));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
