// First-use lookup of a module by id for the processors that work on a
// module's contract (key-value, database). Once found, the reference is
// kept; concurrent first payloads may each look it up.
#pragma once

#include <atomic>
#include <string>

#include "internal/common/common.hpp"

namespace velmora::processor {

template <typename Contract>
class ModuleRef {
 public:
  ModuleRef(std::string type, std::string moduleId, const char* contractName)
      : type_(std::move(type)), moduleId_(std::move(moduleId)), contractName_(contractName) {}

  // The module, or the step's error.
  Result<Contract*> Resolve(const WrappedPayload& wp) const {
    if (Contract* c = cached_.load(std::memory_order_acquire)) return c;
    if (!wp.Modules) return Error::New(type_ + " wrapped payload has no modules");
    auto it = wp.Modules->find(moduleId_);
    if (it == wp.Modules->end() || !it->second) {
      return Error::New(type_ + " unable to find module with id: " + moduleId_);
    }
    auto* c = dynamic_cast<Contract*>(it->second.get());
    if (!c) return Error::New(type_ + " module with id " + moduleId_ + " is not a " + contractName_);
    cached_.store(c, std::memory_order_release);
    return c;
  }
  const std::string& ModuleId() const { return moduleId_; }

 private:
  std::string type_;
  std::string moduleId_;
  const char* contractName_;
  // The router drops modules and routes together, so the module outlives
  // every use of this reference.
  mutable std::atomic<Contract*> cached_{nullptr};
};

}  // namespace velmora::processor
