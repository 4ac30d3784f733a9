/*
 * Feeds JSON Schema texts to the library and compares what comes back with exact expected text:
 * error lines, verdicts, compile errors and filled defaults. Small helpers turn text into values,
 * schemas and printable lines, so that a case reads as schema, instance and result. A shared
 * configuration schema, whose two remote parts come from an in-memory loader, serves the cases
 * about references, error locations, threads and defaults. Expected messages are compared whole in
 * nearly all places, so rewording one in the library means updating the rows that quote it.
 */
#include "lib/jsonschema/jsonschema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.hpp"

namespace velmora::jsonschema {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Malformed text marks the test as failed but does not stop it: the caller goes on with a default
// Value. The text is added to the message because many table rows come through this one line.
Value J(std::string_view text) {
  Result<Value> v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().Message()) << " in " << text;
  return v.ok() ? *v : Value();
}

// A value that cannot be encoded yields the error's message as its text, so the caller's
// comparison fails and shows the cause.
std::string Text(const Value& v) {
  Result<std::string> s = json::Encode(v);
  return s.ok() ? *s : s.error().Message();
}

// Keeps the order in which Validate returns the errors, so the tests built on it fix the order as
// well as the wording.
std::vector<std::string> Lines(const Schema& s, const Value& instance, ValidateOptions options = {}) {
  std::vector<std::string> out;
  for (const auto& e : s.Validate(instance, options)) out.push_back(e.String());
  return out;
}

// A schema that does not compile fails the test and gives back a default Schema, so later
// expectations in the same test still run and may fail as a consequence. Look at the first
// failure.
Schema MustCompile(std::string_view text, CompileOptions options = {}) {
  Result<Schema> s = Compile(J(text), std::move(options));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? *s : Schema();
}

// A configuration-shaped set: a root with an embedded section and two
// schemas reached through the loader, one of them a union of entry kinds
// told apart by "type".
constexpr std::string_view kRoot = R"({
  "$id": "http://velmora.test/config.schema.json",
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "api": {
      "$id": "http://velmora.test/api.schema.json",
      "type": "object",
      "default": {"enabled": false, "port": 8080},
      "required": ["port"],
      "additionalProperties": false,
      "properties": {
        "enabled": {"type": "boolean", "default": false},
        "port": {"type": "integer", "minimum": 1024, "maximum": 65535, "default": 8080}
      }
    },
    "modules": {"$ref": "http://velmora.test/modules.schema.json"},
    "routes": {"$ref": "http://velmora.test/routes.schema.json"}
  }
})";

const std::map<std::string, std::string, std::less<>> kRemote = {
    {"http://velmora.test/modules.schema.json", R"({
      "$id": "http://velmora.test/modules.schema.json",
      "type": "array",
      "default": [],
      "items": {"oneOf": [
        {"$id": "net.udp.server", "type": "object", "additionalProperties": false,
         "required": ["id", "type", "params"],
         "properties": {
           "id": {"type": "string", "minLength": 1},
           "type": {"const": "net.udp.server"},
           "params": {"type": "object", "additionalProperties": false,
                      "properties": {"port": {"type": "integer", "minimum": 1, "maximum": 65535},
                                     "ip": {"type": "string", "default": "0.0.0.0"}}}}},
        {"$id": "time.interval", "type": "object", "additionalProperties": false,
         "required": ["id", "type"],
         "properties": {"id": {"type": "string", "minLength": 1}, "type": {"const": "time.interval"}}}
      ]}
    })"},
    {"http://velmora.test/routes.schema.json", R"({
      "$id": "http://velmora.test/routes.schema.json",
      "type": "array",
      "default": [],
      "items": {"type": "object", "required": ["input"], "additionalProperties": false,
                "properties": {"input": {"type": "string", "minLength": 1}}}
    })"},
};

