// The compiled form of a schema: one node per subschema, references
// resolved to node pointers, everything the validator needs parsed ahead.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "lib/jsonschema/jsonschema.hpp"

namespace velmora::jsonschema::detail {

// JSON types as bits; "integer" is its own bit so that a type list can
// name it apart from "number".
enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct Node;

// A schema resource (a document or a subschema with "$id"); the dynamic
// scope of $dynamicRef is a stack of these.
struct Resource {
  std::string uri;
  std::vector<std::pair<std::string, const Node*>> dynamicAnchors;

  const Node* DynamicAnchor(std::string_view name) const {
    for (const auto& [n, node] : dynamicAnchors) {
      if (n == name) return node;
    }
    return nullptr;
  }
};

// A number bound kept both for comparison and for the message.
struct Bound {
  long double value = 0;
  Value text;
};

struct Pattern {
  std::string source;
  std::unique_ptr<RE2> re;
};

struct Node {
  std::string location;  // "uri#/pointer"
  const Resource* resource = nullptr;

  bool isBool = false;
  bool boolValue = true;

  const Node* ref = nullptr;
  const Node* dynamicRef = nullptr;
  std::string dynamicName;  // set when $dynamicRef resolves dynamically

  uint8_t types = 0;  // 0: any
  std::optional<Value> constValue;
  std::optional<std::vector<Value>> enumValues;

  std::optional<Bound> minimum, maximum, exclusiveMinimum, exclusiveMaximum, multipleOf;
  std::optional<uint64_t> minLength, maxLength;
  std::optional<Pattern> pattern;

  std::vector<const Node*> prefixItems;
  const Node* items = nullptr;  // the items after prefixItems
  const Node* contains = nullptr;
  std::optional<uint64_t> minItems, maxItems, minContains, maxContains;
  bool uniqueItems = false;

  std::vector<std::pair<std::string, const Node*>> properties;  // sorted by name
  std::vector<std::pair<Pattern, const Node*>> patternProperties;
  const Node* additionalProperties = nullptr;
  const Node* propertyNames = nullptr;
  std::vector<std::string> required;
  std::optional<uint64_t> minProperties, maxProperties;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependentRequired;
  std::vector<std::pair<std::string, const Node*>> dependentSchemas;

  std::vector<const Node*> allOf, anyOf, oneOf;
  const Node* notSchema = nullptr;
  const Node* ifSchema = nullptr;
  const Node* thenSchema = nullptr;
  const Node* elseSchema = nullptr;

  const Node* unevaluatedProperties = nullptr;
  const Node* unevaluatedItems = nullptr;

  // The keyword name each applicator was spelled with, for messages and
  // locations (draft 7 spells some of them differently).
  const char* itemsKeyword = "items";
  const char* dependentRequiredKeyword = "dependentRequired";
  const char* dependentSchemasKeyword = "dependentSchemas";

  std::optional<Value> defaultValue;
  // Some non-required property below (through "properties" only) has a
  // default that ApplyDefaults would fill.
  bool fillsDefaults = false;

  bool IsRequired(std::string_view name) const {
    for (const auto& r : required) {
      if (r == name) return true;
    }
    return false;
  }
};

struct Graph {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Resource>> resources;
  std::string id;
};

// Validation entry points shared by Schema and the compiler (defaults are
// checked against their schema once compiled).
bool Validate(const Node* root, const Value& instance, const ValidateOptions& options,
              std::vector<ValidationError>* out);

// Helpers over instances, treating every number kind alike.
enum class JsonType : uint8_t { Null, Boolean, Object, Array, Number, String, Other };
JsonType TypeOf(const Value& v);
bool IsIntegral(const Value& v);
long double NumberOf(const Value& v);
bool JsonEqual(const Value& a, const Value& b);
// A compact, bounded rendering of a value for messages.
std::string Describe(const Value& v);

}  // namespace velmora::jsonschema::detail
