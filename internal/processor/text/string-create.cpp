// string.create: a text made from a template over the envelope.
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "string.create";

struct Params {
  tmpl::Template Template;
};

// TemplateField makes the parameter required and parses it while the configuration is read, under
// the name "template".
const config::ParamTable<Params> kParams(kType, TemplateField("template", &Params::Template, "Template"));

class StringCreate : public ProcessorBase {
 public:
  StringCreate(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}
  // Render sees the old payload, since the assignment comes after it; a template can thus wrap the
  // payload it replaces. On failure the old payload is not replaced.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto text = Render(P.Template, wp);
    if (!text) return Fail(wp, text.error());
    wp.Payload = Value::OfString(std::move(text).value());
    return Error();
  }
  const Params P;
};

const bool registered = RegisterProcessor<StringCreate>("Create String", kParams);

}  // namespace
}  // namespace velmora::processor
