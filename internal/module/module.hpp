// The module type registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/common.hpp"
#include "internal/config/config.hpp"

namespace velmora::module {

struct ModuleRegistration {
  std::string Type{};
  std::string Title{};
  std::string Description{};
  std::optional<Value> ParamsSchema{};  // JSON Schema of "params"
  std::function<Result<std::shared_ptr<Module>>(const config::ModuleConfig&)> New{};
};

void RegisterModule(ModuleRegistration registration);
std::optional<ModuleRegistration> FindModule(const std::string& type);
std::vector<ModuleRegistration> ListModules();

}  // namespace velmora::module
