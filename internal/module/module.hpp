// The module type registry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/common.hpp"
#include "internal/config/config.hpp"
#include "internal/config/param-table.hpp"
#include "lib/log/log.hpp"

namespace velmora::module {

struct ModuleRegistration {
  std::string Type{};
  std::string Title{};
  std::string Description{};
  std::optional<Value> ParamsSchema{};  // JSON Schema of "params"
  std::function<Result<std::shared_ptr<Module>>(const config::ModuleConfig&)> New{};
};

void RegisterModule(ModuleRegistration registration);

// Registers a type with its table: make(cfg, params) gives the instance
// from what the table read. The table outlives every call (a static).
template <typename S, typename Make>
bool RegisterModule(std::string title, const config::ParamTable<S>& table, Make make) {
  RegisterModule(ModuleRegistration{.Type = table.Type(),
                                    .Title = std::move(title),
                                    .Description = "",
                                    .ParamsSchema = table.Schema(),
                                    .New = config::NewWith<Module, config::ModuleConfig>(table, std::move(make))});
  return true;
}

// The same for a type made as M(cfg, params).
template <typename M, typename S>
bool RegisterModule(std::string title, const config::ParamTable<S>& table) {
  return RegisterModule(std::move(title), table, config::Construct<Module, M, config::ModuleConfig, S>);
}

// The process logger with "component" = "module", "id" and "type".
log::Logger CreateLogger(const std::string& id, const std::string& type, const config::Params& params);

// What every module record shares: its configuration, the module context
// derived in Start, the router, the logger and the cancel function. A Stop
// that comes before Start is kept, so Start then ends at once.
class ModuleBase : public Module {
 public:
  explicit ModuleBase(config::ModuleConfig cfg);
  const std::string& Id() const override { return config_.Id; }
  const std::string& Type() const override { return config_.Type; }
  void Stop() override;

  // For the router: waits until Start has set up what its Output and its
  // input need (or has ended); false when the deadline came first.
  bool WaitSetUp(std::chrono::steady_clock::time_point deadline);
  // For the router: Start has returned.
  void StartEnded() { SetUpDone(); }

 protected:
  // When a module is set up: at BeginStart, or at SetUpDone after its
  // endpoint is open (a socket bound or connected).
  enum class SetUp { AtBegin, Later };
  // Start's first steps: log "running", keep the router, derive the module
  // context. The returned context ends on Stop or with the parent.
  Context BeginStart(const Context& parent, RouteIO* router, SetUp setUp = SetUp::AtBegin);
  void SetUpDone();
  // Start's last step: log "done".
  void EndStart() const { logger_.Debug("done"); }
  RouteIO* router() const { return router_.load(std::memory_order_acquire); }
  const Context& moduleContext() const { return ctx_; }

  config::ModuleConfig config_;
  log::Logger logger_;

 private:
  std::mutex mu_;
  Context ctx_;
  std::function<void()> cancel_;
  bool stopped_ = false;
  bool setUp_ = false;
  std::condition_variable setUpCv_;
  std::atomic<RouteIO*> router_{nullptr};
};
std::optional<ModuleRegistration> FindModule(const std::string& type);
std::vector<ModuleRegistration> ListModules();

// What a module stopped by a configuration update leaves to its successor
// in the new generation: a bound UDP socket goes on queueing datagrams in
// between, where closing it and binding again loses them. Only while an
// update runs; what no successor takes is released when the update ends.
namespace handover {
void BeginUpdate();
void EndUpdate();
// False when no update runs: the caller keeps the resource (and closes it).
bool Park(const std::string& key, std::shared_ptr<const void> resource);
// The resource parked under key, taken (null when there is none).
std::shared_ptr<const void> Take(const std::string& key);
}  // namespace handover

}  // namespace velmora::module
