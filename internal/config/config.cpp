#include "internal/config/config.hpp"

#include <cmath>

#include "internal/common/coerce.hpp"
#include "lib/json/json.hpp"

namespace velmora::config {

#define VELMORA_SENTINEL(name, text)           \
  const Error& name() {                        \
    static const Error e = Error::New(text);   \
    return e;                                  \
  }
VELMORA_SENTINEL(ErrNotFound, "not found")
VELMORA_SENTINEL(ErrNotString, "not a string")
VELMORA_SENTINEL(ErrNotNumber, "not a number")
VELMORA_SENTINEL(ErrNotBoolean, "not a boolean")
VELMORA_SENTINEL(ErrNotSlice, "not a slice")
VELMORA_SENTINEL(ErrNotStringSlice, "not a string slice")
VELMORA_SENTINEL(ErrNotIntSlice, "not an int slice")
VELMORA_SENTINEL(ErrNotByteSlice, "not a byte slice")
#undef VELMORA_SENTINEL

Result<std::string> Params::GetString(std::string_view key) const {
  const Value* v = values_.Find(key);
  if (!v) return ErrNotFound();
  if (!v->Is(Kind::String)) return ErrNotString();
  return v->AsString();
}

Result<int64_t> Params::GetInt(std::string_view key) const {
  const Value* v = values_.Find(key);
  if (!v) return ErrNotFound();
  auto i = GetAnyAsInt(*v);
  if (!i) return ErrNotNumber();
  return *i;
}

namespace {
// A number of any accepted kind as T (float64 to float32 rounds to nearest).
template <typename T>
Result<T> NumberAs(const Value* v) {
  if (!v) return ErrNotFound();
  switch (v->kind()) {
    case Kind::Float32:
      return static_cast<T>(v->AsFloat32());
    case Kind::Float64:
      return static_cast<T>(v->AsFloat64());
    case Kind::Int:
      return static_cast<T>(v->AsInt());
    case Kind::Uint:
    case Kind::Uint8:
      return static_cast<T>(v->AsUint());
    default:
      return ErrNotNumber();
  }
}
}  // namespace

Result<float> Params::GetFloat32(std::string_view key) const { return NumberAs<float>(values_.Find(key)); }

Result<double> Params::GetFloat64(std::string_view key) const { return NumberAs<double>(values_.Find(key)); }

Result<bool> Params::GetBool(std::string_view key) const {
  const Value* v = values_.Find(key);
  if (!v) return ErrNotFound();
  if (!v->Is(Kind::Bool)) return ErrNotBoolean();
  return v->AsBool();
}

Result<std::vector<std::string>> Params::GetStringSlice(std::string_view key) const {
  const Value* v = values_.Find(key);
  if (!v) return ErrNotFound();
  if (!v->Is(Kind::List)) return ErrNotSlice();
  std::vector<std::string> out;
  out.reserve(v->AsList().size());
  for (const auto& e : v->AsList()) {
    if (!e.Is(Kind::String)) return ErrNotStringSlice();
    out.push_back(e.AsString());
  }
  return out;
}

Result<std::vector<int64_t>> Params::GetIntSlice(std::string_view key) const {
  const Value* v = values_.Find(key);
  if (!v) return ErrNotFound();
  auto out = GetAnyAsIntSlice(*v);
  if (!out) return ErrNotIntSlice();
  return *out;
}

Result<Bytes> Params::GetByteSlice(std::string_view key) const {
  const Value* v = values_.Find(key);
  if (!v) return ErrNotFound();
  auto out = GetAnyAsByteSlice(*v);
  if (!out) return ErrNotByteSlice();
  return out->AsBytes();
}

Value ToValue(const ApiConfig& c) {
  Map m;
  m.Set("enabled", Value::OfBool(c.Enabled));
  m.Set("port", Value::OfInt(c.Port));
  return Value::OfMap(std::move(m));
}

Value ToValue(const ModuleConfig& c) {
  Map m;
  m.Set("id", Value::OfString(c.Id));
  m.Set("type", Value::OfString(c.Type));
  if (!c.Params.empty()) m.Set("params", Value::OfMap(c.Params.Values()));
  return Value::OfMap(std::move(m));
}

Value ToValue(const ProcessorConfig& c) {
  Map m;
  m.Set("type", Value::OfString(c.Type));
  if (!c.Params.empty()) m.Set("params", Value::OfMap(c.Params.Values()));
  return Value::OfMap(std::move(m));
}

template <typename T>
static Value ListValue(const std::optional<std::vector<T>>& items) {
  if (!items) return Value();
  List l;
  l.reserve(items->size());
  for (const auto& i : *items) l.push_back(ToValue(i));
  return Value::OfList(std::move(l));
}

Value ToValue(const RouteConfig& c) {
  Map m;
  m.Set("input", Value::OfString(c.Input));
  m.Set("processors", ListValue(c.Processors));
  return Value::OfMap(std::move(m));
}

Value ToValue(const Config& c) {
  Map m;
  m.Set("api", ToValue(c.Api));
  m.Set("modules", ListValue(c.Modules));
  m.Set("routes", ListValue(c.Routes));
  return Value::OfMap(std::move(m));
}

Value ToValue(const ModuleError& e) {
  Map m;
  m.Set("index", Value::OfInt(e.Index));
  m.Set("config", ToValue(e.Config));
  m.Set("error", Value::OfString(e.Error));
  return Value::OfMap(std::move(m));
}

Value ToValue(const RouteError& e) {
  Map m;
  m.Set("index", Value::OfInt(e.Index));
  m.Set("config", ToValue(e.Config));
  m.Set("error", Value::OfString(e.Error));
  return Value::OfMap(std::move(m));
}

// JSON in declaration order of the records, as their readers know it.
namespace {

void Key(std::string& out, std::string_view k) {
  json::AppendString(out, k);
  out += ':';
}

void Append(std::string& out, const Params& p) {
  // Parameter values are JSON kinds after loading; anything the encoder
  // refuses (NaN) prints as null rather than breaking the document.
  std::string enc;
  if (json::AppendEncoded(enc, Value::OfMap(p.Values()))) {
    out += "null";
  } else {
    out += enc;
  }
}

void Append(std::string& out, const ApiConfig& c) {
  out += "{\"enabled\":";
  out += c.Enabled ? "true" : "false";
  out += ",\"port\":";
  out += std::to_string(c.Port);
  out += '}';
}

void Append(std::string& out, const ModuleConfig& c) {
  out += '{';
  Key(out, "id");
  json::AppendString(out, c.Id);
  out += ',';
  Key(out, "type");
  json::AppendString(out, c.Type);
  if (!c.Params.empty()) {
    out += ',';
    Key(out, "params");
    Append(out, c.Params);
  }
  out += '}';
}

void Append(std::string& out, const ProcessorConfig& c) {
  out += '{';
  Key(out, "type");
  json::AppendString(out, c.Type);
  if (!c.Params.empty()) {
    out += ',';
    Key(out, "params");
    Append(out, c.Params);
  }
  out += '}';
}

void Append(std::string& out, const RouteConfig& c);

template <typename T>
void AppendList(std::string& out, const std::optional<std::vector<T>>& items) {
  if (!items) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < items->size(); ++i) {
    if (i) out += ',';
    Append(out, (*items)[i]);
  }
  out += ']';
}

void Append(std::string& out, const RouteConfig& c) {
  out += '{';
  Key(out, "input");
  json::AppendString(out, c.Input);
  out += ',';
  Key(out, "processors");
  AppendList(out, c.Processors);
  out += '}';
}

template <typename E>
void AppendError(std::string& out, const E& e) {
  out += '{';
  Key(out, "index");
  out += std::to_string(e.Index);
  out += ',';
  Key(out, "config");
  Append(out, e.Config);
  out += ',';
  Key(out, "error");
  json::AppendString(out, e.Error);
  out += '}';
}

}  // namespace

