// string.create: a text made from a template over the envelope.
#include "internal/config/params.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "string.create";

class StringCreate : public ProcessorBase {
 public:
  StringCreate(config::ProcessorConfig cfg, tmpl::Template t) : ProcessorBase(std::move(cfg)), Template(std::move(t)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto text = Render(Template, wp);
    if (!text) return Fail(wp, text.error());
    wp.Payload = Value::OfString(std::move(text).value());
    return Error();
  }
  tmpl::Template Template;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create String",
      .ParamsSchema = config::ParamsSchema({config::Param("template").String().Title("Template").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto text = config::RequireString(kType, cfg.Params, "template");
        if (!text) return text.error();
        auto t = tmpl::Template::Parse("template", *text);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<StringCreate>(cfg, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