// Serves kRemote and counts the requests for each URI. The counts sit behind a shared_ptr that the
// returned function also holds, so a test can read them after the loader has been handed to the
// compiler, and the function stays usable after this object is gone.
struct CountingLoader {
  std::shared_ptr<std::map<std::string, int, std::less<>>> calls = std::make_shared<std::map<std::string, int, std::less<>>>();
  Loader Get() const {
    return [calls = calls](std::string_view uri) -> Result<Value> {
      // Counted before the lookup, so a request for an unknown URI leaves an entry as well. A test
      // that checks the size of the map therefore sees failed requests too.
      ++(*calls)[std::string(uri)];
      auto it = kRemote.find(uri);
      if (it == kRemote.end()) return Error::New("unknown schema reference: " + std::string(uri));
      return json::Decode(it->second);
    };
  }
};

// With validateDefaults on, compiling also checks the defaults: the "api" default has port 8080,
// which lies within 1024 to 65535 and satisfies "required". A change to kRoot that breaks this
// makes every user of this function fail at compile time.
Schema ConfigSchema() {
  CountingLoader loader;
  return MustCompile(kRoot, {.loader = loader.Get(), .validateDefaults = true});
}

// An empty list of wanted lines means that the instance is valid. The same list thus gives the
// expected verdict for IsValid.
TEST(Validate, ReportsEveryViolationWithWhereAndWhat) {
  Schema s = ConfigSchema();
  struct Case {
    const char* instance;
    std::vector<std::string> want;
  };
  // The port 8080.0 passes as an integer because its fraction is zero, while 8080.5 is reported as
  // a number. In the row with two wrong members the instance writes "port" first, yet "enabled" is
  // reported first, so the order of errors does not follow the text of the instance.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"api": {"enabled": true, "port": 8080.0}, "modules": [], "routes": [{"input": "a"}]})", {}},
      {R"({"api": {"enabled": true}})", {R"(/api: required: missing property "port")"}},
      {R"({"api": {"port": 80}})", {"/api/port: minimum: got 80, want >= 1024"}},
      {R"({"api": {"port": 65536}})", {"/api/port: maximum: got 65536, want <= 65535"}},
      {R"({"api": {"port": 8080.5}})", {"/api/port: type: got number, want integer"}},
      {R"({"api": {"port": "8080", "enabled": 1}})",
       {"/api/enabled: type: got integer, want boolean", "/api/port: type: got string, want integer"}},
      {R"({"modul": []})", {R"((root): additionalProperties: property "modul" not allowed)"}},
      {R"({"routes": [{"input": ""}, {"input": "a", "x": 1}, {}]})",
       {"/routes/0/input: minLength: got length 0, want >= 1",
        R"(/routes/1: additionalProperties: property "x" not allowed)",
        R"(/routes/2: required: missing property "input")"}},
      {R"({"routes": {}})", {"/routes: type: got object, want array"}},
      // An unknown kind of entry names the kinds there are.
      {R"({"modules": [{"id": "a", "type": "nope"}]})",
       {"/modules/0: oneOf: got no match among 2 subschemas",
        R"(/modules/0/type: oneOf: got "nope", want one of ["net.udp.server","time.interval"])"}},
      // A known kind explains the failures of that kind only.
      {R"({"modules": [{"id": "in", "type": "net.udp.server", "params": {"port": 0, "bind": 1}}]})",
       {"/modules/0: oneOf: got no match among 2 subschemas",
        R"(/modules/0/params: additionalProperties: property "bind" not allowed)",
        "/modules/0/params/port: minimum: got 0, want >= 1"}},
      {R"({"modules": [{"id": "in", "type": "net.udp.server"}]})",
       {"/modules/0: oneOf: got no match among 2 subschemas", R"(/modules/0: required: missing property "params")"}},
      {R"({"modules": [{"id": "t", "type": "time.interval", "params": {}}]})",
       {"/modules/0: oneOf: got no match among 2 subschemas",
        R"(/modules/0: additionalProperties: property "params" not allowed)"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Lines(s, J(c.instance)), ElementsAreArray(c.want)) << c.instance;
    // IsValid has to reach the same verdict as Validate on the same instance, though it returns no
    // errors to explain it.
    EXPECT_EQ(s.IsValid(J(c.instance)), c.want.empty()) << c.instance;
  }
}

