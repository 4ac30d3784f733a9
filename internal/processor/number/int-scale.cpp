// int.scale: maps an int linearly from one range onto another.
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "int.scale";

struct Params {
  int64_t InMin = 0, InMax = 0, OutMin = 0, OutMax = 0;
};

// Each range is checked as soon as it is read.
const config::ParamTable<Params> kParams(
    kType, config::Int("inMin", &Params::InMin).Title("Input Minimum").Required(),
    config::Int("inMax", &Params::InMax).Title("Input Maximum").Required(), config::Rule<Params>([](Params& p) {
      // Equal bounds are refused too: InMax minus InMin is the divisor in Process and must not be
      // zero.
      return p.InMax > p.InMin ? Error() : Error::New("int.scale inMax must be greater than inMin");
    }),
    config::Int("outMin", &Params::OutMin).Title("Output Minimum").Required(),
    config::Int("outMax", &Params::OutMax).Title("Output Maximum").Required(), config::Rule<Params>([](Params& p) {
      return p.OutMax < p.OutMin ? Error::New("int.scale outMax must be greater than outMin") : Error();
    }));

class IntScale : public ProcessorBase {
 public:
  IntScale(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(p) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::Int)) return Fail(wp, Error::New("int.scale can only process an int"));
    // Two's-complement arithmetic that wraps, then division toward zero.
    auto v = static_cast<uint64_t>(wp.Payload.AsInt());
    // Multiplies before dividing so that the fraction is dropped only once, at the end: with
    // 0..127 onto 0..100, 64 gives 6400 / 127 = 50. Input outside the range is not clamped, so 254
    // gives 200.
    auto num = static_cast<int64_t>((v - static_cast<uint64_t>(P.InMin)) *
                                    (static_cast<uint64_t>(P.OutMax) - static_cast<uint64_t>(P.OutMin)));
    auto den = static_cast<int64_t>(static_cast<uint64_t>(P.InMax) - static_cast<uint64_t>(P.InMin));
    // The widest input range, INT64_MIN to INT64_MAX, wraps den to -1, and INT64_MIN / -1
    // overflows in C++, so that quotient is set by hand.
    int64_t q = (den == -1 && num == INT64_MIN) ? INT64_MIN : num / den;
    wp.Payload = Value::OfInt(static_cast<int64_t>(static_cast<uint64_t>(P.OutMin) + static_cast<uint64_t>(q)));
    return Error();
  }
  const Params P;
};

// Reads the type name and schema from kParams, which must stay defined above: such statics in one
// file are initialised in order.
const bool registered = RegisterProcessor<IntScale>("Scale Int", kParams);

}  // namespace
}  // namespace velmora::processor
