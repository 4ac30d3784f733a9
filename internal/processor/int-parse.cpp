// int.parse: a text to an int64.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "int.parse";

class IntParse : public ProcessorBase {
 public:
  IntParse(config::ProcessorConfig cfg, int64_t base, int64_t bits)
      : ProcessorBase(std::move(cfg)), Base(base), BitSize(bits) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // A payload that is already a number is refused too, not passed through.
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("int.parse processor only accepts a string"));
    auto v = strconv::ParseInt(wp.Payload.AsString(), static_cast<int>(Base), static_cast<int>(BitSize));
    // On a failed parse the text has not been replaced.
    if (!v) return Fail(wp, v.error());
    // The bit size goes to the parser only, and the payload is an int64 whatever its value: with
    // base 10 and bitSize 8, the text 100 becomes the int64 100.
    wp.Payload = Value::OfInt64(*v);
    return Error();
  }
  int64_t Base, BitSize;
};

const bool registered = [] {
  // The enum choices are given as doubles, which hold these small integers exactly.
  auto n = [](double d) { return Value::OfFloat64(d); };
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Parse Int",
      .ParamsSchema = config::ParamsSchema(
          {config::Param("base").Integer().Title("Base").Enum({n(0), n(2), n(8), n(10), n(16)}).Default(10),
           config::Param("bitSize").Integer().Title("Bit Size").Enum({n(0), n(8), n(16), n(32), n(64)}).Default(64)}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        // The default is written both here and in the schema above; change the two together, or
        // the schema will advertise a base that is not used.
        auto base = config::OptionalInt(kType, cfg.Params, "base", 10);
        if (!base) return base.error();
        // The same pairing holds for 64, the default bit size.
        auto bits = config::OptionalInt(kType, cfg.Params, "bitSize", 64);
        if (!bits) return bits.error();
        return std::shared_ptr<Processor>(std::make_shared<IntParse>(cfg, *base, *bits));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
