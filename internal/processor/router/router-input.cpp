// router.input: feeds the payload back into the router under another source.
#include "internal/processor/processor.hpp"

namespace velmora::processor {

namespace {

constexpr const char* kType = "router.input";
// A route that feeds itself would otherwise recurse until the stack ends.
constexpr int64_t kMaxInputDepth = 32;
// Only the address of this object matters: it is the context key, and no other object shares it.
const char kDepthKey = 0;

struct Params {
  std::string SourceId;
};

const config::ParamTable<Params> kParams(kType, config::String("source", &Params::SourceId)
                                            .Title("Source")
                                            .Description("source to report as to the router")
                                            .Required());

class RouterInput : public ProcessorBase {
 public:
  RouterInput(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}

  Error Process(const Context& ctx, WrappedPayload& wp) const override {
    if (!wp.Router) return Fail(wp, Error::New("router.input no router found"));
    auto depth = ctx.Value<int64_t>(&kDepthKey);
    // A context without a depth counts as 0, so the outermost input is 1. Depths 1 to 32 run and
    // the 33rd fails.
    int64_t next = (depth ? *depth : 0) + 1;
    if (next > kMaxInputDepth) {
      return Fail(wp, Error::New("router.input nesting deeper than " + std::to_string(kMaxInputDepth) +
                                 " inputs, a route feeds itself"));
    }
    // The new depth goes into a derived context while ctx stays as it was. This counts nesting,
    // not calls: two router.input steps run one after the other with the same ctx both get the
    // same depth.
    Context inner = ctx.WithValue(&kDepthKey, std::make_shared<const int64_t>(next));
    auto result = wp.Router->HandleInput(inner, P.SourceId, wp.Payload);
    // One error or more from the nested run fails this step too; their texts are not carried over.
    if (!result.errors.empty()) return Fail(wp, Error::New("router.input failed to send input"));
    return Error();
  }

  const Params P;
};

const bool registered = RegisterProcessor<RouterInput>("Router Input", kParams);

}  // namespace

}  // namespace velmora::processor
