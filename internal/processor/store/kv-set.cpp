// kv.set: stores a text made from an HTML-escaping template under a fixed
// key of a key-value module.
#include "internal/processor/processor.hpp"
#include "internal/processor/store/module-ref.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "kv.set";

// Within this struct, Value names the template member and hides the type of that name; Process,
// outside it, can still use the type.
struct Params {
  std::string ModuleId, Key;
  tmpl::Template Value;
};

// The conversion parses the text while the table is read, so KVSet receives a finished template.
// It is parsed under the name "template", not under its key "value", and parse errors carry that
// name.
const config::ParamTable<Params> kParams(
    kType, config::String("module", &Params::ModuleId).Title("Module ID").Required(),
    config::String("key", &Params::Key).Title("Key").Required(),
    config::String("value", &Params::Value, ParseTemplate("template", tmpl::Mode::Html)).Title("Value").Required());

class KVSet : public ProcessorBase {
 public:
  KVSet(config::ProcessorConfig cfg, Params p)
      : ProcessorBase(std::move(cfg)), P(std::move(p)), module_(kType, P.ModuleId, "KeyValueModule") {}
  // The payload is read by the template but not assigned, so the next step gets it as it came.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto kv = module_.Resolve(wp);
    if (!kv) return Fail(wp, kv.error());
    auto text = Render(P.Value, wp);
    if (!text) return Fail(wp, text.error());
    // An Error tests true when it holds a failure. The stored value is a string whatever the
    // payload was: 5 through "{{.Payload}}" is stored as "5".
    if (Error err = (*kv)->Set(P.Key, Value::OfString(std::move(text).value()))) {
      return Fail(wp, Error::Wrap("kv.set error setting key: %w", err));
    }
    return Error();
  }
  const Params P;

 private:
  ModuleRef<KeyValueModule> module_;
};

const bool registered = RegisterProcessor<KVSet>("Set Key", kParams);

}  // namespace
}  // namespace velmora::processor