// Each row compiles its own small schema with default options and no loader. Errors at the top of
// the instance are printed with "(root)" in place of an empty location.
TEST(Validate, KeywordMessages) {
  struct Case {
    const char* schema;
    const char* instance;
    std::vector<std::string> want;
  };
  // Some rows show more than wording. A list of types is printed as [null, string] although the
  // schema writes "string" first. Item positions count from zero, and items 1 and 3 are equal
  // because 1 and 1.0 are the same number. In the "anyOf" row the string branch fails at the root
  // and the other one at /a, one level deeper, so the deeper failure alone is explained.
  const Case cases[] = {
      {R"({"const": "a"})", R"("b")", {R"((root): const: got "b", want "a")"}},
      {R"({"enum": [1, "x", null]})", "2", {R"((root): enum: got 2, want one of [1,"x",null])"}},
      {R"({"type": ["string", "null"]})", "true", {"(root): type: got boolean, want one of [null, string]"}},
      {R"({"exclusiveMinimum": 0, "exclusiveMaximum": 1})", "1", {"(root): exclusiveMaximum: got 1, want < 1"}},
      {R"({"multipleOf": 0.5})", "0.7", {"(root): multipleOf: got 0.7, want a multiple of 0.5"}},
      {R"({"pattern": "^[a-z]+$"})", R"("A1")", {R"((root): pattern: got "A1", want a match of "^[a-z]+$")"}},
      {R"({"minItems": 2, "uniqueItems": true})", "[[1]]", {"(root): minItems: got 1 items, want >= 2"}},
      {R"({"uniqueItems": true})", R"([1, {"a": 1}, 2, {"a": 1.0}])", {"(root): uniqueItems: items 1 and 3 are equal"}},
      {R"({"contains": {"type": "string"}})", "[1]", {"(root): contains: no item matches"}},
      {R"({"contains": {"type": "string"}, "minContains": 2, "maxContains": 2})", R"(["a"])",
       {"(root): minContains: got 1 matching items, want >= 2"}},
      {R"({"contains": {"type": "string"}, "maxContains": 1})", R"(["a", "b"])",
       {"(root): maxContains: got 2 matching items, want <= 1"}},
      {R"({"maxProperties": 1})", R"({"a": 1, "b": 2})", {"(root): maxProperties: got 2 properties, want <= 1"}},
      {R"({"dependentRequired": {"tls": ["cert"]}})", R"({"tls": true})",
       {R"((root): dependentRequired: missing property "cert", required when "tls" is present)"}},
      {R"({"propertyNames": {"maxLength": 3}})", R"({"abcd": 1})",
       {R"((root): propertyNames: property name "abcd" is invalid: maxLength: got length 4, want <= 3)"}},
      // A reference back from propertyNames is a new instance, not a cycle.
      {R"({"$ref": "#/$defs/x", "$defs": {"x": {"maxLength": 3, "propertyNames": {"$ref": "#/$defs/x"}}}})",
       R"({"abc": 1, "abcd": 2})",
       {R"((root): propertyNames: property name "abcd" is invalid: maxLength: got length 4, want <= 3)"}},
      {R"({"not": {"type": "string"}})", R"("a")", {"(root): not: got a match of the schema, want none"}},
      {R"({"oneOf": [{"minimum": 1}, {"maximum": 5}]})", "3",
       {"(root): oneOf: got matches of subschemas 0 and 1, want exactly one"}},
      // Without a pinned kind, the branches failing deepest explain.
      {R"({"anyOf": [{"type": "string"}, {"properties": {"a": {"minimum": 5}}}]})", R"({"a": 1})",
       {"(root): anyOf: got no match among 2 subschemas", "/a: minimum: got 1, want >= 5"}},
      {R"({"if": {"required": ["a"]}, "then": {"required": ["b"]}, "else": {"required": ["c"]}})", R"({"a": 1})",
       {R"((root): required: missing property "b")"}},
      {R"({"prefixItems": [true], "items": false})", "[1, 2]", {"/1: items: not allowed (false schema)"}},
      {R"({"properties": {"a": true}, "unevaluatedProperties": false})", R"({"a": 1, "b": 2})",
       {R"((root): unevaluatedProperties: property "b" not allowed)"}},
      {"false", "1", {"(root): false: not allowed (false schema)"}},
  };
  // The schema text is printed with the instance because several rows differ in the schema alone.
  for (const Case& c : cases) {
    Schema s = MustCompile(c.schema);
    EXPECT_THAT(Lines(s, J(c.instance)), ElementsAreArray(c.want)) << c.schema << " with " << c.instance;
  }
}

