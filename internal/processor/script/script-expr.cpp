// script.expr: the value of an expression over the envelope becomes the
// payload, whatever its kind (nil included).
#include "internal/config/params.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/processor.hpp"
#include "lib/expr/expr.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "script.expr";

class ScriptExpr : public ProcessorBase {
 public:
  ScriptExpr(config::ProcessorConfig cfg, expr::Program program)
      : ProcessorBase(std::move(cfg)), Program(std::move(program)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    Result<Value> r = [&] {
      const EnvelopeRecord envelope(wp);
      return Program.Run(expr::RecordEnvironment(envelope));
    }();
    if (!r) return Fail(wp, r.error());
    wp.Payload = std::move(r).value();
    return Error();
  }
  expr::Program Program;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Evaluate " + std::string(expr::kLanguageName) + " Expression",
      .ParamsSchema = config::ParamsSchema({config::Param("expression").String().Title("Expression").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto text = config::RequireString(kType, cfg.Params, "expression");
        if (!text) return text.error();
        auto program = expr::Program::Compile(*text);
        if (!program) return program.error();
        return std::shared_ptr<Processor>(std::make_shared<ScriptExpr>(cfg, std::move(program).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
