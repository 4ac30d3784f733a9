/*
 * Keeps three kinds of shared state: the process-wide table of module types, the start and stop
 * state in ModuleBase, and the depot that holds resources between module generations. In
 * ModuleBase, mu_ orders BeginStart against Stop, whichever comes first, and setUpCv_ wakes
 * WaitSetUp once setup is over.
 */
#include "internal/module/module.hpp"

#include <map>

#include "internal/common/registry.hpp"

namespace velmora::module {

namespace {
// A function-local static is built on first use, so RegisterModule works from static initializers
// in other files, whatever their order.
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

// logger_ is declared after config_, so it reads the filled config_, not the moved-from cfg.
ModuleBase::ModuleBase(config::ModuleConfig cfg)
    : config_(std::move(cfg)), logger_(CreateLogger(config_.Id, config_.Type, config_.Params)) {}

Context ModuleBase::BeginStart(const Context& parent, RouteIO* router, SetUp setUp) {
  logger_.Debug("running");
  router_.store(router, std::memory_order_release);
  Context ctx;
  {
    std::lock_guard lock(mu_);
    auto [c, cancel] = parent.WithCancel();
    // A Stop that came earlier found cancel_ empty and only set stopped_; cancelling now ends the
    // new context at once.
    if (stopped_) cancel();
    ctx_ = c;
    cancel_ = cancel;
    ctx = c;
  }
  if (setUp == SetUp::AtBegin) SetUpDone();
  return ctx;
}

void ModuleBase::SetUpDone() {
  {
    std::lock_guard lock(mu_);
    setUp_ = true;
  }
  setUpCv_.notify_all();
}

bool ModuleBase::WaitSetUp(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return setUpCv_.wait_until(lock, deadline, [&] { return setUp_; });
}

void ModuleBase::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (cancel_) cancel_();
}

namespace handover {
namespace {

struct Depot {
  std::mutex mu;
  int updates = 0;
  // Several servers may share an address (reuseAddress): one entry each.
  std::multimap<std::string, std::shared_ptr<const void>> parked;
};

Depot& depot() {
  static Depot* d = new Depot;  // modules may park during exit
  return *d;
}

}  // namespace

void BeginUpdate() {
  std::lock_guard lock(depot().mu);
  ++depot().updates;
}

void EndUpdate() {
  std::multimap<std::string, std::shared_ptr<const void>> unclaimed;
  {
    std::lock_guard lock(depot().mu);
    // Updates may overlap: after two BeginUpdate calls the first EndUpdate leaves 1 and returns,
    // and the second empties the depot. An unmatched call reaches -1 and is set back to 0.
    if (--depot().updates > 0) return;
    depot().updates = 0;
    unclaimed.swap(depot().parked);
  }
  // Released outside the lock: closing may take a moment.
}

bool Park(const std::string& key, std::shared_ptr<const void> resource) {
  std::lock_guard lock(depot().mu);
  if (depot().updates == 0) return false;
  depot().parked.emplace(key, std::move(resource));
  return true;
}

std::shared_ptr<const void> Take(const std::string& key) {
  std::lock_guard lock(depot().mu);
  // Hands out one entry per call: two resources parked under one key go to two calls, and a third
  // gets null.
  auto it = depot().parked.find(key);
  if (it == depot().parked.end()) return nullptr;
  auto r = std::move(it->second);
  depot().parked.erase(it);
  return r;
}

}  // namespace handover

}  // namespace velmora::module