// Checks the separate fields of an error record, which the other tests mostly see joined into one
// line.
TEST(Validate, ErrorRecordsLocateInstanceAndKeyword) {
  Schema s = ConfigSchema();
  auto errors = s.Validate(J(R"({"api": {"port": 80}, "routes": [{"input": ""}]})"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].instanceLocation, "/api/port");
  // The keyword location starts at the nearest enclosing "$id". The "api" section is written
  // inside the root document but has its own identifier, so the pointer starts again there and
  // does not contain /properties/api.
  EXPECT_EQ(errors[0].keywordLocation, "http://velmora.test/api.schema.json#/properties/port/minimum");
  EXPECT_EQ(errors[0].keyword, "minimum");
  EXPECT_EQ(errors[0].message, "got 80, want >= 1024");
  // This keyword was reached through the "$ref" under "routes", but the location names the place
  // where the keyword stands in the loaded document, not the path of references that led to it.
  EXPECT_EQ(errors[1].keywordLocation, "http://velmora.test/routes.schema.json#/items/properties/input/minLength");

  // Check folds all errors into a single Error, one line each, in the order of Validate. An Error
  // that tests false means that the instance is valid.
  Error err = s.Check(J(R"({"api": {"port": 80}, "routes": [{"input": ""}]})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "/api/port: minimum: got 80, want >= 1024\n/routes/0/input: minLength: got length 0, want >= 1");
  // The root requires no section, so an empty configuration passes.
  EXPECT_FALSE(s.Check(J("{}")));
}

// All five items break the schema. Without a limit all five are returned; with a limit of 2 the
// first two remain, in item order.
TEST(Validate, MaxErrorsStopsEarly) {
  Schema s = MustCompile(R"({"items": {"type": "string"}})");
  Value many = J("[1, 2, 3, 4, 5]");
  EXPECT_EQ(s.Validate(many).size(), 5u);
  EXPECT_THAT(Lines(s, many, {.maxErrors = 2}),
              ElementsAre("/0: type: got integer, want string", "/1: type: got integer, want string"));
}

// In a JSON Pointer "~" is written as "~0" and "/" as "~1". Without this the key "a/b~c" would
// read as two steps, "a" and then "b~c".
TEST(Validate, PointerTokensAreEscaped) {
  Schema s = MustCompile(R"({"additionalProperties": {"type": "string"}})");
  EXPECT_THAT(Lines(s, J(R"({"a/b~c": 1})")), ElementsAre("/a~1b~0c: type: got integer, want string"));
}

TEST(Validate, EveryNumberKindIsAJsonNumber) {
  // The three keywords together let 4 through and give each rejected value below one reason of its
  // own.
  Schema integer = MustCompile(R"({"type": "integer", "minimum": 2, "multipleOf": 2})");
  EXPECT_TRUE(integer.IsValid(Value::OfInt(4)));
  EXPECT_TRUE(integer.IsValid(Value::OfUint(4)));
  EXPECT_TRUE(integer.IsValid(Value::OfUint8(4)));
  EXPECT_TRUE(integer.IsValid(Value::OfInt32(4)));
  EXPECT_TRUE(integer.IsValid(Value::OfFloat32(4.0f)));
  EXPECT_TRUE(integer.IsValid(Value::OfFloat64(4.0)));
  // 3 is an integer above the minimum but no multiple of 2, 4.5 is no integer, and 0 is a multiple
  // of 2 but below the minimum.
  EXPECT_FALSE(integer.IsValid(Value::OfInt64(3)));
  EXPECT_FALSE(integer.IsValid(Value::OfFloat64(4.5)));
  EXPECT_FALSE(integer.IsValid(Value::OfInt(0)));

  // Values from other number kinds equal their JSON spelling.
  Schema constant = MustCompile(R"({"const": {"a": [1, 2.5]}})");
  Map m;
  // 2.5 has an exact binary form, so the 32-bit float equals the 64-bit number decoded from the
  // schema. A value such as 0.1 would differ after widening.
  m.Set("a", Value::OfList({Value::OfInt32(1), Value::OfFloat32(2.5f)}));
  EXPECT_TRUE(constant.IsValid(Value::OfMap(m)));

  Schema unique = MustCompile(R"({"uniqueItems": true})");
  // An integer 1 and a float 1.0 are duplicates, since uniqueness compares the numbers and not the
  // kinds that hold them.
  EXPECT_FALSE(unique.IsValid(Value::OfList({Value::OfInt(1), Value::OfFloat64(1.0)})));
  EXPECT_TRUE(unique.IsValid(Value::OfIntList({1, 2, 3})));
  EXPECT_FALSE(unique.IsValid(Value::OfStringList({"a", "a"})));

  // Kinds without a JSON form match no type.
  EXPECT_FALSE(MustCompile(R"({"type": ["string", "array"]})").IsValid(Value::OfBytes(Bytes{1, 2})));
}

TEST(Validate, LengthsCountCodePoints) {
  // Equal bounds allow a length of exactly 3. The first string takes 1 + 2 + 3 = 6 bytes for its
  // three code points, so counting bytes would reject it. The second has four characters and is
  // too long.
  Schema s = MustCompile(R"({"maxLength": 3, "minLength": 3})");
  EXPECT_TRUE(s.IsValid(Value::OfString("h\xC3\xA9\xE2\x82\xAC")));  // "hé€"
  EXPECT_FALSE(s.IsValid(Value::OfString("hey!")));
}

TEST(Validate, ReferenceCycleWithoutProgressFails) {
  // "a" refers to "b" and "b" back to "a" while the instance stays the same, so following the
  // references would never end. The validator has to notice the repeat and report it as an error,
  // and IsValid has to return false instead of hanging.
  Schema s = MustCompile(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})");
  auto errors = s.Validate(J("1"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword, "$ref");
  EXPECT_THAT(errors[0].message, HasSubstr("reference cycle"));
  EXPECT_FALSE(s.IsValid(J("1")));
}

// A reference back to the root is fine here because each round moves one array level down. The
// limit on instance depth is what ends the recursion for very deep input.
TEST(Validate, RecursionThatDescendsIsBoundedByInstanceDepth) {
  Schema s = MustCompile(R"({"type": "array", "items": {"$ref": "#"}})");
  auto nested = [](size_t depth) {
    Value v = Value::OfList({});
    // Wraps an empty list the given number of times: depth 0 is [], depth 2 is [[[]]]. The
    // innermost list lies that many steps below the root.
    for (size_t i = 0; i < depth; ++i) v = Value::OfList({v});
    return v;
  };
  // The limit is inclusive: a list lying exactly kMaxInstanceDepth steps down is still checked,
  // and one more step gives a single "depth" error.
  EXPECT_TRUE(s.IsValid(nested(kMaxInstanceDepth)));
  auto errors = s.Validate(nested(kMaxInstanceDepth + 1));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword, "depth");
  // Each level adds "/0", two characters, to the location. The length thus shows that the error
  // sits at the innermost list, one step past the limit.
  EXPECT_EQ(errors[0].instanceLocation.size(), 2 * (kMaxInstanceDepth + 1));
}

// Eight threads share one compiled schema without a lock and mix both ways of validating. State
// kept in the schema during a validation could make results leak between threads and change a
// verdict or an error count.
TEST(Validate, ConcurrentUseOfOneSchema) {
  Schema s = ConfigSchema();
  const Value good = J(R"({"api": {"port": 8080}, "routes": [{"input": "a"}]})");
  const Value bad = J(R"({"api": {"port": 80}, "routes": [{"input": ""}]})");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The bad instance has two faults, the port and the empty input, so any other count is a
        // mismatch. The threads only raise an atomic counter, and the expectation runs once in the
        // main thread.
        if (!s.IsValid(good) || s.Validate(bad).size() != 2) ++mismatches;
      }
    });
  }
  // The threads use the schema, the instances and the counter by reference, so they must end
  // before the result is read and before these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Compile, LoaderErrorsPassUnchangedAndDocumentsLoadOnce) {
  CountingLoader loader;
  Result<Schema> s = Compile(J(R"({"$id": "http://velmora.test/x.json",
      "properties": {"a": {"$ref": "modules.schema.json"}, "b": {"$ref": "modules.schema.json#/items"},
                     "c": {"$ref": "time.interval"}}})"),
                             {.loader = loader.Get()});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The fragment is not part of the document's address, so both references are served by one load.
  EXPECT_EQ((*loader.calls)["http://velmora.test/modules.schema.json"], 1);
  // "b" points at the schema of a single entry, so the instance is one object and not an array of
  // them.
  EXPECT_TRUE(s->IsValid(J(R"({"b": {"id": "t", "type": "time.interval"}})")));
  EXPECT_FALSE(s->IsValid(J(R"({"b": {"id": "t", "type": "other"}})")));
  // An identifier declared inside a loaded document needs no load of its own.
  EXPECT_TRUE(s->IsValid(J(R"({"c": {"id": "t", "type": "time.interval"}})")));
  EXPECT_FALSE(s->IsValid(J(R"({"c": {"id": "t", "type": "net.udp.server"}})")));
  EXPECT_EQ(loader.calls->size(), 1u);

  struct Case {
    const char* ref;
    bool withLoader;
    const char* want;
  };
  // Messages name the resolved address, not the text of "$ref". If the document itself is not
  // found, the fragment is left out, as for "other.json#/a". If the document is there but the
  // place in it is not, the fragment is kept.
  const Case cases[] = {
      {"http://velmora.test/other.json", true, "unknown schema reference: http://velmora.test/other.json"},
      {"http://velmora.test/other.json", false, "unknown schema reference: http://velmora.test/other.json"},
      {"other.json#/a", false, "unknown schema reference: http://velmora.test/other.json"},
      {"routes.schema.json#/nothing/here", true,
       "unknown schema reference: http://velmora.test/routes.schema.json#/nothing/here"},
      {"routes.schema.json#noanchor", true, "unknown schema reference: http://velmora.test/routes.schema.json#noanchor"},
      {"#/$defs/missing", true, "unknown schema reference: http://velmora.test/x.json#/$defs/missing"},
  };
  for (const Case& c : cases) {
    Map doc;
    doc.Set("$id", Value::OfString("http://velmora.test/x.json"));
    doc.Set("$ref", Value::OfString(c.ref));
    CompileOptions options;
    // This is the loader from above, so these requests add to its counts. The check on the size of
    // the map has to come before this loop.
    if (c.withLoader) options.loader = loader.Get();
    Result<Schema> r = Compile(Value::OfMap(doc), options);
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().Message(), c.want) << c.ref;
  }
}

