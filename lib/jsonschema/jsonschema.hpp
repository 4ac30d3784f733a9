// JSON Schema (draft 2020-12, and draft 7 by "$schema") over the value
// model: compile a set of schema documents once, then validate instances
// and fill defaults from any number of threads.
//
//   jsonschema::Compiler compiler({.loader = load, .validateDefaults = true});
//   auto schema = compiler.Compile(rootDocument);      // Result<Schema>
//   if (!schema) return schema.error();
//   schema->ApplyDefaults(config);                     // Map& or Value&
//   if (Error err = schema->Check(Value::OfMap(config))) return err;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"

namespace velmora::jsonschema {

// Instances nested deeper than this fail with a "depth" violation rather
// than exhausting the stack.
inline constexpr size_t kMaxInstanceDepth = 256;
// Schema documents nested deeper than this are refused at compile time.
inline constexpr size_t kMaxSchemaDepth = 256;

enum class Draft : uint8_t { Draft7, Draft2020_12 };

// Returns the schema document of an absolute URI (given without fragment)
// or an error, which compilation passes up unchanged.
using Loader = std::function<Result<Value>(std::string_view uri)>;

struct CompileOptions {
  // Asked for every absolute URI that no added document claims; without a
  // loader such references fail with "unknown schema reference: URI".
  Loader loader{};
  // The dialect of documents without a "$schema" of a known draft.
  Draft defaultDraft = Draft::Draft2020_12;
  // Check each "default" against the schema that holds it; a mismatch
  // fails compilation.
  bool validateDefaults = false;
  // The base URI of a document compiled from a value without "$id".
  std::string baseURI{};
};

struct ValidationError {
  std::string instanceLocation;  // JSON pointer into the instance, "" for the root
  std::string keywordLocation;   // absolute: schema URI "#" JSON pointer of the keyword
  std::string keyword;           // "minimum", "required", "false" for a false schema ...
  std::string message;           // "got 80, want >= 1024"

  // "/api/port: minimum: got 80, want >= 1024"; the root shows as "(root)".
  std::string String() const;
};

struct ValidateOptions {
  // Stop after this many violations; 0 reports all of them.
  size_t maxErrors = 0;
};

class Schema;
namespace detail {
struct Graph;
struct Node;
struct CompilerState;
Schema MakeSchema(std::shared_ptr<const Graph> graph, const Node* root);
}  // namespace detail

// A compiled schema: immutable, cheap to copy, safe to use from many
// threads at once.
class Schema {
 public:
  // Accepts every instance and fills nothing.
  Schema() = default;

  // The absolute URI of the root (its "$id" or the URI it was compiled as).
  const std::string& ID() const;

  bool IsValid(const Value& instance) const;
  // Every violation (up to options.maxErrors) in instance order.
  std::vector<ValidationError> Validate(const Value& instance, const ValidateOptions& options = {}) const;
  // No error when valid; otherwise one error whose text lists the
  // violations, one per line (Error::Join of one error per violation).
  Error Check(const Value& instance, const ValidateOptions& options = {}) const;

  // Fills absent properties from "default" values, following "properties"
  // only (never "$ref", "items" or the combinators):
  //  - nothing happens unless the value at hand is an object;
  //  - properties listed in "required" are left alone;
  //  - an absent property whose schema has a "default" gets a copy of it,
  //    and the rule goes on inside the copy;
  //  - a present property: the rule goes on inside its value;
  //  - an absent property without "default" whose schema's "properties"
  //    (at any depth) would fill something: an empty object is put in and
  //    filled.
  void ApplyDefaults(Map& instance) const;
  void ApplyDefaults(Value& instance) const;

 private:
  friend Schema detail::MakeSchema(std::shared_ptr<const detail::Graph> graph, const detail::Node* root);
  std::shared_ptr<const detail::Graph> graph_;
  const detail::Node* root_ = nullptr;
};

// Holds a set of schema documents by URI and compiles schemas from them,
// loading remote references through the loader (each document once per
// compiler). Not for concurrent use; the schemas it makes are.
class Compiler {
 public:
  explicit Compiler(CompileOptions options = {});
  ~Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;

  // Makes document known under uri and under every "$id" inside it. uri may
  // be empty when the document carries an absolute "$id".
  Error AddResource(std::string_view uri, const Value& document);
  // Compiles the schema a URI names: an added or loadable document, or a
  // part of one by "#/json/pointer" or "#anchor".
  Result<Schema> Compile(std::string_view uri);
  // Compiles a document given as a value; its "$id" (resolved against
  // options.baseURI) or else options.baseURI is its URI.
  Result<Schema> Compile(const Value& document);

 private:
  std::unique_ptr<detail::CompilerState> state_;
};

// One document, with its references resolved through options.loader.
Result<Schema> Compile(const Value& document, CompileOptions options = {});

}  // namespace velmora::jsonschema
