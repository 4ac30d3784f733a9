// filter.regex: passes texts in which the pattern matches anywhere.
#include "internal/processor/processor.hpp"
#include "lib/expr/expr.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "filter.regex";

struct Params {
  // Compiled while the parameters are read, so a bad pattern is reported when the processor is
  // made, not for each payload.
  expr::Regex Pattern;
};

const config::ParamTable<Params> kParams(
    kType, config::String("pattern", &Params::Pattern, expr::Regex::Compile).Title("Pattern").Required());

class FilterRegex : public ProcessorBase {
 public:
  FilterRegex(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // Another kind is an error rather than a mismatch; bytes are not converted to text first.
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("filter.regex processor only accepts a string"));
    // Without anchors a partial match is enough: b+ passes abbc, while ^b+$ ends it.
    if (!P.Pattern.Search(wp.Payload.AsString())) wp.End = true;
    return Error();
  }
  const Params P;
};

const bool registered = RegisterProcessor<FilterRegex>("Filter by Regex", kParams);

}  // namespace
}  // namespace velmora::processor