// The documents are given up front, so every reference must be resolved within the set.
TEST(Compile, SetOfAddedDocumentsResolvesByIdWithoutLoader) {
  Compiler compiler;
  // An empty URI leaves the document to be known by its own "$id". AddResource returns an Error,
  // so false means that the document was accepted.
  for (const auto& [uri, text] : kRemote) ASSERT_FALSE(compiler.AddResource("", J(text)));
  ASSERT_FALSE(compiler.AddResource("http://velmora.test/config.schema.json", J(kRoot)));
  Result<Schema> s = compiler.Compile("http://velmora.test/config.schema.json");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->ID(), "http://velmora.test/config.schema.json");
  EXPECT_TRUE(s->IsValid(J(R"({"modules": [{"id": "t", "type": "time.interval"}]})")));
  EXPECT_FALSE(s->IsValid(J(R"({"modules": [{"id": "", "type": "time.interval"}]})")));

  // A part of the set by anchor-like identifier, resolved against the document.
  Result<Schema> entry = compiler.Compile("http://velmora.test/time.interval");
  // The identifier "time.interval" is relative and replaces the last segment of the address of
  // modules.schema.json. The result can be compiled on its own and then validates one entry
  // instead of the whole list.
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
  EXPECT_TRUE(entry->IsValid(J(R"({"id": "t", "type": "time.interval"})")));
}

