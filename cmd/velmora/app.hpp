// The command: options, logging, tracing, the configuration file loop and
// an orderly shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "internal/common/context.hpp"
#include "lib/log/log.hpp"
#include "velmora/router.hpp"

namespace velmora::app {

// One pending hang-up; further ones merge into it.
class HangupQueue {
 public:
  void Push();
  // Waits for a hang-up or the end of ctx; true for a hang-up.
  bool Wait(const Context& ctx, std::chrono::milliseconds slice);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

struct Options {
  std::string config = "./config.yaml";
  std::string logLevel = "info";
  std::string logFormat = "text";
  bool trace = false;
};

class VelmoraApp {
 public:
  VelmoraApp(Context ctx, std::string configPath, HangupQueue& hangups);
  // Start-up, running and shutdown; the error ends the command.
  Error Run(const Options& options);

 private:
  void handleChannels();
  void writeBackLoop();
  void logConfigErrors(const std::optional<std::vector<config::ModuleError>>& moduleErrors,
                       const std::optional<std::vector<config::RouteError>>& routeErrors);

  Context ctx_;
  std::string configPath_;
  log::Logger logger_;
  std::unique_ptr<Router> router_;
  std::mutex routerMutex_;
  HangupQueue& hangups_;
};

// --check: loads the file as a start would (schema, then building every
// module and route without starting any) and prints every error with its
// place; 0 when the configuration would start, else 2.
int CheckConfig(const std::string& path, std::ostream& out);

// The version text: release and short source revision.
const char* VersionText();

}  // namespace velmora::app
