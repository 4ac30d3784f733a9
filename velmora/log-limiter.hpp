// Thins out a log line that would repeat for every packet: the first one
// for a source and text is written, then at most one per interval, telling
// how many were left out meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

class LogLimiter {
 public:
  static constexpr std::chrono::seconds kInterval{30};
  // Bounds the memory that a stream of distinct texts can take; beyond it a
  // source's new texts share one entry.
  static constexpr size_t kMaxEntries = 1024;

  // The number left out since the last line when this one is to be written,
  // nothing when it is to be left out.
  std::optional<uint64_t> Admit(std::string_view source, std::string_view text,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    std::lock_guard lock(mu_);
    std::string key = Key(source, text);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxEntries) prune(now);
      if (entries_.size() >= kMaxEntries) {
        key = Key(source, {});
        it = entries_.find(key);
      }
      if (it == entries_.end()) {
        entries_.emplace(std::move(key), Entry{now, 0});
        return 0;
      }
    }
    Entry& e = it->second;
    if (now - e.last < kInterval) {
      ++e.suppressed;
      return std::nullopt;
    }
    uint64_t left = e.suppressed;
    e = Entry{now, 0};
    return left;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;
    uint64_t suppressed;
  };
  static std::string Key(std::string_view source, std::string_view text) {
    std::string key(source);
    key += '\0';
    key += text;
    return key;
  }
  void prune(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.last >= kInterval ? entries_.erase(it) : std::next(it);
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmora
