/*
 * Runs the router from a configuration file until the context ends, and can also check such a file
 * without starting anything. Run builds the router, then gives it a thread and starts two more:
 * one writes changes reported by the router back to the file, the other reloads the file on each
 * hang-up taken from the queue. These two share a mutex, so that reading the file for a reload and
 * writing it never overlap. On shutdown the router is stopped first and then all three threads are
 * joined.
 */
#include "cmd/velmora/app.hpp"

#include <thread>

#include "cmd/velmora/configfile.hpp"
#include "cmd/velmora/version.hpp"
#include "lib/trace/otlp.hpp"
#include "lib/trace/trace.hpp"

namespace velmora::app {

const char* VersionText() { return VELMORA_VERSION_TEXT; }

void HangupQueue::Push() {
  {
    std::lock_guard lock(mu_);
    // A flag and not a count: several hang-ups before the next Wait lead to a single reload.
    pending_ = true;
  }
  cv_.notify_all();
}

// Returns true after taking a pending hang-up, false once the context is done. A hang-up already
// pending wins over a finished context. The end of the context does not signal cv_, so it can take
// up to one slice to be noticed.
bool HangupQueue::Wait(const Context& ctx, std::chrono::milliseconds slice) {
  std::unique_lock lock(mu_);
  while (!pending_) {
    if (ctx.Done()) return false;
    cv_.wait_for(lock, slice);
  }
  pending_ = false;
  return true;
}

VelmoraApp::VelmoraApp(Context ctx, std::string configPath, HangupQueue& hangups)
    : ctx_(std::move(ctx)), configPath_(std::move(configPath)), hangups_(hangups) {}

// Only logs; whether the errors are fatal is up to the caller. An unset list means there were
// none.
void VelmoraApp::logConfigErrors(const std::optional<std::vector<config::ModuleError>>& moduleErrors,
                                 const std::optional<std::vector<config::RouteError>>& routeErrors) {
  if (moduleErrors) {
    for (const auto& e : *moduleErrors) {
      logger_.Error("problem initializing module", {{"index", e.Index}, {"error", e.Error}});
    }
  }
  if (routeErrors) {
    for (const auto& e : *routeErrors) {
      logger_.Error("problem initializing route", {{"index", e.Index}, {"error", e.Error}});
    }
  }
}

namespace {

// Shuts the trace export down on every way out of the command.
class TracingGuard {
 public:
  ~TracingGuard() {
    if (!processor_) return;
    // Detached before the shutdown, so that new spans are not handed to a processor that is
    // closing.
    trace::SetProcessor(nullptr);
    processor_->Shutdown();
  }
  void Install(std::shared_ptr<trace::SpanProcessor> p) {
    processor_ = std::move(p);
    trace::SetProcessor(processor_);
  }

