// struct.field.get: replaces a record payload by one of its fields.
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "struct.field.get";

struct Params {
  std::string Name;
};

const config::ParamTable<Params> kParams(kType, config::String("name", &Params::Name).Title("Field Name").Required());

class StructFieldGet : public ProcessorBase {
 public:
  StructFieldGet(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // The kind is tested first, as AsRecord below relies on a record payload.
    if (!wp.Payload.Is(Kind::Record)) {
      return Fail(wp, Error::New("struct.field.get processor only accepts a struct payload"));
    }
    const Record& r = wp.Payload.AsRecord();
    // The name is looked up in the type's own field table: "PreWait" on a SIP answer record gives
    // its pause as an integer.
    const FieldDesc* f = r.Type().Field(P.Name);
    if (!f) return Fail(wp, Error::New("struct.field.get field '" + P.Name + "' does not exist"));
    if (!f->exported) return Fail(wp, Error::New("struct.field.get field '" + P.Name + "' is not exported"));
    // get runs before the assignment. r refers to the record held by the old payload, which may
    // have been its last owner, so r must not be used after this line.
    wp.Payload = f->get(r);
    return Error();
  }
  const Params P;
};

const bool registered = RegisterProcessor<StructFieldGet>("Get Struct Field", kParams);

}  // namespace
}  // namespace velmora::processor
