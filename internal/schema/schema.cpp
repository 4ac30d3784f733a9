/*
 * Builds the JSON Schemas that describe a configuration and uses them to fill in defaults and to
 * check values. The root schema embeds the API part and points to modules and routes by $ref;
 * GetResolvedConfigSchema compiles it with a loader that answers references from the getters here.
 * Entries for modules and processors come from the registries, so the accepted types follow what
 * is registered. ApplyDefaults and ValidateConfig each compile a schema of their own, and defaults
 * must be applied first if validation is to see them.
 */
#include "internal/schema/schema.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/module/module.hpp"
#include "internal/processor/processor.hpp"
#include "lib/jsonschema/jsonschema.hpp"

namespace velmora::schema {

const char* const kBase = "https://velmora.dev/schema";

namespace {

const char* const kDraft = "https://json-schema.org/draft/2020-12/schema";

Value S(const std::string& s) { return Value::OfString(s); }
Value N(double d) { return Value::OfFloat64(d); }
Value Id(const char* path) { return S(std::string(kBase) + path); }
// The path needs a matching branch in the loader of GetResolvedConfigSchema, which refuses
// identifiers it does not know.
Value Ref(const char* path) { return Value::OfMap(Map{{"$ref", Id(path)}}); }

// Embedded whole in the root schema rather than referenced, so the loader needs no branch for its
// $id. The default port 8080 lies inside the accepted range of 1024 to 65535.
Value BuildApiSchema() {
  return Value::OfMap(Map{
      {"$id", Id("/api.schema.json")},
      {"type", S("object")},
      {"default", Value::OfMap(Map{{"enabled", Value::OfBool(false)}, {"port", N(8080)}})},
      {"required", Value::OfList(List{S("port")})},
      {"additionalProperties", Value::OfBool(false)},
      {"properties",
       Value::OfMap(Map{
           {"enabled", Value::OfMap(Map{{"type", S("boolean")},
                                        {"description", S("Whether the API server is enabled")},
                                        {"default", Value::OfBool(false)}})},
           {"port", Value::OfMap(Map{{"type", S("integer")},
                                     {"description", S("Port for the API server to listen on")},
                                     {"minimum", N(1024)},
                                     {"maximum", N(65535)},
                                     {"default", N(8080)}})},
       })},
  });
}

// Top-level keys other than these three are rejected, but none of the three is required.
Value BuildConfigSchema() {
  return Value::OfMap(Map{
      {"$schema", S(kDraft)},
      {"$id", Id("/config.schema.json")},
      {"title", S("Config")},
      {"description", S("velmora configuration")},
      {"type", S("object")},
      {"properties", Value::OfMap(Map{{"api", GetApiSchema()},
                                      {"modules", Ref("/modules.schema.json")},
                                      {"routes", Ref("/routes.schema.json")}})},
      {"additionalProperties", Value::OfBool(false)},
  });
}

Value BuildRoutesSchema() {
  // Only the input is required, and minLength 1 refuses an empty one; a route may leave out its
  // processors.
  Value item = Value::OfMap(Map{
      {"type", S("object")},
      {"required", Value::OfList(List{S("input")})},
      {"additionalProperties", Value::OfBool(false)},
      {"properties", Value::OfMap(Map{{"input", Value::OfMap(Map{{"type", S("string")}, {"minLength", N(1)}})},
                                      {"processors", Ref("/processors.schema.json")}})},
  });
  return Value::OfMap(Map{
      {"$schema", S(kDraft)},
      {"$id", Id("/routes.schema.json")},
      {"title", S("Routes")},
      {"description", S("route configurations")},
      {"type", S("array")},
      {"default", Value::OfList({})},
      {"items", item},
  });
}

// Schema of one registered type. The const on "type" keeps entries with different type names from
// matching the same item, as oneOf accepts exactly one match. With parameters, a processor
// requires type and params, a module id, type and params.
template <typename Registration>
Value Entry(const Registration& r, bool withId) {
  Map props;
  if (withId) props.Set("id", Value::OfMap(Map{{"type", S("string")}, {"minLength", N(1)}}));
  props.Set("type", Value::OfMap(Map{{"const", S(r.Type)}}));
  List required;
  if (withId) required.push_back(S("id"));
  required.push_back(S("type"));
  // Without a parameter schema "params" is not merely optional but refused, because
  // additionalProperties is false.
  if (r.ParamsSchema) {
    props.Set("params", *r.ParamsSchema);
    required.push_back(S("params"));
  }
  Map m{{"$id", S(r.Type)},
        {"type", S("object")},
        {"properties", Value::OfMap(std::move(props))},
        {"required", Value::OfList(std::move(required))},
        {"additionalProperties", Value::OfBool(false)}};
  if (!r.Title.empty()) m.Set("title", S(r.Title));
  if (!r.Description.empty()) m.Set("description", S(r.Description));
  return Value::OfMap(std::move(m));
}

// Wraps the entries of one registry in an array schema; withId is set for modules, whose items
// carry an id, and not for processors.
template <typename Registrations>
Value Assemble(const char* path, const char* title, const char* description, const Registrations& regs,
               bool withId) {
  List oneOf;
  for (const auto& r : regs) oneOf.push_back(Entry(r, withId));
  return Value::OfMap(Map{
      {"$schema", S(kDraft)},
      {"$id", Id(path)},
      {"title", S(title)},
      {"description", S(description)},
      {"type", S("array")},
      {"default", Value::OfList({})},
      // With no type registered nothing can match; an empty "oneOf" would be
      // an invalid schema, so say it directly.
      {"items", oneOf.empty() ? Value::OfMap(Map{{"not", Value::OfMap({})}})
                              : Value::OfMap(Map{{"oneOf", Value::OfList(std::move(oneOf))}})},
  });
}

}  // namespace

// The function-local static is built on first use, once even with concurrent callers, and the
// reference stays valid until static destruction at exit.
const Value& GetApiSchema() {
  static const Value v = BuildApiSchema();
  return v;
}
const Value& GetConfigSchema() {
  // Building this one calls GetApiSchema, so the API schema is created first if it does not exist
  // yet.
  static const Value v = BuildConfigSchema();
  return v;
}
const Value& GetRoutesSchema() {
  static const Value v = BuildRoutesSchema();
  return v;
}

Value GetModulesSchema() {
  return Assemble("/modules.schema.json", "Modules", "module configurations", module::ListModules(), true);
}

Value GetProcessorsSchema() {
  return Assemble("/processors.schema.json", "Processors", "processor configurations", processor::ListProcessors(),
                  false);
}

Result<jsonschema::Schema> GetResolvedConfigSchema() {
  jsonschema::CompileOptions options;
  options.validateDefaults = true;
  // Compares whole identifiers, base included. The processors branch serves the reference inside
  // the routes schema, not one in the root.
  options.loader = [](std::string_view uri) -> Result<Value> {
    std::string base(kBase);
    if (uri == base + "/routes.schema.json") return GetRoutesSchema();
    if (uri == base + "/modules.schema.json") return GetModulesSchema();
    if (uri == base + "/processors.schema.json") return GetProcessorsSchema();
    return Error::New("unknown schema reference: " + std::string(uri));
  };
  return jsonschema::Compile(GetConfigSchema(), std::move(options));
}

Error ApplyDefaults(Value& config) {
  auto schema = GetResolvedConfigSchema();
  if (!schema) return schema.error();
  // Reached only once the schema has compiled, so an error return leaves config untouched.
  schema->ApplyDefaults(config);
  return Error();
}

Error ValidateConfig(const Value& config) {
  auto schema = GetResolvedConfigSchema();
  if (!schema) return schema.error();
  std::vector<jsonschema::ValidationError> violations = schema->Validate(config);
  if (violations.empty()) return Error();
  // A configuration with a million stray keys must not make an answer of
  // a million lines.
  std::vector<Error> listed;
  // With 250 violations, shown is 100 and the last line reads "… and 150 more"; with 100 or fewer
  // that line is left out.
  const size_t shown = std::min(violations.size(), kMaxListedViolations);
  listed.reserve(shown + 1);
  for (size_t i = 0; i < shown; ++i) listed.push_back(Error::New(violations[i].String()));
  if (violations.size() > shown) {
    listed.push_back(Error::New("… and " + std::to_string(violations.size() - shown) + " more"));
  }
  return Error::Join(std::move(listed));
}

}  // namespace velmora::schema
