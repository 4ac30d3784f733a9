// filter.regex: passes texts in which the pattern matches anywhere.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"
#include "lib/expr/expr.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "filter.regex";

class FilterRegex : public ProcessorBase {
 public:
  FilterRegex(config::ProcessorConfig cfg, expr::Regex pattern)
      : ProcessorBase(std::move(cfg)), Pattern(std::move(pattern)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("filter.regex processor only accepts a string"));
    if (!Pattern.Search(wp.Payload.AsString())) wp.End = true;
    return Error();
  }
  expr::Regex Pattern;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Filter by Regex",
      .ParamsSchema = config::ParamsSchema({config::Param("pattern").String().Title("Pattern").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto pattern = config::RequireString(kType, cfg.Params, "pattern");
        if (!pattern) return pattern.error();
        auto re = expr::Regex::Compile(*pattern);
        if (!re) return re.error();
        return std::shared_ptr<Processor>(std::make_shared<FilterRegex>(cfg, std::move(re).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
