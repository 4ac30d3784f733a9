/*
 * Builds HTTP reply records, exposes their status and body as named fields, and finds such a
 * record again inside a value.
 */
#include "internal/processor/http/http-records.hpp"

namespace velmora::processor {

const RecordType& HTTPResponse::Type() const {
  static const RecordType t{
      .typeName = "processor.HTTPResponse",
      .fields = {{.name = "Status",
                  .get = [](const Record& r) { return Value::OfInt(static_cast<const HTTPResponse&>(r).Status); }},
                 {.name = "Body",
                  .get = [](const Record& r) { return Value::OfBytes(static_cast<const HTTPResponse&>(r).Body); }}},
  };
  return t;
}

// The status is stored as given: 42 is kept although ValidHTTPStatus rejects it, so whoever writes
// the reply must check.
Value MakeHTTPResponse(int64_t status, Bytes body) {
  auto r = std::make_shared<HTTPResponse>();
  r->Status = status;
  r->Body = std::move(body);
  return Value::OfRecord(r);
}

}  // namespace velmora::processor

namespace velmora::processor {

const HTTPResponse* AsHTTPResponse(const Value& v) {
  if (!v.Is(Kind::Record)) return nullptr;
  // A record of another type gives null here; otherwise the pointer is borrowed from the record in
  // v.
  return dynamic_cast<const HTTPResponse*>(&v.AsRecord());
}

}  // namespace velmora::processor
