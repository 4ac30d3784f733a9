#include "internal/processor/processor.hpp"

#include "internal/common/registry.hpp"

namespace velmora::processor {

namespace {
Registry<ProcessorRegistration>& registry() {
  static Registry<ProcessorRegistration> r("processor", "missing ProcessorRegistration.New");
  return r;
}
}  // namespace

void RegisterProcessor(ProcessorRegistration registration) { registry().Register(std::move(registration)); }
std::optional<ProcessorRegistration> FindProcessor(const std::string& type) { return registry().Find(type); }
std::vector<ProcessorRegistration> ListProcessors() { return registry().List(); }

}  // namespace velmora::processor