// These schemas have no "$id" at the top, so places in them are given as bare pointers starting
// with "#".
TEST(Compile, RefusesMalformedSchemas) {
  struct Case {
    const char* schema;
    const char* want;
  };
  // The value -1 is described as a number because the message names the JSON type, although the
  // fault is its sign. An array under "items" is refused in the default draft; the draft 7 test
  // further down accepts one. Two definitions with the same identifier are refused because a
  // reference to it would be ambiguous.
  const Case cases[] = {
      {R"({"minimum": "1"})", "invalid schema at #/minimum: want a number, got string"},
      {R"({"minLength": -1})", "invalid schema at #/minLength: want a non-negative integer, got number"},
      {R"({"properties": {"a": 3}})", "invalid schema at #/properties/a: want an object or a boolean, got number"},
      {R"({"type": "strin"})", "invalid schema at #/type: unknown type \"strin\""},
      {R"({"items": [{}]})", "invalid schema at #/items: want a schema, got array"},
      {R"({"pattern": "(unclosed"})", "invalid schema at #/pattern: bad pattern \"(unclosed\": missing ): (unclosed"},
      {R"({"allOf": []})", "invalid schema at #/allOf: want a non-empty array of schemas, got array"},
      {R"({"$defs": {"a": {"$id": "http://x/a"}, "b": {"$id": "http://x/a"}}})", "duplicate schema identifier: http://x/a"},
  };
  for (const Case& c : cases) {
    Result<Schema> r = Compile(J(c.schema));
    ASSERT_FALSE(r.ok()) << c.schema;
    EXPECT_EQ(r.error().Message(), c.want) << c.schema;
  }
}

TEST(Compile, DefaultsCheckedAgainstTheirSchemaWhenAsked) {
  const char* schema = R"({"$id": "http://velmora.test/d.json",
      "properties": {"port": {"type": "integer", "minimum": 1024, "default": 80}}})";
  // The default 80 is below the minimum of 1024, yet the schema compiles, since defaults are not
  // checked unless the option asks for it.
  EXPECT_TRUE(Compile(J(schema)).ok());
  Result<Schema> r = Compile(J(schema), {.validateDefaults = true});
  ASSERT_FALSE(r.ok());
  // The location is that of the schema that owns the default, without a final /default. The reason
  // follows without the "(root)" prefix that the error lines of a validation have.
  EXPECT_EQ(r.error().Message(),
            "default at http://velmora.test/d.json#/properties/port does not satisfy its schema: "
            "minimum: got 80, want >= 1024");
}

