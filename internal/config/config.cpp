/*
 * Reads typed parameters out of a generic map, and converts configuration records to generic
 * values, to JSON text and back from generic values. For the records, describe() lists the fields,
 * field() binds each one to the Codec of its member's type, and the primary Codec walks that list,
 * so nested records and lists are handled by recursion. The public ToValue, ToJSON and FromValue
 * functions at the end only pick the starting Codec. Decoding carries a path along, which ends up
 * in the error message.
 */
#include "internal/config/config.hpp"

#include <cmath>
#include <functional>

#include "internal/common/coerce.hpp"
#include "lib/json/json.hpp"

namespace velmora::config {

// Each sentinel is a function-local static, so it is built on first use, even when another file's
// static initialiser asks for it, and every call returns the same object for Error::Is to compare
// with.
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
  // A missing key and a wrong kind give different errors in every getter. Callers depend on this:
  // a parameter table row falls back to its default on ErrNotFound only, while a value of the
  // wrong kind still fails.
  if (!v) return ErrNotFound();
  if (!v->Is(Kind::String)) return ErrNotString();
  return v->AsString();
}

Result<int64_t> Params::GetInt(std::string_view key) const {
  const Value* v = values_.Find(key);
  if (!v) return ErrNotFound();
  // Unlike the string and bool getters, which demand the exact kind, this accepts whatever
  // GetAnyAsInt can turn into an integer.
  auto i = GetAnyAsInt(*v);
  if (!i) return ErrNotNumber();
  return *i;
}

