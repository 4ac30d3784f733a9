// The router: owns module and route instances, rebuilds them on every new
// configuration, dispatches input and output, and is the event bus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/waitgroup.hpp"
#include "internal/common/common.hpp"
#include "internal/config/config.hpp"
#include "internal/route/route.hpp"
#include "lib/log/log.hpp"
#include "velmora/log-limiter.hpp"

namespace velmora {

// A reader/writer lock whose readers never wait for each other and may
// nest, and whose writer waits a bounded time. While a writer holds or
// waits for it, new inputs do not enter (LockSharedForInput), so that the
// dispatches in flight can drain; nested dispatches and plain reads still
// enter while it waits. Inputs are dropped, so that a module being stopped
// can end, except while the writer holds them (HoldInputs) or where the
// caller asks to wait: then they wait for it to finish, or for their
// module's end.
class ConfigLock {
 public:
  bool TryLockShared();
  void LockShared();  // waits while a writer holds it
  // False while a writer holds or waits for the lock, unless it holds
  // inputs or the caller waits: then waits for it, and is false only when
  // ctx ends first.
  bool LockSharedForInput(const Context& ctx, bool wait = false);
  // For the writer: inputs wait from now until Unlock.
  void HoldInputs() { holdInputs_.store(true, std::memory_order_release); }
  void UnlockShared();
  // A writer holds or waits for the lock.
  bool WriterWaiting() const { return writer_.load(std::memory_order_acquire); }
  // Fails at once when another writer holds or waits for the lock, and
  // after wait when readers are still inside.
  bool LockFor(std::chrono::milliseconds wait);
  void Unlock();

 private:
  std::atomic<int64_t> state_{0};  // readers, or -1 while a writer holds it
  std::atomic<bool> writer_{false};         // a writer holds or waits
  std::atomic<bool> writerWaiting_{false};  // a writer waits for readers
  std::atomic<bool> holdInputs_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

// What the router needs of the control API server; the server plugs in here.
class ApiServerControl {
 public:
  virtual ~ApiServerControl() = default;
  // Starts serving with this section (when enabled).
  virtual void Start(const config::ApiConfig& api) = 0;
  // Stops serving; returns when the server has ended (bounded).
  virtual void Stop() = 0;
};

// Creates the API server for a router; set by the API layer at start-up.
using ApiServerFactory = std::function<std::unique_ptr<ApiServerControl>(class Router&)>;
void SetApiServerFactory(ApiServerFactory factory);

class Router : public RouteIO, public EventRouter {
 public:
  struct Built;
  static Built NewRouter(config::Config cfg);
  ~Router() override;

  void Start(const Context& ctx);
  void Stop();

  config::Config GetRunningConfig();
  struct UpdateResult {
    std::optional<std::vector<config::ModuleError>> moduleErrors;
    std::optional<std::vector<config::RouteError>> routeErrors;
    Error error;
  };
  UpdateResult UpdateConfig(config::Config cfg, bool writeBack);

  // Accepted configurations waiting to be written back (capacity 1).
  // Blocks until one arrives or ctx ends.
  std::optional<config::Config> NextConfigChange(const Context& ctx);

  HandleInputResult HandleInput(const Context& ctx, std::string_view sourceId, const Value& payload) override;
  // As HandleInput, for a caller that reads no result: routes known to be
  // slow get the input through a bounded backlog of their own and run on
  // the pool, so the caller does not wait for them.
  bool PostInput(const Context& ctx, std::string_view sourceId, const Value& payload) override;
  Error HandleOutput(const Context& ctx, std::string_view destinationId, const Value& payload) override;

  void AddEventDestination(std::shared_ptr<EventDestination> destination) override;
  void HandleEvent(const Event& event, EventDestination* sender) override;
  void RemoveEventDestination(const EventDestination* destination) override;
  // Returns once every event broadcast so far has been handed to the
  // destinations (they are sent on a thread of their own).
  void FlushEvents();

  const Context& RouterContext() const { return context_; }