TEST(Compile, DraftFromSchemaKeywordOrOption) {
  // Draft 7 ignores the siblings of "$ref" and reads "items" arrays as tuples.
  const char* text = R"({"$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s", "maxLength": 1})";
  // In the default draft the keywords beside "$ref" count too: "ab" is a string, but its length 2
  // exceeds "maxLength" 1.
  EXPECT_FALSE(MustCompile(text).IsValid(J(R"("ab")")));
  // The text has no "$schema", so the option decides the draft. Under draft 7 just the reference
  // counts, and "ab" passes.
  EXPECT_TRUE(MustCompile(text, {.defaultDraft = Draft::Draft7}).IsValid(J(R"("ab")")));
  // Here "$schema" selects draft 7 without an option. The one-element tuple covers index 0, and
  // the item at index 1 falls to "additionalItems", which forbids it.
  Schema tuple = MustCompile(R"({"$schema": "http://json-schema.org/draft-07/schema#",
      "items": [{"type": "string"}], "additionalItems": false})");
  EXPECT_TRUE(tuple.IsValid(J(R"(["a"])")));
  EXPECT_THAT(Lines(tuple, J(R"(["a", 1])")), ElementsAre("/1: additionalItems: not allowed (false schema)"));
}

// The wanted text is the encoder's compact form, so spacing and member order count. A section that
// starts with "port" alone comes out with "enabled" in front.
struct DefaultsCase {
  const char* name;
  const char* schema;
  const char* instance;
  const char* want;
};

