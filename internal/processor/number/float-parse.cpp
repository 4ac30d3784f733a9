// float.parse: a text to a float64 (rounded to single precision at 32 bits).
#include "internal/processor/processor.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "float.parse";

struct Params {
  int64_t BitSize = 64;
};

const config::ParamTable<Params> kParams(
    kType, config::Int("bitSize", &Params::BitSize).Title("Bit Size").EnumNumbers({32, 64}).Default(64));

class FloatParse : public ProcessorBase {
 public:
  FloatParse(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(p) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // Numbers are refused too; nothing is converted to text first.
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("float.parse processor only accepts a string"));
    // Any size other than 32 is treated as 64.
    auto v = strconv::ParseFloat(wp.Payload.AsString(), P.BitSize == 32 ? 32 : 64);
    if (!v) return Fail(wp, v.error());
    // The result is a float64 at either size. At 32 bits the text 0.1 becomes the nearest
    // single-precision value, about 0.10000000149, and is then widened.
    wp.Payload = Value::OfFloat64(*v);
    return Error();
  }
  const Params P;
};

// The table is declared above so that it is constructed before this initializer uses it.
const bool registered = RegisterProcessor<FloatParse>("Parse Float", kParams);

}  // namespace
}  // namespace velmora::processor
