// A type's parameters as one table: each row declares a key with its schema
// (kind, title, default, enum, bounds, required) and the member of the
// type's parameter struct it is read into. The same table yields the
// "params" schema, fills the defaults, reads and checks the values and
// words the errors ("TYPE KEY error: %w").
//
//   struct P { std::string Address; int64_t Port = 0; };
//   const config::ParamTable<P> kParams(kType, {
//       config::String("address", &P::Address).Title("Address").Required(),
//       config::Int("port", &P::Port).Title("Port").Minimum(1024).Default(9000),
//   });
//   ... .ParamsSchema = kParams.Schema(),
//   ... auto p = kParams.Read(cfg.Params); if (!p) return p.error();
//
// A row may turn what it read into the member's type (a template, a
// framing method): String("template", &P::Template, parse). A Rule between
// rows checks or derives from what the rows above it read, so that each
// error comes at the point where the type has always reported it.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/config/params.hpp"

namespace velmora::config {

namespace table_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// How a kind is read from Params and shown in the schema.
template <typename T>
struct Kind;
template <>
struct Kind<std::string> {
  static Result<std::string> Get(const Params& p, std::string_view k) { return p.GetString(k); }
  static Value Schema(const std::string& v) { return Value::OfString(v); }
};
template <>
struct Kind<int64_t> {
  static Result<int64_t> Get(const Params& p, std::string_view k) { return p.GetInt(k); }
  static Value Schema(int64_t v) { return Value::OfFloat64(static_cast<double>(v)); }
};
template <>
struct Kind<double> {
  static Result<double> Get(const Params& p, std::string_view k) { return p.GetFloat64(k); }
  static Value Schema(double v) { return Value::OfFloat64(v); }
};
template <>
struct Kind<float> {
  static Result<float> Get(const Params& p, std::string_view k) { return p.GetFloat32(k); }
  static Value Schema(float v) { return Value::OfFloat64(static_cast<double>(v)); }
};
template <>
struct Kind<bool> {
  static Result<bool> Get(const Params& p, std::string_view k) { return p.GetBool(k); }
  static Value Schema(bool v) { return Value::OfBool(v); }
};
template <>
struct Kind<std::vector<std::string>> {
  static Result<std::vector<std::string>> Get(const Params& p, std::string_view k) { return p.GetStringSlice(k); }
  static Value Schema(const std::vector<std::string>& v) {
    List l;
    for (const auto& s : v) l.push_back(Value::OfString(s));
    return Value::OfList(std::move(l));
  }
};
template <>
struct Kind<std::vector<int64_t>> {
  static Result<std::vector<int64_t>> Get(const Params& p, std::string_view k) { return p.GetIntSlice(k); }
  static Value Schema(const std::vector<int64_t>& v) {
    List l;
    for (int64_t i : v) l.push_back(Value::OfFloat64(static_cast<double>(i)));
    return Value::OfList(std::move(l));
  }
};
template <>
struct Kind<Bytes> {
  static Result<Bytes> Get(const Params& p, std::string_view k) { return p.GetByteSlice(k); }
  static Value Schema(const Bytes& v) { return Value::OfBytes(v); }
};
// Any value as the configuration holds it (objects, mixed lists).
template <>
struct Kind<Value> {
  static Result<Value> Get(const Params& p, std::string_view k) {
    const Value* v = p.Find(k);
    if (!v) return ErrNotFound();
    return *v;
  }
  static Value Schema(const Value& v) { return v; }
};

}  // namespace table_detail

// One row of a ParamTable<S>: the key's schema (a Param) and the member of S it
// is read into (T, or std::optional<T> to tell an absent key from a given
// one). R is the kind read from the parameters; when it is not T, a
// conversion turns the read value into T and its error is returned as it is.
// Default(v) sets the schema default and the value taken when the key is
// absent; Check(f) refuses a read value with f's error, returned as it is
// (the type words it).
template <typename S, typename M, typename R = typename table_detail::Unwrap<M>::type>
class Row {
 public:
  using T = typename table_detail::Unwrap<M>::type;
  using Convert = std::function<Result<T>(R)>;

  Row(Param param, M S::*member, Convert convert = nullptr)
      : param_(std::move(param)), member_(member), convert_(std::move(convert)) {}

