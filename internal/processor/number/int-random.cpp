// int.random: a uniform integer from min to max, both included.
#include "internal/processor/processor.hpp"
#include "internal/processor/number/random.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "int.random";

struct Params {
  int64_t Min = 0, Max = 0;
};

const config::ParamTable<Params> kParams(kType, config::Int("min", &Params::Min).Title("Minimum").Required(),
                                 config::Int("max", &Params::Max).Title("Maximum").Required(),
                                 config::Rule<Params>([](Params& p) {
                                   // Equal bounds are accepted, leaving a single possible result.
                                   if (p.Max < p.Min) return Error::New("int.random max must be greater than min");
                                   // The count of results must fit a signed 64-bit integer.
                                   if (static_cast<uint64_t>(p.Max) - static_cast<uint64_t>(p.Min) >
                                       static_cast<uint64_t>(INT64_MAX)) {
                                     // The unsigned difference is exact even where a signed one
                                     // would overflow. From 0 to INT64_MAX passes, while from -1
                                     // to INT64_MAX differs by 2^63 and is refused.
                                     return Error::New("int.random range from min to max is too large");
                                   }
                                   return Error();
                                 }));

class IntRandom : public ProcessorBase {
 public:
  IntRandom(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(p) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // The distance between the bounds, not the count of results: -5 to 5 gives 10 for eleven
    // results, so RandomUpTo has to include its argument.
    uint64_t span = static_cast<uint64_t>(P.Max) - static_cast<uint64_t>(P.Min);
    // The sum is formed unsigned, where wrapping is well defined: -5 plus an offset of 7 wraps
    // round to 2. The cast then restores the sign for results below zero.
    wp.Payload = Value::OfInt(static_cast<int64_t>(static_cast<uint64_t>(P.Min) + RandomUpTo(span)));
    return Error();
  }
  const Params P;
};

const bool registered = RegisterProcessor<IntRandom>("Random Int", kParams);

}  // namespace
}  // namespace velmora::processor