 private:
  Router();
  Error addModule(const std::string& id, const std::string& type, const config::Params& params);
  Error addRoute(const std::string& input, const std::optional<std::vector<config::ProcessorConfig>>& processors);
  Error startModule(const Context& ctx, const std::string& id);
  void startModules();
  // Waits (bounded) until every module started by startModules has passed
  // its set-up, so that inputs reach routes only once their outputs work.
  void waitModulesSetUp();
  void buildAll(const config::Config& cfg, std::vector<config::ModuleError>& moduleErrors,
                std::vector<config::RouteError>& routeErrors);

  void broadcastEvent(const Event& event);
  void unicastEvent(const Event& event, EventDestination* destination);
  bool hasEventDestinations() const { return eventDestinationCount_.load(std::memory_order_acquire) > 0; }

  // Dispatch (dispatch.cpp).
  struct RouteState;
  struct RouteStateDeleter {
    void operator()(RouteState* s) const;
  };
  class Batch;
  struct BatchCache;
  struct OutputTarget {
    Module* module = nullptr;
    OutputModule* output = nullptr;  // null: the module has no output
  };
  HandleInputResult dispatch(const Context& ctx, std::string_view sourceId, const Value& payload, bool post);
  Error runRoute(const Context& ctx, size_t index, const route::Route& route, std::string_view sourceId,
                 const Value& payload, const trace::Span& inputSpan);
  void post(RouteState& state, size_t index, const route::Route& route, const Context& ctx, const Value& payload,
            const trace::Span& inputSpan);
  void drain(RouteState& state, size_t index, const route::Route& route);
  // n inputs of the route's backlog dropped (state.mu held): counted, and
  // warned about at most once per interval.
  void noteBehind(RouteState& state, size_t index, const route::Route& route, size_t n,
                  std::chrono::steady_clock::time_point now);
  // Per-route dispatch state and the output lookup, for the instances just
  // built (under the write lock).
  void indexInstances();

  std::mutex contextMu_;
  std::function<void()> contextCancel_;
  Context context_;
  bool stopped_ = false;

  // Set by Start once the first generation of modules runs; read and written
  // only under runningConfigMu_.
  bool modulesStarted_ = false;
  // Start holds the lock exclusively while the first generation sets up.
  std::atomic<bool> startHolding_{false};
  // The generation startModules started last.
  std::vector<std::shared_ptr<Module>> starting_;
  ModuleMap moduleInstances_;
  std::vector<std::shared_ptr<const route::Route>> routeInstances_;
  // Parallel to routeInstances_.
  std::vector<std::unique_ptr<RouteState, RouteStateDeleter>> routeStates_;
  std::map<std::string, OutputTarget, std::less<>> outputs_;
  // Backlogs being drained; each holds a read side of runningConfigMu_.
  WaitGroup drains_;

  std::mutex changeMu_;
  std::condition_variable changeCv_;
  std::optional<config::Config> configChange_;

  WaitGroup moduleWait_;
  log::Logger logger_;
  // For route errors that would otherwise log on every packet.
  LogLimiter limitedLog_;
  config::Config runningConfig_;
  ConfigLock runningConfigMu_;
  std::unique_ptr<ApiServerControl> apiServer_;

  // Replaced whole on a change, so that a broadcast holds the lock only to
  // take the current list.
  std::shared_ptr<const std::vector<std::shared_ptr<EventDestination>>> eventDestinations_ =
      std::make_shared<const std::vector<std::shared_ptr<EventDestination>>>();
  std::mutex eventDestinationsMu_;
  // Events go out on a thread of their own, so that no route waits for the
  // clients (nor pays for them): a bounded queue, dropped from when full.
  void publishEvents();
  void stopEventPublisher();
  std::mutex eventQueueMu_;
  std::condition_variable eventQueueCv_;
  std::condition_variable eventFlushCv_;
  std::vector<Event> eventQueue_;
  bool publishing_ = false;
  bool eventsStopped_ = false;
  uint64_t eventsDropped_ = 0;
  std::chrono::steady_clock::time_point lastEventDropLog_{};
  std::thread eventPublisher_;
  std::atomic<size_t> eventDestinationCount_{0};
};

struct Router::Built {
  std::unique_ptr<Router> router;
  std::optional<std::vector<config::ModuleError>> moduleErrors;
  std::optional<std::vector<config::RouteError>> routeErrors;
};

}  // namespace velmora
