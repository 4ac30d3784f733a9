// A record with fields of several kinds and methods of every result shape,
// and helpers that run one expression against a payload.
#pragma once

#include <gtest/gtest.h>

#include "lib/expr/expr.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::exprtest {

struct Fader : Record {
  std::string Name;
  double Level = 0;
  int32_t Channel = 0;
  std::string secret;
  const RecordType& Type() const override {
    // One table for all Fader records, built on first use. Methods that leave out numArgs or
    // results take the defaults of the method description; Touch and Check set results themselves.
    static const RecordType t{
        .typeName = "*test.Fader",
        .byReference = true,
        .fields =
            {
                {.name = "Name", .get = [](const Record& r) { return Value::OfString(self(r).Name); }},
                {.name = "Level", .get = [](const Record& r) { return Value::OfFloat64(self(r).Level); }},
                {.name = "Channel", .get = [](const Record& r) { return Value::OfInt32(self(r).Channel); }},
                {.name = "secret",
                 .exported = false,
                 .get = [](const Record& r) { return Value::OfString(self(r).secret); }},
            },
        .methods =
            {
                {.name = "Label",
                 .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                   // MakeFader("main", 2.0, 1).Label() gives "main@1".
                   return Value::OfString(self(r).Name + "@" + std::to_string(self(r).Channel));
                 }},
                {.name = "Scaled",
                 .numArgs = 1,
                 .call = [](const Record& r, std::span<const Value> args) -> Result<Value> {
                   // An int is refused rather than converted: Scaled(2) fails where Scaled(2.0)
                   // works. Reading args[0] without a length check relies on numArgs = 1, which
                   // makes the evaluator reject other counts before the call.
                   if (!args[0].Is(Kind::Float64)) return Error::New("want float64");
                   return Value::OfFloat64(self(r).Level * args[0].AsFloat64());
                 }},
                {.name = "Touch",
                 .results = 0,
                 .call = [](const Record&, std::span<const Value>) -> Result<Value> {
                   // The callback has to return a Value even with results set to 0; this text
                   // would be easy to recognise if it turned up as a result.
                   return Value::OfString("ignored");
                 }},
                {.name = "Check",
                 .results = 2,
                 .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                   // The bound is exclusive: a level of exactly 1 passes and gives true.
                   if (self(r).Level > 1) return CheckFailed();
                   return Value::OfBool(true);
                 }},
            },
    };
    return t;
  }
  // An unchecked cast, valid only because the table above is used with Fader records.
  static const Fader& self(const Record& r) { return static_cast<const Fader&>(r); }
  // Returns the same Error object each time, so a test can ask whether a wrapped error came from
  // this one.
  static const Error& CheckFailed() {
    static const Error e = Error::New("level above unity");
    return e;
  }
};

inline Value MakeFader(std::string name, double level, int32_t channel) {
  auto f = std::make_shared<Fader>();
  f->Name = std::move(name);
  f->Level = level;
  f->Channel = channel;
  f->secret = "s";
  return Value::OfRecord(f);
}

// "kind text", the way the tables write expected values: "int 42".
inline std::string Show(const Value& v) { return std::string(v.TypeName()) + " " + fmt::FormatValue(v); }

// Compiles and runs in one go, and a failure of either step comes back as the error. Expressions
// see just three names: Payload, Source ("desk" unless given) and End, which is false. The local
// map outlives the call to Run that reads it.
inline Result<Value> Eval(const std::string& source, const Value& payload = Value(), const std::string& src = "desk") {
  auto p = expr::Program::Compile(source);
  if (!p) return p.error();
  Map names{{"Payload", payload}, {"Source", Value::OfString(src)}, {"End", Value::OfBool(false)}};
  return p->Run(expr::MapEnvironment(names));
}

}  // namespace velmora::exprtest
