// struct.method.get: replaces a record payload by what one of its methods
// gives.
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "struct.method.get";

struct Params {
  std::string Name;
};

const config::ParamTable<Params> kParams(kType, config::String("name", &Params::Name).Title("Method Name").Required());

// The method's declared number of results, not what the call returned, decides what becomes of the
// payload.
class StructMethodGet : public ProcessorBase {
 public:
  StructMethodGet(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::Record)) {
      return Fail(wp, Error::New("struct.method.get processor only accepts a struct payload"));
    }
    const Record& r = wp.Payload.AsRecord();
    const MethodDesc* m = r.Type().Method(P.Name);
    if (!m) return Fail(wp, Error::New("struct.method.get method '" + P.Name + "' does not exist"));
    // The call below passes an empty argument list, so methods that take arguments are refused
    // here.
    if (m->numArgs > 0) {
      return Fail(wp, Error::New("struct.method.get method '" + P.Name + "' needs " + std::to_string(m->numArgs) +
                                 " arguments"));
    }
    Result<Value> out = m->call(r, {});
    // With no result there is nothing to hand on: the payload becomes nil and End is set. A failed
    // call returns earlier and sets neither.
    if (m->results == 0) {
      if (!out) return Fail(wp, Error::Wrap("struct.method.get method '" + P.Name + "' failed: %w", out.error()));
      wp.Payload = Value();
      wp.End = true;
      return Error();
    }
    // The single result replaces the payload, and here a failed call does fail the step.
    if (m->results == 1) {
      if (!out) return Fail(wp, Error::Wrap("struct.method.get method '" + P.Name + "' failed: %w", out.error()));
      wp.Payload = std::move(out).value();
      return Error();
    }
    // A value and an error: both travel on; the error does not fail the step.
    wp.Payload = Value::OfList(
        List{out ? out.value() : Value(), out ? Value() : ErrorAsValue(out.error())});
    return Error();
  }
  const Params P;
};

const bool registered = RegisterProcessor<StructMethodGet>("Get Struct Method", kParams);

}  // namespace
}  // namespace velmora::processor