std::string ToJSON(const Config& c) {
  std::string out = "{";
  Key(out, "api");
  Append(out, c.Api);
  out += ',';
  Key(out, "modules");
  AppendList(out, c.Modules);
  out += ',';
  Key(out, "routes");
  AppendList(out, c.Routes);
  out += '}';
  return out;
}

std::string ToJSON(const std::vector<ModuleError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ',';
    AppendError(out, errors[i]);
  }
  return out + "]";
}

std::string ToJSON(const std::vector<RouteError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ',';
    AppendError(out, errors[i]);
  }
  return out + "]";
}

namespace {

Error KindError(std::string_view got, std::string_view want, std::string_view where) {
  return Error::New("json: cannot unmarshal " + std::string(got) + " into field " + std::string(where) + " of type " +
                    std::string(want));
}

std::string_view JsonKindName(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Map:
      return "object";
    case Kind::List:
      return "array";
    case Kind::Nil:
      return "null";
    default:
      return v.IsInteger() || v.IsFloat() ? "number" : v.TypeName();
  }
}

Error GetString(const Map& m, std::string_view key, std::string& out, std::string_view where) {
  const Value* v = m.Find(key);
  if (!v || v->IsNil()) return Error();
  if (!v->Is(Kind::String)) return KindError(JsonKindName(*v), "string", std::string(where) + "." + std::string(key));
  out = v->AsString();
  return Error();
}

