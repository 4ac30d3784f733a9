// Data objects the template tests render against: the route envelope and a
// message record with fields, an unexported field and methods.
#pragma once

#include <memory>
#include <string>

#include "base/value.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::tmpltest {

// Stands in for the root object of a template. Payload and Source come from the members, while the
// other fields give fixed values.
struct Envelope final : Record {
  Value payload;
  std::string source;
  const RecordType& Type() const override;
};

inline const RecordType& Envelope::Type() const {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and all envelopes share it. The getters cast without checking, so they may be given only
  // an Envelope. Router yields an empty Value, Modules an empty map and End false.
  static const RecordType type{
      .typeName = "common.WrappedPayload",
      .byReference = false,
      .fields =
          {
              {.name = "Payload", .get = [](const Record& r) { return static_cast<const Envelope&>(r).payload; }},
              {.name = "Router", .get = [](const Record&) { return Value(); }},
              {.name = "Modules", .get = [](const Record&) { return Value::OfMap({}); }},
              {.name = "Source",
               .get = [](const Record& r) { return Value::OfString(static_cast<const Envelope&>(r).source); }},
              {.name = "End", .get = [](const Record&) { return Value::OfBool(false); }},
          },
      .methods = {},
      .textForm = nullptr,
      .jsonForm = nullptr,
  };
  return type;
}

// Wraps a payload the way templates expect it; source matters just to tests that read .Source.
inline Value Env(Value payload, std::string source = "src") {
  auto e = std::make_shared<Envelope>();
  e->payload = std::move(payload);
  e->source = std::move(source);
  return Value::OfRecord(std::move(e));
}

// Record with methods as well as fields, for tests of calls, arguments and failures.
struct Message final : Record {
  std::string topic;
  int64_t qos = 0;
  const RecordType& Type() const override;
};

inline const RecordType& Message::Type() const {
  // Unlike the envelope, this type is marked as by reference and its name starts with an asterisk.
  // The field secret is marked as not exported yet has a working getter, so a lookup that ignored
  // the mark would yield "s" instead of failing. The method Fail returns an error every time,
  // which lets tests follow it outwards.
  static const RecordType type{
      .typeName = "*mqtt.Message",
      .byReference = true,
      .fields =
          {
              {.name = "Topic", .get = [](const Record& r) { return Value::OfString(static_cast<const Message&>(r).topic); }},
              {.name = "Qos", .get = [](const Record& r) { return Value::OfInt(static_cast<const Message&>(r).qos); }},
              {.name = "secret", .exported = false, .get = [](const Record&) { return Value::OfString("s"); }},
          },
      .methods =
          {
              {.name = "Upper",
               .numArgs = 0,
               .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                 // Works on a copy, since the record is const and may be shared.
                 std::string t = static_cast<const Message&>(r).topic;
                 // toupper is undefined for negative values other than EOF, so bytes above 127
                 // must go through unsigned char first.
                 for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return Value::OfString(t);
               }},
              {.name = "Greet",
               .numArgs = 1,
               .call = [](const Record&, std::span<const Value> args) -> Result<Value> {
                 // Reads args[0] without checking the count, so numArgs must stay in step with
                 // what the body uses.
                 return Value::OfString("hello " + fmt::FormatValue(args[0]));
               }},
              {.name = "Clone",
               .numArgs = 0,
               .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                 // Gives a separate record with the same topic and qos, so further fields and
                 // methods can be chained on the result.
                 return Value::OfRecord(std::make_shared<Message>(static_cast<const Message&>(r)));
               }},
              {.name = "Join",
               .numArgs = 1,
               .call = [](const Record& r, std::span<const Value> args) -> Result<Value> {
                 // Uses both the receiver and an argument, so a mix-up of the two would change the
                 // text.
                 return Value::OfString(static_cast<const Message&>(r).topic + "/" + fmt::FormatValue(args[0]));
               }},
              {.name = "Fail",
               .numArgs = 0,
               .call = [](const Record&, std::span<const Value>) -> Result<Value> { return Error::New("boom"); }},
          },
      .textForm = nullptr,
      .jsonForm = nullptr,
  };
  return type;
}

// The default qos here is 1, while a bare Message starts at 0.
inline Value Msg(std::string topic, int64_t qos = 1) {
  auto m = std::make_shared<Message>();
  m->topic = std::move(topic);
  m->qos = qos;
  return Value::OfRecord(std::move(m));
}

// Short wrappers that keep nested test data readable; together L and M build lists and maps out of
// the scalar ones.
inline Value S(std::string s) { return Value::OfString(std::move(s)); }
inline Value I(int64_t i) { return Value::OfInt(i); }
inline Value F(double d) { return Value::OfFloat64(d); }
inline Value L(List l) { return Value::OfList(std::move(l)); }
inline Value M(Map m) { return Value::OfMap(std::move(m)); }

}  // namespace velmora::tmpltest