TEST(ApplyDefaults, FollowsPropertiesOnly) {
  // In the first row "modules" and "routes" stay absent although their documents declare a
  // default, because they are reached through "$ref". A section present without its required
  // "port" does not get one, so the missing value still shows up in validation. A port of 1 is
  // kept although it is below the minimum, since filling does not validate. Sections without a
  // default of their own appear only if something inside them has one to give, as with "c" in
  // {"a":{"b":{"c":3}}}.
  const DefaultsCase cases[] = {
      {"absent section gets its default", kRoot.data(), "{}", R"({"api":{"enabled":false,"port":8080}})"},
      {"present section gets optional members only", kRoot.data(), R"({"api":{"port":9000}})",
       R"({"api":{"enabled":false,"port":9000}})"},
      {"required members are never added", kRoot.data(), R"({"api":{"enabled":true}})", R"({"api":{"enabled":true}})"},
      {"present values are kept", kRoot.data(), R"({"api":{"enabled":true,"port":1}})",
       R"({"api":{"enabled":true,"port":1}})"},
      {"non-object values are left alone", kRoot.data(), R"({"api":[1]})", R"({"api":[1]})"},
      {"references are not followed", R"({"properties": {"m": {"$ref": "#/$defs/m"}},
          "$defs": {"m": {"default": 1, "properties": {"x": {"default": 2}}}}})", "{}", "{}"},
      {"items and combinators are not followed", R"({"properties": {
          "l": {"type": "array", "items": {"properties": {"x": {"default": 1}}}},
          "o": {"oneOf": [{"properties": {"x": {"default": 1}}}]}}})", R"({"l":[{}],"o":{}})", R"({"l":[{}],"o":{}})"},
      {"nested defaults bring an empty object", R"({"properties": {"a": {"properties": {
          "b": {"properties": {"c": {"default": 3}}}}}}})", "{}", R"({"a":{"b":{"c":3}}})"},
      {"defaults only on required members bring nothing", R"({"properties": {"a": {"required": ["x"],
          "properties": {"x": {"default": 1}}}}})", "{}", "{}"},
      {"a required section is left alone, even when present", R"({"required": ["a"], "properties": {"a": {
          "properties": {"x": {"default": 1}}}}})", R"({"a":{}})", R"({"a":{}})"},
      {"the rule goes on inside a copied default", R"({"properties": {"a": {"default": {"k": 1},
          "properties": {"x": {"default": 2}}}}})", "{}", R"({"a":{"k":1,"x":2}})"},
  };
  for (const auto& c : cases) {
    // The temporary loader object ends with this statement, but the function taken from it shares
    // ownership of the counts. Rows that do not use kRoot never need it.
    Schema s = MustCompile(c.schema, {.loader = CountingLoader().Get()});
    Value v = J(c.instance);
    // Changes the value in place; a value that is not an object is left as it was.
    s.ApplyDefaults(v);
    EXPECT_EQ(Text(v), c.want) << c.name;
  }
}

TEST(ApplyDefaults, FillsAMapInPlaceAndTheResultValidates) {
  Schema s = ConfigSchema();
  Map config = J(R"({"routes": [{"input": "a"}]})").AsMap();
  // This overload fills a Map directly. The given "routes" stays as it is, and the whole "api"
  // default is added beside it.
  s.ApplyDefaults(config);
  EXPECT_EQ(Text(Value::OfMap(config)), R"({"api":{"enabled":false,"port":8080},"routes":[{"input":"a"}]})");
  // The filled configuration has to satisfy the same schema: port 8080 is within its range and
  // both members of "api" have the right type.
  EXPECT_FALSE(s.Check(Value::OfMap(config)));
  // The filled copy does not share state with the schema's default.
  Map again;
  // Filling an empty map a second time from the same schema must give the untouched default again,
  // with nothing of the first configuration in it.
  s.ApplyDefaults(again);
  EXPECT_EQ(Text(Value::OfMap(again)), R"({"api":{"enabled":false,"port":8080}})");
}

}  // namespace
}  // namespace velmora::jsonschema
