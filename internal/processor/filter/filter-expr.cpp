// filter.expr: passes the envelope when an expression over it is true.
#include "internal/config/params.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/processor.hpp"
#include "lib/expr/expr.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "filter.expr";

class FilterExpr : public ProcessorBase {
 public:
  FilterExpr(config::ProcessorConfig cfg, expr::Program program)
      : ProcessorBase(std::move(cfg)), Program(std::move(program)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    const EnvelopeRecord envelope(wp);
    auto r = Program.Run(expr::RecordEnvironment(envelope));
    if (!r) return Fail(wp, r.error());
    if (!r->Is(Kind::Bool)) return Fail(wp, Error::New("filter.expr expression did not return a boolean"));
    if (!r->AsBool()) wp.End = true;
    return Error();
  }
  expr::Program Program;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Filter by " + std::string(expr::kLanguageName) + " expression",
      .ParamsSchema = config::ParamsSchema({config::Param("expression").String().Title("Expression").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto text = config::RequireString(kType, cfg.Params, "expression");
        if (!text) return text.error();
        auto program = expr::Program::Compile(*text);
        if (!program) return program.error();
        return std::shared_ptr<Processor>(std::make_shared<FilterExpr>(cfg, std::move(program).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
