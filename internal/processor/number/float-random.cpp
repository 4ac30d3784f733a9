// float.random: a uniform float from min to max at 32 or 64 bits.
#include "internal/processor/processor.hpp"
#include "internal/processor/number/random.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "float.random";

struct Params {
  int64_t BitSize = 32;
  double Min = 0, Max = 0;
};

const config::ParamTable<Params> kParams(kType,
                                 config::Int("bitSize", &Params::BitSize)
                                     .Title("Bit Size")
                                     .EnumNumbers({32, 64})
                                     .Default(32)
                                     .Check([](const int64_t& bits) {
                                       return bits == 32 || bits == 64
                                                  ? Error()
                                                  : Error::New("float.random bitSize error: must be 32 or 64");
                                     }),
                                 config::Number("min", &Params::Min).Title("Minimum").Required(),
                                 config::Number("max", &Params::Max).Title("Maximum").Required(),
                                 config::Rule<Params>([](Params& p) {
                                   // Equal bounds pass, and the processor then returns that one
                                   // value each time.
                                   return p.Min > p.Max ? Error::New("float.random max must be greater than min")
                                                        : Error();
                                 }));

class FloatRandom : public ProcessorBase {
 public:
  FloatRandom(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(p) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (P.BitSize == 64) {
      // The shift leaves 53 bits, as many as a double holds exactly, and the scale turns them into
      // a fraction from 0 up to but not including 1. With bounds 10 and 20, a fraction of 0.5
      // gives 15.
      double r = static_cast<double>(RandomUint64() >> 11) * 0x1p-53;
      wp.Payload = Value::OfFloat64((P.Max - P.Min) * r + P.Min);
      return Error();
    }
    // The same method with 24 bits, the precision of a float; more bits could round the fraction
    // up to 1.
    float r = static_cast<float>(RandomUint64() >> 40) * 0x1p-24f;
    // The bounds are narrowed first so that the arithmetic stays in single precision. Rounding in
    // the final sum can still reach max: for 1 to 2, the largest fraction gives 2.
    auto min = static_cast<float>(P.Min);
    auto max = static_cast<float>(P.Max);
    // Yields a float32 value, unlike the 64-bit branch, so the setting changes the payload's kind
    // as well as its precision.
    wp.Payload = Value::OfFloat32((max - min) * r + min);
    return Error();
  }
  const Params P;  // BitSize is 32 or 64
};

const bool registered = RegisterProcessor<FloatRandom>("Random Float", kParams);

}  // namespace
}  // namespace velmora::processor
