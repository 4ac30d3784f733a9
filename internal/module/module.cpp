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

log::Logger CreateLogger(const std::string& id, const std::string& type, const config::Params&) {
  return log::Default().With({{"component", "module"}, {"id", id}, {"type", type}});
}

ModuleBase::ModuleBase(config::ModuleConfig cfg)
    : config_(std::move(cfg)), logger_(CreateLogger(config_.Id, config_.Type, config_.Params)) {}

Context ModuleBase::BeginStart(const Context& parent, RouteIO* router) {
  logger_.Debug("running");
  router_.store(router, std::memory_order_release);
  std::lock_guard lock(mu_);
  auto [ctx, cancel] = parent.WithCancel();
  if (stopped_) cancel();
  ctx_ = ctx;
  cancel_ = cancel;
  return ctx;
}

void ModuleBase::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (cancel_) cancel_();
}

}  // namespace velmora::module