namespace {
// A number of any accepted kind as T (float64 to float32 rounds to nearest).
template <typename T>
Result<T> NumberAs(const Value* v) {
  // Callers pass the result of Find directly, so null here means the key is absent.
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
    // One element of another kind fails the whole list, and nothing read so far is returned. An
    // empty list is valid and gives an empty vector.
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

// Each record is described once, as a table of fields in declaration order;
// the generic form, the JSON text (in that order, as the records' readers
// know it) and the decoding all walk that table.
namespace {

// The arguments are the kind found, the kind wanted and the path. A number given for the API's
// enabled flag reads "json: cannot unmarshal number into field config.api.enabled of type bool".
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
      // All numeric kinds share one name, as JSON has a single number type; kinds that JSON lacks
      // fall back to their own type name.
      return v.IsInteger() || v.IsFloat() ? "number" : v.TypeName();
  }
}

// One field of record R with the member's type hidden behind std::function, so that fields of
// different types fit in one vector.
template <typename R>
struct Field {
  std::string key;
  std::function<bool(const R&)> omitted;  // left out of both forms
  std::function<Value(const R&)> toValue;
  std::function<void(std::string&, const R&)> appendJSON;
  // v is neither absent nor null; at names the place in errors.
  std::function<Error(const Value&, R&, const std::string&)> decode;
};

// The table of record R, in declaration order.
template <typename R>
std::vector<Field<R>> describe();

// The table is built once per record type on first use and shared by every conversion afterwards.
template <typename R>
const std::vector<Field<R>>& fields() {
  static const std::vector<Field<R>> f = describe<R>();
  return f;
}

// How a member of type T is written and read; the primary template is a
// record with a table.
template <typename T>
struct Codec {
  static bool Omitted(const T&) { return false; }
  static Value ToValue(const T& r) {
    Map m;
    for (const auto& f : fields<T>()) {
      if (!f.omitted(r)) m.Set(f.key, f.toValue(r));
    }
    return Value::OfMap(std::move(m));
  }
  static void Append(std::string& out, const T& r) {
    out += '{';
    // A flag decides on the comma rather than the position, because omitted fields leave gaps. A
    // module with id "a", type "b" and no parameters gives {"id":"a","type":"b"}.
    bool first = true;
    for (const auto& f : fields<T>()) {
      if (f.omitted(r)) continue;
      if (!first) out += ',';
      first = false;
      json::AppendString(out, f.key);
      out += ':';
      f.appendJSON(out, r);
    }
    out += '}';
  }
  // Walks the table and not the input, so keys that no field names are ignored. A failure can
  // leave r partly filled; the list and optional codecs and FromValue decode into a local and drop
  // it in that case.
  static Error Decode(const Value& v, T& r, const std::string& at) {
    if (!v.Is(Kind::Map)) return KindError(JsonKindName(v), "object", at);
    for (const auto& f : fields<T>()) {
      const Value* fv = v.AsMap().Find(f.key);
      // An absent or null field keeps the member's initial value, so an empty api object gives
      // Enabled false and Port 0. This is also how an optional list stays absent.
      if (!fv || fv->IsNil()) continue;
      if (Error err = f.decode(*fv, r, at + "." + f.key)) return err;
    }
    return Error();
  }
};

template <>
struct Codec<std::string> {
  static bool Omitted(const std::string&) { return false; }
  static Value ToValue(const std::string& s) { return Value::OfString(s); }
  static void Append(std::string& out, const std::string& s) { json::AppendString(out, s); }
  static Error Decode(const Value& v, std::string& s, const std::string& at) {
    if (!v.Is(Kind::String)) return KindError(JsonKindName(v), "string", at);
    s = v.AsString();
    return Error();
  }
};

template <>
struct Codec<bool> {
  static bool Omitted(bool) { return false; }
  static Value ToValue(bool b) { return Value::OfBool(b); }
  static void Append(std::string& out, bool b) { out += b ? "true" : "false"; }
  static Error Decode(const Value& v, bool& b, const std::string& at) {
    if (!v.Is(Kind::Bool)) return KindError(JsonKindName(v), "bool", at);
    b = v.AsBool();
    return Error();
  }
};

template <>
struct Codec<int64_t> {
  static bool Omitted(int64_t) { return false; }
  static Value ToValue(int64_t i) { return Value::OfInt(i); }
  static void Append(std::string& out, int64_t i) { out += std::to_string(i); }
  static Error Decode(const Value& v, int64_t& i, const std::string& at) {
    auto n = GetAnyAsInt(v);
    if (!n) return KindError(JsonKindName(v), "int", at);
    i = *n;
    return Error();
  }
};

// Parameters are left out when there are none.
template <>
struct Codec<Params> {
  // Leaving the key out loses nothing, since decoding a record without it leaves the parameters
  // empty.
  static bool Omitted(const Params& p) { return p.empty(); }
  static Value ToValue(const Params& p) { return Value::OfMap(p.Values()); }
  static void Append(std::string& out, const Params& p) {
    // Parameter values are JSON kinds after loading; anything the encoder
    // refuses (NaN) prints as null rather than breaking the document.
    std::string enc;
    // A returned error tests true, so this branch is the failure. The text goes to a separate
    // string first so that a partly written value never reaches out. One refused value turns the
    // whole params object into null, which decodes as no parameters.
    if (json::AppendEncoded(enc, Value::OfMap(p.Values()))) {
      out += "null";
    } else {
      out += enc;
    }
  }
  static Error Decode(const Value& v, Params& p, const std::string& at) {
    if (!v.Is(Kind::Map)) return KindError(JsonKindName(v), "object", at);
    p = Params(v.AsMap());
    return Error();
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static bool Omitted(const std::vector<T>&) { return false; }
  static Value ToValue(const std::vector<T>& items) {
    List l;
    l.reserve(items.size());
    for (const auto& i : items) l.push_back(Codec<T>::ToValue(i));
    return Value::OfList(std::move(l));
  }
  static void Append(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      Codec<T>::Append(out, items[i]);
    }
    out += ']';
  }
  static Error Decode(const Value& v, std::vector<T>& items, const std::string& at) {
    if (!v.Is(Kind::List)) return KindError(JsonKindName(v), "array", at);
    // Items gather in a local list and replace the target only once all have decoded, so a failure
    // leaves items as it was.
    std::vector<T> out;
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      T item{};
      // The index joins the path, so a bad id in the second module is reported at
      // config.modules[1].id. The null check of the record codec covers fields, not list items: a
      // null item reaches the item's codec and is refused as "null".
      if (Error err = Codec<T>::Decode(v.AsList()[i], item, at + "[" + std::to_string(i) + "]")) return err;
      out.push_back(std::move(item));
    }
    items = std::move(out);
    return Error();
  }
};

