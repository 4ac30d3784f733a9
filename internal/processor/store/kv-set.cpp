// kv.set: stores a text made from an HTML-escaping template under a fixed
// key of a key-value module.
#include "internal/config/params.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/store/module-ref.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "kv.set";

class KVSet : public ProcessorBase {
 public:
  KVSet(config::ProcessorConfig cfg, std::string moduleId, std::string key, tmpl::Template value)
      : ProcessorBase(std::move(cfg)),
        Key(std::move(key)),
        Value_(std::move(value)),
        module_(kType, std::move(moduleId), "KeyValueModule") {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto kv = module_.Resolve(wp);
    if (!kv) return Fail(wp, kv.error());
    auto text = Render(Value_, wp);
    if (!text) return Fail(wp, text.error());
    if (Error err = (*kv)->Set(Key, Value::OfString(std::move(text).value()))) {
      return Fail(wp, Error::Wrap("kv.set error setting key: %w", err));
    }
    return Error();
  }
  std::string Key;
  tmpl::Template Value_;

 private:
  ModuleRef<KeyValueModule> module_;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Set Key",
      .ParamsSchema = config::ParamsSchema({config::Param("module").String().Title("Module ID").Required(),
                                            config::Param("key").String().Title("Key").Required(),
                                            config::Param("value").String().Title("Value").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto module = config::RequireString(kType, cfg.Params, "module");
        if (!module) return module.error();
        auto key = config::RequireString(kType, cfg.Params, "key");
        if (!key) return key.error();
        auto value = config::RequireString(kType, cfg.Params, "value");
        if (!value) return value.error();
        auto t = tmpl::Template::Parse("template", *value, tmpl::Mode::Html);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<KVSet>(cfg, *module, *key, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