Error GetParams(const Map& m, Params& out, std::string_view where) {
  const Value* v = m.Find("params");
  if (!v || v->IsNil()) return Error();
  if (!v->Is(Kind::Map)) return KindError(JsonKindName(*v), "object", std::string(where) + ".params");
  out = Params(v->AsMap());
  return Error();
}

template <typename T, typename F>
Error GetList(const Map& m, std::string_view key, std::optional<std::vector<T>>& out, std::string_view where, F each) {
  const Value* v = m.Find(key);
  if (!v || v->IsNil()) return Error();
  std::string place = std::string(where) + "." + std::string(key);
  if (!v->Is(Kind::List)) return KindError(JsonKindName(*v), "array", place);
  std::vector<T> items;
  for (size_t i = 0; i < v->AsList().size(); ++i) {
    const Value& e = v->AsList()[i];
    std::string at = place + "[" + std::to_string(i) + "]";
    if (!e.Is(Kind::Map)) return KindError(JsonKindName(e), "object", at);
    T item;
    if (auto err = each(e.AsMap(), item, at)) return err;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Error();
}

Error DecodeProcessor(const Map& m, ProcessorConfig& p, const std::string& at) {
  if (auto err = GetString(m, "type", p.Type, at)) return err;
  return GetParams(m, p.Params, at);
}

}  // namespace

Result<Config> FromValue(const Value& v) {
  Config c;
  if (v.IsNil()) return c;
  if (!v.Is(Kind::Map)) return KindError(JsonKindName(v), "object", "config");
  const Map& root = v.AsMap();
  if (const Value* api = root.Find("api"); api && !api->IsNil()) {
    if (!api->Is(Kind::Map)) return KindError(JsonKindName(*api), "object", "config.api");
    if (const Value* en = api->AsMap().Find("enabled"); en && !en->IsNil()) {
      if (!en->Is(Kind::Bool)) return KindError(JsonKindName(*en), "bool", "config.api.enabled");
      c.Api.Enabled = en->AsBool();
    }
    if (const Value* port = api->AsMap().Find("port"); port && !port->IsNil()) {
      auto p = GetAnyAsInt(*port);
      if (!p) return KindError(JsonKindName(*port), "int", "config.api.port");
      c.Api.Port = *p;
    }
  }
  if (auto err = GetList<ModuleConfig>(root, "modules", c.Modules, "config",
                                       [](const Map& m, ModuleConfig& mc, const std::string& at) -> Error {
                                         if (auto e = GetString(m, "id", mc.Id, at)) return e;
                                         if (auto e = GetString(m, "type", mc.Type, at)) return e;
                                         return GetParams(m, mc.Params, at);
                                       })) {
    return err;
  }
  if (auto err = GetList<RouteConfig>(root, "routes", c.Routes, "config",
                                      [](const Map& m, RouteConfig& rc, const std::string& at) -> Error {
                                        if (auto e = GetString(m, "input", rc.Input, at)) return e;
                                        return GetList<ProcessorConfig>(m, "processors", rc.Processors, at,
                                                                        DecodeProcessor);
                                      })) {
    return err;
  }
  return c;
}

}  // namespace velmora::config
