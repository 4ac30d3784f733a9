/*
 * Starts the command: it blocks the signals, reads the options and then writes the reference
 * pages, checks the configuration or runs the application. In the last case a detached thread
 * waits for signals and passes them on, SIGHUP as a hang-up in the queue and SIGINT or SIGTERM as
 * cancellation of the context that the application was given. Failures exit with 2; help follows
 * CLI11's own exit code.
 */
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <thread>

#include <CLI/CLI.hpp>

#include "cmd/velmora/app.hpp"
#include "internal/console/reference.hpp"

using namespace velmora;

namespace {

// Signals are taken by one thread with sigwait, so no handler runs on an
// arbitrary thread.
void BlockSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // New threads inherit the mask, so this has to run before the first one starts. A thread without
  // it could receive SIGTERM, whose default action ends the process without a shutdown.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Error CheckOptions(const app::Options& o) {
  if (o.logLevel != "debug" && o.logLevel != "info" && o.logLevel != "warn" && o.logLevel != "error") {
    return Error::New("unknown log level: " + o.logLevel);
  }
  if (o.logFormat != "text" && o.logFormat != "json") return Error::New("unknown log format: " + o.logFormat);
  if (o.config.empty()) return Error::New("config path cannot be empty");
  return Error();
}

log::Level LevelOf(const std::string& s) {
  if (s == "debug") return log::Level::Debug;
  if (s == "warn") return log::Level::Warn;
  if (s == "error") return log::Level::Error;
  // Stands for "info" here, since CheckOptions has already refused unknown names.
  return log::Level::Info;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  BlockSignals(signals);

  app::Options options;
  CLI::App cli{"Simple protocol router /s", "velmora"};
  cli.add_option("--config", options.config, "path to config file")->envname("VELMORA_CONFIG")->capture_default_str();
  cli.add_option("--log-level", options.logLevel, "set log level")->envname("VELMORA_LOG_LEVEL")->capture_default_str();
  cli.add_option("--log-format", options.logFormat, "log format to use")
      ->envname("VELMORA_LOG_FORMAT")
      ->capture_default_str();
  cli.add_flag("--trace", options.trace, "enable OpenTelemetry tracing")->envname("VELMORA_TRACE");
  bool check = false;
  std::string describeDir;
  cli.add_flag("--check", check, "validate the config file, build every module and route without starting them, "
               "print every error; exit 0 or 2");
  cli.add_option("--describe", describeDir, "write the reference pages of every module and processor type into DIR")
      ->type_name("DIR");
  cli.set_version_flag("-v,--version", std::string("velmora version ") + app::VersionText(), "print the version");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    std::cout << "velmora version " << app::VersionText() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // Usage errors exit with 2 like the other failures, not with the parser's own codes.
    std::cerr << e.what() << "\n";
    return 2;
  }
  if (Error err = CheckOptions(options)) {
    std::cerr << err.Message() << "\n";
    return 2;
  }
  log::Configure(LevelOf(options.logLevel), options.logFormat == "json" ? log::Format::Json : log::Format::Text);
  // Tested before --check, so with both options given just the pages are written.
  if (!describeDir.empty()) {
    if (Error err = console::WriteReference(describeDir)) {
      std::cerr << err.Message() << "\n";
      return 2;
    }
    return 0;
  }
  if (check) {
    int status = app::CheckConfig(options.config, std::cout);
    // _Exit flushes no streams, so the report would be lost without this.
    std::cout.flush();
    std::fflush(stderr);
    std::_Exit(status);
  }

  auto [ctx, cancel] = Context::Background().WithCancel();
  app::HangupQueue hangups;
  // The thread uses `signals` and `hangups` from main's frame and is never joined. From here on
  // main must therefore leave through _Exit, not by returning, which would destroy them while the
  // thread still waits.
  std::thread signalThread([&signals, cancelFn = cancel, &hangups] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        hangups.Push();
      } else if (sig == SIGINT || sig == SIGTERM) {
        cancelFn();
      } else if (sig == SIGUSR2) {
        return;
      }
    }
  });
  signalThread.detach();

  app::VelmoraApp application(ctx, options.config, hangups);
  Error err = application.Run(options);
  if (err) {
    std::cerr << err.Message() << "\n";
    std::fflush(stderr);
    std::_Exit(2);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
