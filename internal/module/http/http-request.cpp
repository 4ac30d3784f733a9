/*
 * Makes a request's fields and methods reachable by name through one static table. Each table
 * entry receives a plain Record, casts it back through Req and returns a Value. The two methods
 * share Lookup and differ only in the map they search and in how they treat the key.
 */
#include "internal/module/http/http-request.hpp"

#include "lib/httpd/url.hpp"

namespace velmora::module {

namespace {

// The cast is unchecked: the record must be an HTTPRequest, as it is when the table came from its
// own Type.
const HTTPRequest& Req(const Record& r) { return static_cast<const HTTPRequest&>(r); }

// With the member as a template argument the getter needs no capture, and each field gets its own.
template <auto Member>
FieldDesc Text(const char* name) {
  return {.name = name, .get = [](const Record& r) { return Value::OfString(Req(r).*Member); }};
}

// Only a wrong argument is an error; an absent key or a value that is no map gives an empty
// string.
Result<Value> Lookup(const Value& map, std::span<const Value> args, bool canonical) {
  if (args.size() != 1 || !args[0].Is(Kind::String)) return Error::New("the name must be a string");
  if (!map.Is(Kind::Map)) return Value::OfString("");
  // Header keys are stored in canonical form, so "content-type" must become "Content-Type" to
  // match; query keys are compared exactly.
  const Value* v = map.AsMap().Find(canonical ? httpd::CanonicalHeaderName(args[0].AsString()) : args[0].AsString());
  return v ? *v : Value::OfString("");
}

}  // namespace

const RecordType& HTTPRequest::Type() const {
  // Built on the first call and shared by all requests, so the entries must hold nothing of a
  // single request.
  static const RecordType t{
      .typeName = "*http.Request",
      .byReference = true,
      .fields =
          {
              Text<&HTTPRequest::Method>("Method"),
              Text<&HTTPRequest::URL>("URL"),
              Text<&HTTPRequest::Path>("Path"),
              Text<&HTTPRequest::RawQuery>("RawQuery"),
              {.name = "Query", .get = [](const Record& r) { return Req(r).Query; }},
              {.name = "Header", .get = [](const Record& r) { return Req(r).Header; }},
              Text<&HTTPRequest::Host>("Host"),
              Text<&HTTPRequest::Proto>("Proto"),
              Text<&HTTPRequest::RemoteAddr>("RemoteAddr"),
              {.name = "ContentLength", .get = [](const Record& r) { return Value::OfInt(Req(r).ContentLength); }},
              {.name = "Body", .get = [](const Record& r) { return Req(r).Body; }},
          },
      .methods =
          {
              // Header names in any case: {{.Payload.HeaderValue "content-type"}}.
              {.name = "HeaderValue",
               .numArgs = 1,
               .call = [](const Record& r, std::span<const Value> args) { return Lookup(Req(r).Header, args, true); }},
              {.name = "QueryValue",
               .numArgs = 1,
               .call = [](const Record& r, std::span<const Value> args) { return Lookup(Req(r).Query, args, false); }},
          },
  };
  return t;
}

}  // namespace velmora::module