// An absent list is null in both forms.
template <typename T>
struct Codec<std::optional<T>> {
  // Never omitted, so that absent and empty stay distinct in the text: an absent list prints null
  // and an empty one prints [].
  static bool Omitted(const std::optional<T>&) { return false; }
  static Value ToValue(const std::optional<T>& v) { return v ? Codec<T>::ToValue(*v) : Value(); }
  static void Append(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Append(out, *v);
    } else {
      out += "null";
    }
  }
  static Error Decode(const Value& v, std::optional<T>& out, const std::string& at) {
    // Null does not arrive here from a record field, because the record codec skips it first; a
    // successful decode therefore always sets the optional, even to an empty list.
    T item{};
    if (Error err = Codec<T>::Decode(v, item, at)) return err;
    out = std::move(item);
    return Error();
  }
};

// M is deduced from the member pointer and selects the Codec, so a table row needs only a key and
// a member. A member of a new type needs a Codec specialisation, or its own describe() if it is a
// record.
template <typename R, typename M>
Field<R> field(std::string key, M R::*member) {
  return Field<R>{
      .key = std::move(key),
      .omitted = [member](const R& r) { return Codec<M>::Omitted(r.*member); },
      .toValue = [member](const R& r) { return Codec<M>::ToValue(r.*member); },
      .appendJSON = [member](std::string& out, const R& r) { Codec<M>::Append(out, r.*member); },
      .decode = [member](const Value& v, R& r, const std::string& at) { return Codec<M>::Decode(v, r.*member, at); },
  };
}

// The specialisations go from inner records to outer ones. Using field() on a record member
// instantiates that record's Codec, which calls its describe(), and an explicit specialisation
// must be declared before such a use. R is deduced from the return type.
template <>
std::vector<Field<ApiConfig>> describe() {
  return {field("enabled", &ApiConfig::Enabled), field("port", &ApiConfig::Port)};
}

template <>
std::vector<Field<ModuleConfig>> describe() {
  return {field("id", &ModuleConfig::Id), field("type", &ModuleConfig::Type), field("params", &ModuleConfig::Params)};
}

template <>
std::vector<Field<ProcessorConfig>> describe() {
  return {field("type", &ProcessorConfig::Type), field("params", &ProcessorConfig::Params)};
}

template <>
std::vector<Field<RouteConfig>> describe() {
  return {field("input", &RouteConfig::Input), field("processors", &RouteConfig::Processors)};
}

template <>
std::vector<Field<Config>> describe() {
  return {field("api", &Config::Api), field("modules", &Config::Modules), field("routes", &Config::Routes)};
}

// ModuleError and RouteError: the entry that failed, where, and why.
template <typename E>
std::vector<Field<E>> describeError() {
  // Shared because both error records use the same member names; E::Config differs in type, and
  // field() picks the matching Codec for each.
  return {field("index", &E::Index), field("config", &E::Config), field("error", &E::Error)};
}
template <>
std::vector<Field<ModuleError>> describe() {
  return describeError<ModuleError>();
}
template <>
std::vector<Field<RouteError>> describe() {
  return describeError<RouteError>();
}

// Works for lists as well as records: an empty error list gives [].
template <typename T>
std::string toJSON(const T& v) {
  std::string out;
  Codec<T>::Append(out, v);
  return out;
}

}  // namespace

// These overloads are the way in from other files, as the codecs have internal linkage.
Value ToValue(const ApiConfig& c) { return Codec<ApiConfig>::ToValue(c); }
Value ToValue(const ModuleConfig& c) { return Codec<ModuleConfig>::ToValue(c); }
Value ToValue(const ProcessorConfig& c) { return Codec<ProcessorConfig>::ToValue(c); }
Value ToValue(const RouteConfig& c) { return Codec<RouteConfig>::ToValue(c); }
Value ToValue(const Config& c) { return Codec<Config>::ToValue(c); }
Value ToValue(const ModuleError& e) { return Codec<ModuleError>::ToValue(e); }
Value ToValue(const RouteError& e) { return Codec<RouteError>::ToValue(e); }

std::string ToJSON(const Config& c) { return toJSON(c); }
std::string ToJSON(const std::vector<ModuleError>& errors) { return toJSON(errors); }
std::string ToJSON(const std::vector<RouteError>& errors) { return toJSON(errors); }

Result<Config> FromValue(const Value& v) {
  Config c;
  // Null at the top means a default configuration, with the API disabled and both lists absent.
  // The record codec would refuse it, since it skips null only for fields.
  if (v.IsNil()) return c;
  if (Error err = Codec<Config>::Decode(v, c, "config")) return err;
  return c;
}

}  // namespace velmora::config
