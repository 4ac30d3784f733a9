// router.output: hands the payload to a module's output and passes it on.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {

namespace {

constexpr const char* kType = "router.output";

class RouterOutput : public ProcessorBase {
 public:
  RouterOutput(config::ProcessorConfig cfg, std::string moduleId)
      : ProcessorBase(std::move(cfg)), ModuleId(std::move(moduleId)) {}

  Error Process(const Context& ctx, WrappedPayload& wp) const override {
    if (!wp.Router) return Fail(wp, Error::New("router.output no router found"));
    if (Error err = wp.Router->HandleOutput(ctx, ModuleId, wp.Payload)) {
      return Fail(wp, Error::Wrap("router.output failed to send output: %w", err));
    }
    return Error();
  }

  std::string ModuleId;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Router Output",
      .ParamsSchema = config::ParamsSchema(
          {config::Param("module").String().Title("Module ID").Description("ID of module to send output to").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto module = config::RequireString(kType, cfg.Params, "module");
        if (!module) return module.error();
        return std::shared_ptr<Processor>(std::make_shared<RouterOutput>(cfg, *module));
      }});
  return true;
}();

}  // namespace

}  // namespace velmora::processor
