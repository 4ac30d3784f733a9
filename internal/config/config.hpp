// Configuration records as the file and the control API carry them, and
// typed access to parameters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace velmora::config {

// The getters' fixed errors; compare with Error::Is (also through a wrap).
const Error& ErrNotFound();
const Error& ErrNotString();
const Error& ErrNotNumber();
const Error& ErrNotBoolean();
const Error& ErrNotSlice();
const Error& ErrNotStringSlice();
const Error& ErrNotIntSlice();
const Error& ErrNotByteSlice();

class Params {
 public:
  Params() = default;
  explicit Params(Map values) : values_(std::move(values)) {}

  const Map& Values() const { return values_; }
  Map& Values() { return values_; }
  bool empty() const { return values_.empty(); }
  const Value* Find(std::string_view key) const { return values_.Find(key); }

  Result<std::string> GetString(std::string_view key) const;
  Result<int64_t> GetInt(std::string_view key) const;
  Result<float> GetFloat32(std::string_view key) const;
  Result<double> GetFloat64(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view key) const;
  Result<std::vector<int64_t>> GetIntSlice(std::string_view key) const;
  Result<Bytes> GetByteSlice(std::string_view key) const;

 private:
  Map values_;
};

struct ApiConfig {
  bool Enabled = false;
  int64_t Port = 0;
  bool operator==(const ApiConfig&) const = default;
};

struct ModuleConfig {
  std::string Id;
  std::string Type;
  config::Params Params;
};

struct ProcessorConfig {
  std::string Type;
  config::Params Params;
};

struct RouteConfig {
  std::string Input;
  std::optional<std::vector<ProcessorConfig>> Processors;  // absent: null
};

struct Config {
  ApiConfig Api;
  std::optional<std::vector<ModuleConfig>> Modules;  // absent: null
  std::optional<std::vector<RouteConfig>> Routes;    // absent: null
};

struct ModuleError {
  int64_t Index = 0;
  ModuleConfig Config;
  std::string Error;
};

struct RouteError {
  int64_t Index = 0;
  RouteConfig Config;
  std::string Error;
};

// The generic (JSON kinds) form, as the file and the API carry it.
Value ToValue(const ApiConfig& c);
Value ToValue(const ModuleConfig& c);
Value ToValue(const ProcessorConfig& c);
Value ToValue(const RouteConfig& c);
Value ToValue(const Config& c);
Value ToValue(const ModuleError& e);
Value ToValue(const RouteError& e);

std::string ToJSON(const Config& c);
std::string ToJSON(const std::vector<ModuleError>& errors);
std::string ToJSON(const std::vector<RouteError>& errors);

// From the generic form (after defaults and validation). Kind mismatches
// fail with a message naming the place.
Result<Config> FromValue(const Value& v);

}  // namespace velmora::config
