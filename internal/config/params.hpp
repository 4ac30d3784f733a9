// Declaring parameters as data, from which the JSON Schema of "params" is
// built, and the shared wording of a parameter's error (the tables of
// internal/config/param-table.hpp read them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace velmora::config {

// "TYPE KEY error: %w" around a getter error.
Error ParamError(std::string_view type, std::string_view key, const Error& cause);

// One parameter of a type, declared as data.
class Param {
 public:
  explicit Param(std::string key) : key_(std::move(key)) {}
  Param& String() { return Kind("string"); }
  Param& Integer() { return Kind("integer"); }
  Param& Number() { return Kind("number"); }
  Param& Boolean() { return Kind("boolean"); }
  Param& Array(Value items) {
    items_ = std::move(items);
    return Kind("array");
  }
  Param& Object() { return Kind("object"); }
  Param& Kind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }
  Param& Title(std::string t) {
    title_ = std::move(t);
    return *this;
  }
  Param& Description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  Param& Default(Value v) {
    default_ = std::move(v);
    return *this;
  }
  Param& Default(const char* s) { return Default(Value::OfString(s)); }
  Param& Default(double d) { return Default(Value::OfFloat64(d)); }
  Param& Default(int d) { return Default(Value::OfFloat64(d)); }
  Param& Default(bool b) { return Default(Value::OfBool(b)); }
  Param& Enum(std::vector<Value> values) {
    enum_ = std::move(values);
    return *this;
  }
  Param& Enum(std::initializer_list<const char*> values);
  Param& Minimum(double m) {
    minimum_ = m;
    return *this;
  }
  Param& Maximum(double m) {
    maximum_ = m;
    return *this;
  }
  Param& MinLength(int64_t n) {
    minLength_ = n;
    return *this;
  }
  Param& Pattern(std::string p) {
    pattern_ = std::move(p);
    return *this;
  }
  Param& Required(bool r = true) {
    required_ = r;
    return *this;
  }
  // Any further keyword of the property schema.
  Param& Extra(std::string keyword, Value v) {
    extra_.Set(std::move(keyword), std::move(v));
    return *this;
  }

  const std::string& Key() const { return key_; }
  bool IsRequired() const { return required_; }
  const std::optional<Value>& DefaultValue() const { return default_; }
  Value PropertySchema() const;

 private:
  std::string key_;
  std::string kind_;
  std::string title_;
  std::string description_;
  std::optional<Value> default_;
  std::vector<Value> enum_;
  std::optional<double> minimum_, maximum_;
  std::optional<int64_t> minLength_;
  std::string pattern_;
  std::optional<Value> items_;
  bool required_ = false;
  Map extra_;
};

// The "params" schema of a type: an object with these properties, the
// required ones listed, nothing else allowed.
Value ParamsSchema(const std::vector<Param>& params);

}  // namespace velmora::config