  Row& Title(std::string t) { return With([&](Param& p) { p.Title(std::move(t)); }); }
  Row& Description(std::string d) { return With([&](Param& p) { p.Description(std::move(d)); }); }
  Row& Enum(std::vector<Value> v) { return With([&](Param& p) { p.Enum(std::move(v)); }); }
  Row& Enum(std::initializer_list<const char*> v) { return With([&](Param& p) { p.Enum(v); }); }
  // Numbers as the schema writes them (JSON numbers).
  Row& EnumNumbers(std::initializer_list<double> v) {
    std::vector<Value> values;
    for (double d : v) values.push_back(Value::OfFloat64(d));
    return Enum(std::move(values));
  }
  Row& Minimum(double m) { return With([&](Param& p) { p.Minimum(m); }); }
  Row& Maximum(double m) { return With([&](Param& p) { p.Maximum(m); }); }
  Row& MinLength(int64_t n) { return With([&](Param& p) { p.MinLength(n); }); }
  Row& Pattern(std::string s) { return With([&](Param& p) { p.Pattern(std::move(s)); }); }
  Row& Extra(std::string keyword, Value v) { return With([&](Param& p) { p.Extra(std::move(keyword), std::move(v)); }); }
  // Listed in the schema's "required" and refused when absent.
  Row& Required() {
    required_ = true;
    return With([](Param& p) { p.Required(); });
  }
  // Refused when absent although the schema does not list it.
  Row& RequiredUnlisted() {
    required_ = true;
    return *this;
  }
  Row& Default(R v) {
    param_.Default(table_detail::Kind<R>::Schema(v));
    default_ = std::move(v);
    return *this;
  }
  // A schema default that the reader does not apply (the member's own
  // initial value, or the type's logic, stands for it).
  Row& SchemaDefault(Value v) { return With([&](Param& p) { p.Default(std::move(v)); }); }
  Row& Check(std::function<Error(const R&)> check) {
    checks_.push_back(std::move(check));
    return *this;
  }
  // Read only when the rows above have read what makes this key mean
  // something; otherwise the key is not looked at.
  Row& When(std::function<bool(const S&)> condition) {
    when_ = std::move(condition);
    return *this;
  }
  // Read right after the row of key instead of in table order (the schema
  // keeps the table order).
  Row& ReadAfter(std::string key) {
    readAfter_ = std::move(key);
    return *this;
  }

  const Param& Declaration() const { return param_; }
  const std::string& ReadsAfter() const { return readAfter_; }

  // Reads the key into s; "TYPE KEY error: %w" around a getter error.
  Error Read(std::string_view type, const Params& p, S& s) const {
    if (when_ && !when_(s)) return Error();
    auto v = table_detail::Kind<R>::Get(p, param_.Key());
    if (!v) {
      if (!required_ && v.error().Is(ErrNotFound())) {
        if (default_) return Store(*default_, s);
        return Error();
      }
      return ParamError(type, param_.Key(), v.error());
    }
    for (const auto& check : checks_) {
      if (Error err = check(*v)) return err;
    }
    return Store(std::move(v).value(), s);
  }

 private:
  template <typename F>
  Row& With(F f) {
    f(param_);
    return *this;
  }
  Error Store(R v, S& s) const {
    if constexpr (std::is_same_v<R, T>) {
      if (!convert_) {
        s.*member_ = std::move(v);
        return Error();
      }
    }
    auto t = convert_(std::move(v));
    if (!t) return t.error();
    s.*member_ = std::move(t).value();
    return Error();
  }

  Param param_;
  M S::*member_;
  Convert convert_;
  bool required_ = false;
  std::optional<R> default_;
  std::vector<std::function<Error(const R&)>> checks_;
  std::function<bool(const S&)> when_;
  std::string readAfter_;
};

// A step between rows: checks what the rows above read (a bound between two
// keys) or derives a member from it; its error is returned as it is.
template <typename S>
struct Rule {
  template <typename F>
  explicit Rule(F f) : apply(std::move(f)) {}
  std::function<Error(S&)> apply;
};

