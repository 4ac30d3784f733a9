// router.input: feeds the payload back into the router under another source.
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {

namespace {

constexpr const char* kType = "router.input";
// A route that feeds itself would otherwise recurse until the stack ends.
constexpr int64_t kMaxInputDepth = 32;
const char kDepthKey = 0;

class RouterInput : public ProcessorBase {
 public:
  RouterInput(config::ProcessorConfig cfg, std::string sourceId)
      : ProcessorBase(std::move(cfg)), SourceId(std::move(sourceId)) {}

  Error Process(const Context& ctx, WrappedPayload& wp) const override {
    if (!wp.Router) return Fail(wp, Error::New("router.input no router found"));
    auto depth = ctx.Value<int64_t>(&kDepthKey);
    int64_t next = (depth ? *depth : 0) + 1;
    if (next > kMaxInputDepth) {
      return Fail(wp, Error::New("router.input nesting deeper than " + std::to_string(kMaxInputDepth) +
                                 " inputs, a route feeds itself"));
    }
    Context inner = ctx.WithValue(&kDepthKey, std::make_shared<const int64_t>(next));
    auto result = wp.Router->HandleInput(inner, SourceId, wp.Payload);
    if (!result.errors.empty()) return Fail(wp, Error::New("router.input failed to send input"));
    return Error();
  }

  std::string SourceId;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Router Input",
      .ParamsSchema = config::ParamsSchema({config::Param("source")
                                                .String()
                                                .Title("Source")
                                                .Description("source to report as to the router")
                                                .Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto source = config::RequireString(kType, cfg.Params, "source");
        if (!source) return source.error();
        return std::shared_ptr<Processor>(std::make_shared<RouterInput>(cfg, *source));
      }});
  return true;
}();

}  // namespace

}  // namespace velmora::processor
