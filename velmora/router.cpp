#include "velmora/router.hpp"

#include <thread>

#include "internal/module/module.hpp"

namespace velmora {

namespace {
std::mutex gApiFactoryMu;
// Built on first use: the factory is set from another file's static
// initialiser, which may run before this file's.
ApiServerFactory& ApiFactory() {
  static ApiServerFactory factory;
  return factory;
}
}  // namespace

void SetApiServerFactory(ApiServerFactory factory) {
  std::lock_guard lock(gApiFactoryMu);
  ApiFactory() = std::move(factory);
}

namespace {
// How long an update waits for the dispatches in flight, and then for the
// new modules' set-up.
constexpr std::chrono::milliseconds kUpdateWait{2000};
constexpr std::chrono::milliseconds kSetUpWait{2000};
// Held inputs look at their context this often.
constexpr std::chrono::milliseconds kHeldInputPoll{2};
}  // namespace

bool ConfigLock::TryLockShared() {
  int64_t c = state_.load(std::memory_order_relaxed);
  while (c >= 0) {
    if (state_.compare_exchange_weak(c, c + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  return false;
}

void ConfigLock::LockShared() {
  while (!TryLockShared()) {
    std::unique_lock lock(waitMu_);
    waitCv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return state_.load() >= 0; });
  }
}

bool ConfigLock::LockSharedForInput(const Context& ctx, bool wait) {
  for (;;) {
    if (!writer_.load(std::memory_order_acquire) && TryLockShared()) return true;
    if ((!wait && !holdInputs_.load(std::memory_order_acquire)) || ctx.Done()) return false;
    std::unique_lock lock(waitMu_);
    waitCv_.wait_for(lock, kHeldInputPoll, [&] { return !writer_.load(); });
  }
}

void ConfigLock::UnlockShared() {
  if (state_.fetch_sub(1, std::memory_order_acq_rel) == 1 && writerWaiting_.load(std::memory_order_acquire)) {
    std::lock_guard lock(waitMu_);
    waitCv_.notify_all();
  }
}

bool ConfigLock::LockFor(std::chrono::milliseconds wait) {
  if (writer_.exchange(true, std::memory_order_acq_rel)) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(waitMu_);
  writerWaiting_.store(true, std::memory_order_release);
  for (;;) {
    int64_t expected = 0;
    if (state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
      writerWaiting_.store(false, std::memory_order_release);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    waitCv_.wait_until(lock, deadline, [&] { return state_.load() == 0; });
  }
  writerWaiting_.store(false, std::memory_order_release);
  writer_.store(false, std::memory_order_release);
  lock.unlock();
  waitCv_.notify_all();
  return false;
}

void ConfigLock::Unlock() {
  {
    std::lock_guard lock(waitMu_);
    state_.store(0, std::memory_order_release);
    holdInputs_.store(false, std::memory_order_release);
    writer_.store(false, std::memory_order_release);
  }
  waitCv_.notify_all();
}

Router::Router() : logger_(log::Default().With({{"component", "router"}})) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  context_ = std::move(ctx);
  contextCancel_ = std::move(cancel);
}

Router::~Router() {
  // Events still waiting would go to clients of an API that is going away.
  stopEventPublisher();
  // The API's connection threads use the event bus: end them while it exists.
  apiServer_.reset();
  // Module tasks reference the router; they must be gone first.
  {
    std::lock_guard lock(contextMu_);
    stopped_ = true;
    if (contextCancel_) contextCancel_();
  }
  for (auto& [id, m] : moduleInstances_) {
    if (m) m->Stop();
  }
  moduleWait_.Wait();
  // Backlogs of slow routes still running reference the routes.
  drains_.Wait();
}

Router::Built Router::NewRouter(config::Config cfg) {
  Built b;
  b.router.reset(new Router());
  Router& r = *b.router;
  r.runningConfig_ = cfg;
  r.logger_.Debug("creating");
  std::vector<config::ModuleError> moduleErrors;
  std::vector<config::RouteError> routeErrors;
  r.buildAll(cfg, moduleErrors, routeErrors);
  if (!moduleErrors.empty()) b.moduleErrors = std::move(moduleErrors);
  if (!routeErrors.empty()) b.routeErrors = std::move(routeErrors);
  {
    std::lock_guard lock(gApiFactoryMu);
    if (ApiFactory()) r.apiServer_ = ApiFactory()(r);
  }
  return b;
}

void Router::buildAll(const config::Config& cfg, std::vector<config::ModuleError>& moduleErrors,
                      std::vector<config::RouteError>& routeErrors) {
  if (cfg.Modules) {
    for (size_t i = 0; i < cfg.Modules->size(); ++i) {
      const auto& mc = (*cfg.Modules)[i];
      if (Error err = addModule(mc.Id, mc.Type, mc.Params)) {
        moduleErrors.push_back(config::ModuleError{static_cast<int64_t>(i), mc, err.Message()});
      }
    }
  }
  if (cfg.Routes) {
    for (size_t j = 0; j < cfg.Routes->size(); ++j) {
      const auto& rc = (*cfg.Routes)[j];
      if (Error err = addRoute(rc.Input, rc.Processors)) {
        routeErrors.push_back(config::RouteError{static_cast<int64_t>(j), rc, err.Message()});
      }
    }
  }
  indexInstances();
}

Error Router::addModule(const std::string& id, const std::string& type, const config::Params& params) {
  if (id.empty()) return Error::New("module id cannot be empty");
  auto reg = module::FindModule(type);
  if (!reg) return Error::New("module type not defined");
  if (moduleInstances_.count(id)) return Error::New("module id already exists");
  auto m = reg->New(config::ModuleConfig{id, type, params});
  if (!m) return m.error();
  moduleInstances_.emplace(id, std::move(m).value());
  return Error();
}

Error Router::addRoute(const std::string& input,
                       const std::optional<std::vector<config::ProcessorConfig>>& processors) {
  auto r = route::Route::NewRoute(input, processors);
  if (!r) return r.error();
  routeInstances_.push_back(std::move(r).value());
  return Error();
}

Error Router::startModule(const Context& ctx, const std::string& id) {
  auto it = moduleInstances_.find(id);
  if (it == moduleInstances_.end() || !it->second) return Error::New("module id not found");
  std::shared_ptr<Module> m = it->second;
  starting_.push_back(m);
  moduleWait_.Add();
  std::thread([this, m, ctx, id] {
    if (Error err = m->Start(ctx, this)) {
      logger_.Error("error encountered running module", {{"moduleId", id}, {"error", err}});
    }
    if (auto* base = dynamic_cast<module::ModuleBase*>(m.get())) base->StartEnded();
    moduleWait_.Done();
  }).detach();
  return Error();
}

void Router::waitModulesSetUp() {
  // Their first inputs wait for the routes instead of being dropped, until
  // the lock is released.
  runningConfigMu_.HoldInputs();
  const auto deadline = std::chrono::steady_clock::now() + kSetUpWait;
  for (const auto& m : starting_) {
    auto* base = dynamic_cast<module::ModuleBase*>(m.get());
    if (base && !base->WaitSetUp(deadline)) {
      logger_.Warn("module set-up is taking long, routing without waiting for it", {{"moduleId", m->Id()}});
    }
  }
  starting_.clear();
}

void Router::startModules() {
  Context ctx;
  {
    std::lock_guard lock(contextMu_);
    ctx = context_;
  }
  starting_.clear();
  for (const auto& [id, m] : moduleInstances_) {
    if (Error err = startModule(ctx, id)) {
      logger_.Error("error starting module", {{"moduleId", id}, {"error", err}});
    }
  }
}

void Router::Start(const Context& parent) {
  logger_.Info("running");
  Context ctx;
  {
    std::lock_guard lock(contextMu_);
    auto [c, cancel] = parent.WithCancel();
    // A stop that came first is not lost: the new context starts cancelled.
    if (stopped_) cancel();
    // Cancelling the new context also cancels the one modules of an earlier
    // update may run under.
    auto previous = contextCancel_;
    contextCancel_ = [cancel = cancel, previous] {
      cancel();
      if (previous) previous();
    };
    context_ = c;
    ctx = c;
  }
  if (!ctx.Done()) {
    // Exclusive, as an update is: the first inputs wait until the modules
    // they are sent to are set up. An update running now already holds it;
    // it leaves the modules for this start.
    startHolding_ = true;
    const bool exclusive = runningConfigMu_.LockFor(kUpdateWait);
    if (!exclusive) {
      startHolding_ = false;
      runningConfigMu_.LockShared();
    }
    if (!modulesStarted_) {
      startModules();
      modulesStarted_ = true;
      if (exclusive) waitModulesSetUp();
    }
    config::ApiConfig api = runningConfig_.Api;
    if (exclusive) {
      startHolding_ = false;
      runningConfigMu_.Unlock();
    } else {
      runningConfigMu_.UnlockShared();
    }
    if (apiServer_) apiServer_->Start(api);
  }
  ctx.Wait();
  if (apiServer_) {
    logger_.Debug("shutting down api server");
    apiServer_->Stop();
  }
  logger_.Debug("waiting for modules to exit");
  moduleWait_.Wait();
  logger_.Info("done");
}

void Router::Stop() {
  logger_.Info("stopping");
  std::lock_guard lock(contextMu_);
  stopped_ = true;
  if (contextCancel_) contextCancel_();
}

config::Config Router::GetRunningConfig() {
  runningConfigMu_.LockShared();
  config::Config copy = runningConfig_;
  runningConfigMu_.UnlockShared();
  return copy;
}

Router::UpdateResult Router::UpdateConfig(config::Config cfg, bool writeBack) {
  UpdateResult out;
  // Inputs in flight get a moment to end; new ones are held meanwhile.
  // Another update, or a dispatch that outlasts the wait, refuses this one.
  // Start's first generation is not an update: wait for it as well.
  const auto deadline = std::chrono::steady_clock::now() + kUpdateWait;
  bool locked = runningConfigMu_.LockFor(kUpdateWait);
  while (!locked && startHolding_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    locked = runningConfigMu_.LockFor(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
  }
  if (!locked) {
    out.error = Error::New("config update in progress");
    return out;
  }
  if (log::Logger::Enabled(log::Level::Debug)) {
    logger_.Debug("received config update", {{"oldConfig", log::Arg::RawJson(config::ToJSON(runningConfig_))},
                                             {"newConfig", log::Arg::RawJson(config::ToJSON(cfg))}});
  }
  if (apiServer_ && !(cfg.Api == runningConfig_.Api)) {
    logger_.Info("applying new API config");
    apiServer_->Stop();
    apiServer_->Start(cfg.Api);
  }
  module::handover::BeginUpdate();
  for (auto& [id, m] : moduleInstances_) {
    if (m) m->Stop();
  }
  logger_.Debug("waiting for modules to exit");
  moduleWait_.Wait();
  moduleInstances_.clear();
  routeInstances_.clear();
  std::vector<config::ModuleError> moduleErrors;
  std::vector<config::RouteError> routeErrors;
  buildAll(cfg, moduleErrors, routeErrors);
  runningConfig_ = cfg;
  // Before the router runs, Start starts them (once).
  if (modulesStarted_) {
    startModules();
    waitModulesSetUp();
  }
  module::handover::EndUpdate();
  if (writeBack) {
    std::unique_lock lock(changeMu_);
    changeCv_.wait(lock, [&] { return !configChange_.has_value(); });
    configChange_ = std::move(cfg);
    changeCv_.notify_all();
  }
  runningConfigMu_.Unlock();
  if (!moduleErrors.empty()) out.moduleErrors = std::move(moduleErrors);
  if (!routeErrors.empty()) out.routeErrors = std::move(routeErrors);
  return out;
}

std::optional<config::Config> Router::NextConfigChange(const Context& ctx) {
  auto handle = ctx.OnDone([this] {
    std::lock_guard l(changeMu_);
    changeCv_.notify_all();
  });
  std::unique_lock lock(changeMu_);
  changeCv_.wait(lock, [&] { return configChange_.has_value() || ctx.Done(); });
  if (!configChange_) return std::nullopt;
  auto c = std::move(configChange_);
  configChange_.reset();
  changeCv_.notify_all();
  return c;
}

}  // namespace velmora