// Row constructors, by the kind the schema shows. The three-argument forms
// convert what they read into the member's type.
template <typename S, typename M>
Row<S, M> String(std::string key, M S::*m) {
  return Row<S, M>(Param(std::move(key)).String(), m);
}
template <typename S, typename M, typename F>
Row<S, M, std::string> String(std::string key, M S::*m, F convert) {
  return Row<S, M, std::string>(Param(std::move(key)).String(), m, std::move(convert));
}
template <typename S, typename M>
Row<S, M> Int(std::string key, M S::*m) {
  return Row<S, M>(Param(std::move(key)).Integer(), m);
}
template <typename S, typename M>
Row<S, M> Number(std::string key, M S::*m) {
  return Row<S, M>(Param(std::move(key)).Number(), m);
}
template <typename S, typename M>
Row<S, M> Bool(std::string key, M S::*m) {
  return Row<S, M>(Param(std::move(key)).Boolean(), m);
}
// A list whose items have the given schema (e.g. {"type": "string"}).
template <typename S, typename M>
Row<S, M> List(std::string key, M S::*m, Value items) {
  return Row<S, M>(Param(std::move(key)).Array(std::move(items)), m);
}
template <typename S, typename M>
Row<S, M> StringList(std::string key, M S::*m) {
  return List(std::move(key), m, Value::OfMap(Map{{"type", Value::OfString("string")}}));
}
// Any kind; the schema says what it accepts through Extra/Kind.
template <typename S, typename M>
Row<S, M> Any(std::string key, M S::*m, std::string schemaKind = "") {
  Param p(std::move(key));
  if (!schemaKind.empty()) p.Kind(std::move(schemaKind));
  return Row<S, M>(std::move(p), m);
}

// The table of one type.
template <typename S>
class ParamTable {
 public:
  template <typename... Entries>
  explicit ParamTable(std::string type, Entries... entries) : type_(std::move(type)) {
    (Add(std::move(entries)), ...);
    // Rows read after another key leave their place; several after one key
    // keep their table order (hence placed from the last).
    std::vector<Step> later;
    for (auto it = steps_.begin(); it != steps_.end();) {
      if (it->after.empty()) {
        ++it;
      } else {
        later.push_back(std::move(*it));
        it = steps_.erase(it);
      }
    }
    for (auto step = later.rbegin(); step != later.rend(); ++step) {
      auto at = std::find_if(steps_.begin(), steps_.end(), [&](const Step& s) { return s.key == step->after; });
      steps_.insert(at == steps_.end() ? at : std::next(at), std::move(*step));
    }
  }

  const std::string& Type() const { return type_; }

  // The "params" schema: an object with these properties, the required
  // ones listed, nothing else allowed.
  Value Schema() const { return ParamsSchema(params_); }
  const std::vector<Param>& Params() const { return params_; }

  // Runs every row and rule in reading order; the first failure is the
  // result.
  Result<S> Read(const config::Params& params) const {
    S s{};
    for (const auto& step : steps_) {
      if (Error err = step.run(type_, params, s)) return err;
    }
    return s;
  }

 private:
  struct Step {
    std::string key;    // empty for a rule
    std::string after;  // read after the row of this key
    std::function<Error(std::string_view, const config::Params&, S&)> run;
  };

  template <typename M, typename R>
  void Add(Row<S, M, R> row) {
    params_.push_back(row.Declaration());
    Step step;
    step.key = row.Declaration().Key();
    step.after = row.ReadsAfter();
    step.run = [row = std::move(row)](std::string_view type, const config::Params& p, S& s) {
      return row.Read(type, p, s);
    };
    steps_.push_back(std::move(step));
  }
  void Add(Rule<S> rule) {
    Step step;
    step.run = [apply = std::move(rule.apply)](std::string_view, const config::Params&, S& s) { return apply(s); };
    steps_.push_back(std::move(step));
  }

  std::string type_;
  std::vector<Param> params_;
  std::vector<Step> steps_;
};

// The New of a type's registration: reads the table, then make(cfg,
// params) gives the instance (a Base). The table outlives every call (a
// static).
template <typename Base, typename Config, typename S, typename Make>
std::function<Result<std::shared_ptr<Base>>(const Config&)> NewWith(const ParamTable<S>& table, Make make) {
  return [&table, make = std::move(make)](const Config& cfg) -> Result<std::shared_ptr<Base>> {
    auto params = table.Read(cfg.Params);
    if (!params) return params.error();
    return make(cfg, std::move(params).value());
  };
}

// The make of a type whose instance is just T(cfg, params).
template <typename Base, typename T, typename Config, typename S>
Result<std::shared_ptr<Base>> Construct(const Config& cfg, S params) {
  return std::shared_ptr<Base>(std::make_shared<T>(cfg, std::move(params)));
}

}  // namespace velmora::config
