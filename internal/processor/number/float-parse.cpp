// float.parse: a text to a float64 (rounded to single precision at 32 bits).
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "float.parse";

class FloatParse : public ProcessorBase {
 public:
  FloatParse(config::ProcessorConfig cfg, int64_t bits) : ProcessorBase(std::move(cfg)), BitSize(bits) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("float.parse processor only accepts a string"));
    auto v = strconv::ParseFloat(wp.Payload.AsString(), BitSize == 32 ? 32 : 64);
    if (!v) return Fail(wp, v.error());
    wp.Payload = Value::OfFloat64(*v);
    return Error();
  }
  int64_t BitSize;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Parse Float",
      .ParamsSchema = config::ParamsSchema({config::Param("bitSize")
                                                .Integer()
                                                .Title("Bit Size")
                                                .Enum({Value::OfFloat64(32), Value::OfFloat64(64)})
                                                .Default(64)}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto bits = config::OptionalInt(kType, cfg.Params, "bitSize", 64);
        if (!bits) return bits.error();
        return std::shared_ptr<Processor>(std::make_shared<FloatParse>(cfg, *bits));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
