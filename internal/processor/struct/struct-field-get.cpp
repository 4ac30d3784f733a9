// struct.field.get: replaces a record payload by one of its fields.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "struct.field.get";

class StructFieldGet : public ProcessorBase {
 public:
  StructFieldGet(config::ProcessorConfig cfg, std::string name) : ProcessorBase(std::move(cfg)), Name(std::move(name)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::Record)) {
      return Fail(wp, Error::New("struct.field.get processor only accepts a struct payload"));
    }
    const Record& r = wp.Payload.AsRecord();
    const FieldDesc* f = r.Type().Field(Name);
    if (!f) return Fail(wp, Error::New("struct.field.get field '" + Name + "' does not exist"));
    if (!f->exported) return Fail(wp, Error::New("struct.field.get field '" + Name + "' is not exported"));
    wp.Payload = f->get(r);
    return Error();
  }
  std::string Name;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Get Struct Field",
      .ParamsSchema = config::ParamsSchema({config::Param("name").String().Title("Field Name").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto name = config::RequireString(kType, cfg.Params, "name");
        if (!name) return name.error();
        return std::shared_ptr<Processor>(std::make_shared<StructFieldGet>(cfg, *name));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
