#include "internal/module/module.hpp"

#include "internal/common/registry.hpp"

namespace velmora::module {

namespace {
Registry<ModuleRegistration>& registry() {
  static Registry<ModuleRegistration> r("module", "missing ModuleInfo.New");
  return r;
}
}  // namespace

void RegisterModule(ModuleRegistration registration) { registry().Register(std::move(registration)); }
std::optional<ModuleRegistration> FindModule(const std::string& type) { return registry().Find(type); }
std::vector<ModuleRegistration> ListModules() { return registry().List(); }

}  // namespace velmora::module
