// struct.method.get: replaces a record payload by what one of its methods
// gives.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "struct.method.get";

class StructMethodGet : public ProcessorBase {
 public:
  StructMethodGet(config::ProcessorConfig cfg, std::string name)
      : ProcessorBase(std::move(cfg)), Name(std::move(name)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::Record)) {
      return Fail(wp, Error::New("struct.method.get processor only accepts a struct payload"));
    }
    const Record& r = wp.Payload.AsRecord();
    const MethodDesc* m = r.Type().Method(Name);
    if (!m) return Fail(wp, Error::New("struct.method.get method '" + Name + "' does not exist"));
    if (m->numArgs > 0) {
      return Fail(wp, Error::New("struct.method.get method '" + Name + "' needs " + std::to_string(m->numArgs) +
                                 " arguments"));
    }
    Result<Value> out = m->call(r, {});
    if (m->results == 0) {
      if (!out) return Fail(wp, Error::Wrap("struct.method.get method '" + Name + "' failed: %w", out.error()));
      wp.Payload = Value();
      wp.End = true;
      return Error();
    }
    if (m->results == 1) {
      if (!out) return Fail(wp, Error::Wrap("struct.method.get method '" + Name + "' failed: %w", out.error()));
      wp.Payload = std::move(out).value();
      return Error();
    }
    // A value and an error: both travel on; the error does not fail the step.
    wp.Payload = Value::OfList(
        List{out ? out.value() : Value(), out ? Value() : ErrorAsValue(out.error())});
    return Error();
  }
  std::string Name;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Get Struct Method",
      .ParamsSchema = config::ParamsSchema({config::Param("name").String().Title("Method Name").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto name = config::RequireString(kType, cfg.Params, "name");
        if (!name) return name.error();
        return std::shared_ptr<Processor>(std::make_shared<StructMethodGet>(cfg, *name));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
