/*
 * Turns parameters declared as data into JSON Schema values. ParamsSchema walks the list once,
 * taking each property's schema from PropertySchema and collecting the required keys on the way.
 * ParamError words a getter's failure and wraps its cause through the %w verb.
 */
#include "internal/config/params.hpp"

namespace velmora::config {

Error ParamError(std::string_view type, std::string_view key, const Error& cause) {
  // Two separators and the fixed text need 11 bytes, so 12 leaves one spare: type "a" and key "b"
  // reserve 14 and use 13.
  std::string format;
  format.reserve(type.size() + key.size() + 12);
  format.append(type);
  format += ' ';
  format.append(key);
  format += " error: %w";
  return Error::Wrap(format, cause);
}

Param& Param::Enum(std::initializer_list<const char*> values) {
  enum_.clear();
  for (const char* v : values) enum_.push_back(Value::OfString(v));
  return *this;
}

Value Param::PropertySchema() const {
  Map m = extra_;
  if (!kind_.empty()) m.Set("type", Value::OfString(kind_));
  if (!title_.empty()) m.Set("title", Value::OfString(title_));
  if (!description_.empty()) m.Set("description", Value::OfString(description_));
  // Tests presence, not value, so a default of false, 0 or "" is still written.
  if (default_) m.Set("default", *default_);
  if (!enum_.empty()) m.Set("enum", Value::OfList(enum_));
  if (minimum_) m.Set("minimum", Value::OfFloat64(*minimum_));
  if (maximum_) m.Set("maximum", Value::OfFloat64(*maximum_));
  if (minLength_) m.Set("minLength", Value::OfFloat64(static_cast<double>(*minLength_)));
  if (!pattern_.empty()) m.Set("pattern", Value::OfString(pattern_));
  if (items_) m.Set("items", *items_);
  return Value::OfMap(std::move(m));
}

Value ParamsSchema(const std::vector<Param>& params) {
  Map props;
  List required;
  for (const auto& p : params) {
    props.Set(p.Key(), p.PropertySchema());
    if (p.IsRequired()) required.push_back(Value::OfString(p.Key()));
  }
  Map schema;
  schema.Set("type", Value::OfString("object"));
  schema.Set("properties", Value::OfMap(std::move(props)));
  // Set even when the list is empty.
  schema.Set("required", Value::OfList(std::move(required)));
  schema.Set("additionalProperties", Value::OfBool(false));
  return Value::OfMap(std::move(schema));
}

}  // namespace velmora::config
