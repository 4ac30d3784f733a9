/*
 * Turns a message and its attributes into one line of text or JSON and hands it, complete, to a
 * sink or to standard error. Logger::Log drops records below the shared level, builds the line in
 * a local string, has each Arg append itself in the chosen format, and ends in Emit. Level and
 * format are atomics read without a lock, while one mutex covers the sink and the write.
 * Attributes may borrow their text during a Log call, so With copies them for the loggers it
 * derives.
 */
#include "lib/log/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "lib/fmt/fmt.hpp"
#include "base/utf8.hpp"
#include "lib/json/json.hpp"

namespace velmora::log {

namespace {

std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::atomic<int> gFormat{static_cast<int>(Format::Text)};
// Guards gSink and is held for the whole write, so lines from different threads do not mix.
std::mutex gSinkMu;
std::function<void(std::string_view)> gSink;

// True when bare text would blur the key=value layout: an empty string, spaces, '=', quotes,
// control characters, Unicode spaces and bytes that do not decode. So a=b is quoted, while a-b
// stays bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      sz = 1;
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      continue;
    }
    char32_t r = utf8::Decode(s, i, sz);
    if (r == utf8::kRuneError || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
        r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000 || (r >= 0x80 && r < 0xA0)) {
      return true;
    }
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    fmt::AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Runs the sink with gSinkMu held, so a sink must not log or call SetSink: the mutex is not
// recursive.
void Emit(const std::string& line) {
  std::lock_guard lock(gSinkMu);
  if (gSink) {
    gSink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // write may accept only part of the line, so the loop goes on from the first unwritten byte. An
  // error ends it and the rest of the line is dropped.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first, or the division and the remainder would each print a minus of
    // their own. An offset of -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes, hence
    // -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

void Arg::AppendText(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          AppendTextString(out, v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          fmt::AppendShortestFloat(out, v, 64);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, velmora::Error>) {
          AppendTextString(out, v ? v.Message() : std::string_view("<nil>"));
        } else if constexpr (std::is_same_v<T, Value>) {
          AppendTextString(out, fmt::FormatValue(v, true));
        } else {
          AppendTextString(out, v.json);
        }
      },
      v_);
}

void Arg::AppendJson(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          json::AppendString(out, v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // A true result means the encoder refused the number. Its shortest text then goes out as
          // a JSON string, so the key still gets a value.
          if (json::AppendEncoded(out, Value::OfFloat64(v))) {
            std::string text;
            fmt::AppendShortestFloat(text, v, 64);
            json::AppendString(out, text);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, velmora::Error>) {
          if (v) {
            json::AppendString(out, v.Message());
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, Value>) {
          // Encoded into a scratch string so that a failed attempt leaves no partial output in the
          // line before the text form is used.
          std::string enc;
          if (json::AppendEncoded(enc, v)) {
            json::AppendString(out, fmt::FormatValue(v, true));
          } else {
            out += enc;
          }
        } else {
          out += v.json;
        }
      },
      v_);
}

// Only the string_view alternative borrows characters, so it alone is turned into a std::string;
// the rest are copied as they are.
Arg Arg::Owned() const {
  if (auto* sv = std::get_if<std::string_view>(&v_)) {
    Arg a;
    a.v_ = std::string(*sv);
    return a;
  }
  return *this;
}

// Compares the numeric values: at Info (0), Warn (4) passes and Debug (-4) does not. Relaxed order
// is enough because no other data is published through the level.
bool Logger::Enabled(Level level) { return static_cast<int>(level) >= gLevel.load(std::memory_order_relaxed); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  // Taken before Emit waits for the mutex, so lines from competing threads can come out slightly
  // out of time order.
  std::string time = FormatTime(std::chrono::system_clock::now());
  // The format is read once per record, so a concurrent Configure cannot change it in the middle
  // of a line.
  if (static_cast<Format>(gFormat.load(std::memory_order_relaxed)) == Format::Json) {
    line += "{\"time\":";
    json::AppendString(line, time);
    line += ",\"level\":";
    json::AppendString(line, LevelName(level));
    line += ",\"msg\":";
    json::AppendString(line, msg);
    auto add = [&](std::string_view key, const Arg& value) {
      line += ',';
      json::AppendString(line, key);
      line += ':';
      value.AppendJson(line);
    };
    if (attrs_) {
      for (const auto& a : *attrs_) add(a.key, a.value);
    }
    // Call attributes follow the logger's own. Keys are not compared, so a key present in both
    // appears twice.
    for (const auto& a : attrs) add(a.key, a.value);
    line += "}\n";
  } else {
    line += "time=";
    line += time;
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendTextString(line, msg);
    auto add = [&](std::string_view key, const Arg& value) {
      line += ' ';
      AppendTextString(line, key);
      line += '=';
      value.AppendText(line);
    };
    if (attrs_) {
      for (const auto& a : *attrs_) add(a.key, a.value);
    }
    for (const auto& a : attrs) add(a.key, a.value);
    line += '\n';
  }
  Emit(line);
}

// Builds a new list from the parent's attributes plus the new ones and leaves the parent as it
// was. The list is const once stored, so copies of a logger can share it without a lock.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  auto next = std::make_shared<std::vector<Owned>>();
  if (attrs_) *next = *attrs_;
  // The key and any viewed text are copied here because the caller's storage may end with this
  // call, while the derived logger lives on.
  for (const auto& a : attrs) next->push_back(Owned{std::string(a.key), a.value.Owned()});
  Logger l;
  l.attrs_ = std::move(next);
  return l;
}

// Two separate stores: a record logged between them can see the new level with the old format.
void Configure(Level level, Format format) {
  gLevel.store(static_cast<int>(level));
  gFormat.store(static_cast<int>(format));
}

Level CurrentLevel() { return static_cast<Level>(gLevel.load()); }

// Waits for a running Emit to finish, so the old sink is not called again once this returns.
void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(gSinkMu);
  gSink = std::move(sink);
}

const Logger& Default() {
  static const Logger logger;
  return logger;
}

}  // namespace velmora::log
