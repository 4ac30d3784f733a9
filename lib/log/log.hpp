// The process-wide structured logger: text (key=value) or JSON lines on the
// standard error stream. A record below the level costs a comparison.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/value.hpp"

namespace velmora::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
enum class Format { Text, Json };

// An attribute value. Views must outlive the call they are passed to.
class Arg {
 public:
  Arg() = default;
  Arg(std::string_view s) : v_(s) {}  // NOLINT
  Arg(const char* s) : v_(std::string_view(s)) {}  // NOLINT
  Arg(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  Arg(int v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(long v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(long long v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(unsigned v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Arg(unsigned long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Arg(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Arg(double v) : v_(v) {}  // NOLINT
  Arg(bool v) : v_(v) {}  // NOLINT
  Arg(const velmora::Error& e) : v_(e) {}  // NOLINT
  Arg(const Value& v) : v_(v) {}  // NOLINT
  // Pre-encoded JSON (shown as-is in JSON lines, as text in text lines).
  static Arg RawJson(std::string json) {
    Arg a;
    a.v_ = RawJsonText{std::move(json)};
    return a;
  }

  void AppendText(std::string& out) const;
  void AppendJson(std::string& out) const;
  // A copy that owns its text, for derived loggers.
  Arg Owned() const;

 private:
  struct RawJsonText {
    std::string json;
  };
  std::variant<std::monostate, std::string_view, std::string, int64_t, uint64_t, double, bool, velmora::Error, Value,
               RawJsonText>
      v_;
};

struct Attr {
  std::string_view key;
  Arg value;
};

class Logger {
 public:
  Logger() = default;

  static bool Enabled(Level level);
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(Level::Info)) Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(Level::Error)) Log(Level::Error, msg, attrs);
  }
  // A logger whose records carry these attributes first.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  struct Owned {
    std::string key;
    Arg value;
  };
  std::shared_ptr<const std::vector<Owned>> attrs_;
};

// Process-wide settings; loggers derived earlier follow them too.
void Configure(Level level, Format format);
Level CurrentLevel();
// Replaces the standard error stream (tests); null restores it.
void SetSink(std::function<void(std::string_view line)> sink);

// The process logger (no attributes).
const Logger& Default();

// "2026-12-20T20:05:02.123+01:00": RFC 3339 with milliseconds, local zone.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace velmora::log
