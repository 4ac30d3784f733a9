/*
 * Evaluates a compiled expression over the envelope and hands the value to a step supplied by the
 * registering type. RegisterExpression builds the parameter table and a factory; the factory
 * compiles the expression once per configured processor. Process then runs that program and calls
 * the step only when evaluation succeeded.
 */
#include "internal/processor/expression.hpp"

#include "internal/processor/envelope.hpp"
#include "lib/expr/expr.hpp"

namespace velmora::processor {

namespace {

struct Params {
  expr::Program Program;
};

class ExpressionProcessor : public ProcessorBase {
 public:
  ExpressionProcessor(config::ProcessorConfig cfg, Params p, ExpressionResult apply)
      : ProcessorBase(std::move(cfg)), P(std::move(p)), apply_(std::move(apply)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    // The record refers to wp, so it is confined to this lambda and gone before apply_ may change
    // wp.
    Result<Value> r = [&] {
      const EnvelopeRecord envelope(wp);
      return P.Program.Run(expr::RecordEnvironment(envelope));
    }();
    if (!r) return Fail(wp, r.error());
    return apply_(std::move(r).value(), wp);
  }

  const Params P;

 private:
  ExpressionResult apply_;
};

}  // namespace

void RegisterExpression(std::string type, std::string title, ExpressionResult apply) {
  // The type name is known only at run time, so the table lives on the heap; the factory's copy of
  // the pointer keeps it alive after this function returns.
  auto table = std::make_shared<const config::ParamTable<Params>>(
      type, config::String("expression", &Params::Program, expr::Program::Compile).Title("Expression").Required());
  RegisterProcessor(ProcessorRegistration{
      .Type = type,
      .Title = std::move(title),
      .ParamsSchema = table->Schema(),
      .New = [table, apply](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = table->Read(cfg.Params);
        if (!p) return p.error();
        return std::shared_ptr<Processor>(std::make_shared<ExpressionProcessor>(cfg, std::move(p).value(), apply));
      }});
}

}  // namespace velmora::processor