 private:
  std::shared_ptr<trace::SpanProcessor> processor_;
};

}  // namespace

Error VelmoraApp::Run(const Options& options) {
  // Declared before everything else so that it is destroyed last, after the threads are joined,
  // and also covers the early returns.
  TracingGuard tracing;
  if (options.trace) {
    auto processor = trace::NewOtlpBatchProcessorFromEnv(VersionText(), [](const std::string& message) {
      // Uses the default logger because logger_ is set only further down, and the callback
      // captures nothing of this object.
      log::Default().With({{"component", "cmd"}}).Error("trace export failed", {{"error", message}});
    });
    if (!processor) return Error::Wrap("failed to create trace exporter: %w", processor.error());
    tracing.Install(*processor);
  }
  logger_ = log::Default().With({{"component", "cmd"}});
  auto cfg = readConfig(configPath_);
  if (!cfg) return cfg.error();
  auto built = Router::NewRouter(std::move(cfg).value());
  logConfigErrors(built.moduleErrors, built.routeErrors);
  // At startup one bad module or route is enough to refuse; a reload only logs them.
  if (built.moduleErrors || built.routeErrors) return Error::New("errors initializing modules or routes");

  std::thread routerTask;
  {
    std::lock_guard lock(routerMutex_);
    // Set before any of the three threads starts, since each of them uses router_ without checking
    // it.
    router_ = std::move(built.router);
    routerTask = std::thread([this] { router_->Start(Context::Background()); });
  }
  std::thread writeBack([this] { writeBackLoop(); });
  std::thread channels([this] { handleChannels(); });

  // Blocks here for the whole run. The router has a background context, so it ends through Stop(),
  // while the other two threads watch ctx_ themselves.
  ctx_.Wait();
  logger_.Debug("shutting down router");
  router_->Stop();
  logger_.Debug("waiting for router to exit");
  routerTask.join();
  channels.join();
  writeBack.join();
  return Error();
}

// Returns 0 for a usable file and 2 otherwise, with one line per problem. The router is built to
// find module and route errors but never started.
int CheckConfig(const std::string& path, std::ostream& out) {
  auto cfg = readConfig(path);
  if (!cfg) {
    // The validator's account has one violation per line, each with its
    // JSON pointer; file and YAML errors carry their own place.
    const std::string text = cfg.error().Message();
    size_t start = 0;
    // Splits the message into lines and drops blank ones: "a\n\nb" prints two. After the last line
    // start becomes size + 1, which ends the loop.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out << path << ": " << text.substr(start, end - start) << "\n";
      start = end + 1;
    }
    return 2;
  }
  // Counted now because the configuration is moved into the router below.
  const size_t modules = cfg->Modules ? cfg->Modules->size() : 0;
  const size_t routes = cfg->Routes ? cfg->Routes->size() : 0;
  auto built = Router::NewRouter(std::move(cfg).value());
  size_t errors = 0;
  if (built.moduleErrors) {
    for (const auto& e : *built.moduleErrors) {
      out << path << ": /modules/" << e.Index << " (id \"" << e.Config.Id << "\", type \"" << e.Config.Type
          << "\"): " << e.Error << "\n";
      ++errors;
    }
  }
  if (built.routeErrors) {
    for (const auto& e : *built.routeErrors) {
      out << path << ": /routes/" << e.Index << " (input \"" << e.Config.Input << "\"): " << e.Error << "\n";
      ++errors;
    }
  }
  if (errors) return 2;
  out << path << ": ok (" << modules << " modules, " << routes << " routes)\n";
  return 0;
}

// Write-backs of configurations accepted through the control API.
void VelmoraApp::writeBackLoop() {
  for (;;) {
    // Waits without holding the lock, otherwise a reload would be held up until the next change.
    // An empty result ends the loop.
    auto change = router_->NextConfigChange(ctx_);
    if (!change) return;
    logger_.Info("router config changed updating config file");
    // Never overlaps a reload, which reads the same file.
    std::lock_guard lock(routerMutex_);
    // A failed write is logged and the loop goes on to the next change.
    if (Error err = writeConfig(configPath_, *change)) {
      logger_.Error("failed to write config file", {{"error", err}});
    } else {
      logger_.Info("config file updated successfully");
    }
  }
}

// Reloads on hang-up.
void VelmoraApp::handleChannels() {
  while (hangups_.Wait(ctx_, std::chrono::milliseconds(200))) {
    logger_.Info("received SIGHUP, reloading configuration");
    std::lock_guard lock(routerMutex_);
    auto cfg = readConfig(configPath_);
    // The router has not been touched yet, so it keeps running with its present configuration.
    if (!cfg) {
      logger_.Error("failed to read config file", {{"error", cfg.error()}});
      continue;
    }
    auto r = router_->UpdateConfig(std::move(cfg).value(), false);
    if (r.error) {
      logger_.Error("failed to update router config", {{"error", r.error}});
      continue;
    }
    // Errors in single modules or routes do not count as a failed reload; they are logged and the
    // success line still follows.
    logConfigErrors(r.moduleErrors, r.routeErrors);
    logger_.Info("configuration reloaded successfully");
  }
}

}  // namespace velmora::app
