// kv.get: the value of a fixed key of a key-value module becomes the payload.
#include "internal/config/params.hpp"
#include "internal/processor/store/module-ref.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "kv.get";

class KVGet : public ProcessorBase {
 public:
  KVGet(config::ProcessorConfig cfg, std::string moduleId, std::string key)
      : ProcessorBase(std::move(cfg)), Key(std::move(key)), module_(kType, std::move(moduleId), "KeyValueModule") {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto kv = module_.Resolve(wp);
    if (!kv) return Fail(wp, kv.error());
    auto v = (*kv)->Get(Key);
    if (!v) return Fail(wp, Error::Wrap("kv.get error getting key: %w", v.error()));
    wp.Payload = std::move(v).value();
    return Error();
  }
  std::string Key;

 private:
  ModuleRef<KeyValueModule> module_;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Get Key",
      .ParamsSchema = config::ParamsSchema({config::Param("module").String().Title("Module ID").Required(),
                                            config::Param("key").String().Title("Key").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto module = config::RequireString(kType, cfg.Params, "module");
        if (!module) return module.error();
        auto key = config::RequireString(kType, cfg.Params, "key");
        if (!key) return key.error();
        return std::shared_ptr<Processor>(std::make_shared<KVGet>(cfg, *module, *key));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
