/*
 * Keeps the process-wide registry of processor types and adapts plain functions to the Processor
 * interface. RegisterFunction wraps its function in a factory and then takes the same path as any
 * other type, through RegisterProcessor. Lookup and listing read that same registry.
 */
#include "internal/processor/processor.hpp"

#include "internal/common/registry.hpp"

namespace velmora::processor {

namespace {
// The static is created at the first call, so static initialisers in other source files can
// register whatever order they run in.
Registry<ProcessorRegistration>& registry() {
  static Registry<ProcessorRegistration> r("processor", "missing ProcessorRegistration.New");
  return r;
}
}  // namespace

void RegisterProcessor(ProcessorRegistration registration) { registry().Register(std::move(registration)); }
std::optional<ProcessorRegistration> FindProcessor(const std::string& type) { return registry().Find(type); }
std::vector<ProcessorRegistration> ListProcessors() { return registry().List(); }

namespace {
class FunctionProcessor : public ProcessorBase {
 public:
  FunctionProcessor(config::ProcessorConfig cfg, std::function<Error(const Context&, WrappedPayload&)> fn)
      : ProcessorBase(std::move(cfg)), fn_(std::move(fn)) {}
  Error Process(const Context& ctx, WrappedPayload& wp) const override { return fn_(ctx, wp); }

 private:
  std::function<Error(const Context&, WrappedPayload&)> fn_;
};
}  // namespace

void RegisterFunction(std::string type, std::string title,
                      std::function<Error(const Context&, WrappedPayload&)> process) {
  RegisterProcessor(ProcessorRegistration{
      .Type = std::move(type),
      .Title = std::move(title),
      .New = [process](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        // Each instance gets its own copy of the function, and of whatever it captured by value.
        return std::shared_ptr<Processor>(std::make_shared<FunctionProcessor>(cfg, process));
      }});
}

}  // namespace velmora::processor
