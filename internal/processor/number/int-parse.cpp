// int.parse: a text to an int64.
#include "internal/config/param-table.hpp"
#include "internal/processor/processor.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "int.parse";

struct Params {
  int64_t Base = 10;
  int64_t BitSize = 64;
};

// Both keys have defaults: without settings, a text is read as a decimal number of 64 bits.
const config::ParamTable<Params> kParams(kType,
                                 config::Int("base", &Params::Base).Title("Base").EnumNumbers({0, 2, 8, 10, 16}).Default(10),
                                 config::Int("bitSize", &Params::BitSize).Title("Bit Size").EnumNumbers({0, 8, 16, 32, 64}).Default(64));

class IntParse : public ProcessorBase {
 public:
  IntParse(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(p) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // A payload that is already an integer is refused as well, so this step cannot be applied
    // twice in a row.
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("int.parse processor only accepts a string"));
    // The choices listed in the table all fit an int, so the casts lose nothing for them.
    auto v = strconv::ParseInt(wp.Payload.AsString(), static_cast<int>(P.Base), static_cast<int>(P.BitSize));
    if (!v) return Fail(wp, v.error());
    // The payload becomes an int64 whatever bitSize says; the setting goes to the parser and does
    // not select a narrower kind.
    wp.Payload = Value::OfInt64(*v);
    return Error();
  }
  const Params P;
};

const bool registered = RegisterProcessor<IntParse>("Parse Int", kParams);

}  // namespace
}  // namespace velmora::processor
