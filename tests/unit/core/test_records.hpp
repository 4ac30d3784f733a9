// Small records for exercising the self-description machinery.
#pragma once

#include "base/value.hpp"

namespace velmora::testing {

struct Point : Record {
  int64_t X = 0;
  int64_t Y = 0;
  // Marked unexported in the table below, so it must not show in JSON.
  std::string secret;
  const RecordType& Type() const override;
};

struct Response : Record {
  int64_t Status = 0;
  Bytes Body;
  const RecordType& Type() const override;
};

inline const RecordType& Point::Type() const {
  // Built on the first call and shared by every Point. The getters cast without a check, so this
  // table may only be used with Point records.
  static const RecordType t{
      .typeName = "*test.Point",
      .byReference = true,
      .fields = {
          {.name = "X", .get = [](const Record& r) { return Value::OfInt(static_cast<const Point&>(r).X); }},
          {.name = "Y", .get = [](const Record& r) { return Value::OfInt(static_cast<const Point&>(r).Y); }},
          {.name = "secret",
           .exported = false,
           .get = [](const Record& r) { return Value::OfString(static_cast<const Point&>(r).secret); }},
      },
      .methods = {
          {.name = "Sum", .call =
           [](const Record& r, std::span<const Value>) -> Result<Value> {
             const auto& p = static_cast<const Point&>(r);
             return Value::OfInt(p.X + p.Y);
           }},
      },
  };
  return t;
}

inline const RecordType& Response::Type() const {
  // The jsonName entries replace the field names in JSON, and omitEmpty drops Body when it has no
  // bytes, while Status is written in either case.
  static const RecordType t{
      .typeName = "test.Response",
      .fields = {
          {.name = "Status",
           .get = [](const Record& r) { return Value::OfInt(static_cast<const Response&>(r).Status); },
           .jsonName = "status"},
          {.name = "Body",
           .get = [](const Record& r) { return Value::OfBytes(static_cast<const Response&>(r).Body); },
           .jsonName = "body",
           .omitEmpty = true},
      },
  };
  return t;
}

// Each call makes a new object, so two calls with the same numbers give equal contents under
// different references, which the equality tests need.
inline Value MakePoint(int64_t x, int64_t y) {
  auto p = std::make_shared<Point>();
  p->X = x;
  p->Y = y;
  p->secret = "s";
  return Value::OfRecord(p);
}

// Takes the body by value and moves it into the record.
inline Value MakeResponse(int64_t status, Bytes body) {
  auto r = std::make_shared<Response>();
  r->Status = status;
  r->Body = std::move(body);
  return Value::OfRecord(r);
}

}  // namespace velmora::testing
