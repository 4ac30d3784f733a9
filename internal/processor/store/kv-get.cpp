// kv.get: the value of a fixed key of a key-value module becomes the payload.
#include "internal/processor/store/module-ref.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "kv.get";

struct Params {
  std::string ModuleId, Key;
};

// The key is a plain string, not a template, so it is the same for each payload.
const config::ParamTable<Params> kParams(kType, config::String("module", &Params::ModuleId).Title("Module ID").Required(),
                                 config::String("key", &Params::Key).Title("Key").Required());

class KVGet : public ProcessorBase {
 public:
  // P is declared before module_ and so is filled first; module_ has to read P.ModuleId, because p
  // has been moved from by then.
  KVGet(config::ProcessorConfig cfg, Params p)
      : ProcessorBase(std::move(cfg)), P(std::move(p)), module_(kType, P.ModuleId, "KeyValueModule") {}
  // The module is looked up here since the envelope brings the modules. What Get gives becomes the
  // payload without conversion; on an error the old payload is not replaced.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto kv = module_.Resolve(wp);
    if (!kv) return Fail(wp, kv.error());
    auto v = (*kv)->Get(P.Key);
    if (!v) return Fail(wp, Error::Wrap("kv.get error getting key: %w", v.error()));
    wp.Payload = std::move(v).value();
    return Error();
  }
  const Params P;

 private:
  ModuleRef<KeyValueModule> module_;
};

const bool registered = RegisterProcessor<KVGet>("Get Key", kParams);

}  // namespace
}  // namespace velmora::processor
