// A process-wide registry of types by type string, filled at initialisation.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmora {

// Programming errors found while types register stop the program.
[[noreturn]] inline void Panic(const std::string& message) {
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

template <typename Registration>
class Registry {
 public:
  // kind is "module" or "processor"; newMissing the text for a missing New.
  Registry(const char* kind, const char* newMissing) : kind_(kind), newMissing_(newMissing) {}

  void Register(Registration r) {
    if (r.Type.empty()) Panic(std::string(kind_) + " type is missing");
    if (!r.New) Panic(newMissing_);
    std::unique_lock lock(mu_);
    if (entries_.count(r.Type)) Panic(std::string(kind_) + " already registered: " + r.Type);
    std::string type = r.Type;
    entries_.emplace(std::move(type), std::move(r));
  }

  std::optional<Registration> Find(const std::string& type) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(type);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<Registration> List() const {
    std::shared_lock lock(mu_);
    std::vector<Registration> out;
    out.reserve(entries_.size());
    for (const auto& [k, r] : entries_) out.push_back(r);
    return out;
  }

 private:
  const char* kind_;
  const char* newMissing_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Registration> entries_;
};

}  // namespace velmora
