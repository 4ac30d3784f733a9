// router.output: hands the payload to a module's output and passes it on.
#include "internal/processor/processor.hpp"

namespace velmora::processor {

namespace {

constexpr const char* kType = "router.output";

struct Params {
  std::string ModuleId;
};

const config::ParamTable<Params> kParams(kType, config::String("module", &Params::ModuleId)
                                            .Title("Module ID")
                                            .Description("ID of module to send output to")
                                            .Required());

class RouterOutput : public ProcessorBase {
 public:
  RouterOutput(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}

  Error Process(const Context& ctx, WrappedPayload& wp) const override {
    // Without a router on the envelope there is nothing to hand the payload to, so the step fails
    // before HandleOutput is reached.
    if (!wp.Router) return Fail(wp, Error::New("router.output no router found"));
    // The condition holds when err carries an error, whose text then follows the prefix in place
    // of %w.
    if (Error err = wp.Router->HandleOutput(ctx, P.ModuleId, wp.Payload)) {
      return Fail(wp, Error::Wrap("router.output failed to send output: %w", err));
    }
    // The payload is not reassigned here, so a successful output leaves it in the envelope for the
    // next step.
    return Error();
  }

  const Params P;
};

const bool registered = RegisterProcessor<RouterOutput>("Router Output", kParams);

}  // namespace

}  // namespace velmora::processor
