/*
 * Holds one process-wide error sink behind a mutex and passes each record to it, or to standard
 * error when none is set.
 */
#include "codecs/psn/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace psn {

namespace {

std::mutex loggerMu;
ErrorLogger& installedLogger() {
  static ErrorLogger logger;
  return logger;
}

}  // namespace

void SetErrorLogger(ErrorLogger logger) {
  std::lock_guard lock(loggerMu);
  installedLogger() = std::move(logger);
}

namespace detail {

void logError(std::string_view message, std::uint16_t id) {
  // Copied under the lock but called outside it, so a sink may itself log or replace the sink
  // without deadlock.
  ErrorLogger logger;
  {
    std::lock_guard lock(loggerMu);
    logger = installedLogger();
  }
  if (logger) {
    logger(message, id);
    return;
  }
  std::string line = "level=ERROR msg=\"" + std::string(message) + "\" id=" + std::to_string(id) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace detail
}  // namespace psn
