// Vex, the expression language of filter.expr and script.expr.
//
//   auto p = expr::Program::Compile("Payload.level > 0.5 and Source == 'desk'");
//   if (!p.ok()) return p.error();      // syntax error at column 7: ...
//   Result<Value> v = p->Run(env);      // invalid operation: string > int (column 15)
//
// A program is compiled once and is immutable afterwards: Run may execute it
// on many threads at once. Names are resolved when the program runs, against
// whatever Environment the caller hands in, so the engine knows nothing of
// the router. docs/expressions.md describes the language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/value.hpp"

namespace velmora::expr {

// The language's name, as titles and documents print it.
inline constexpr std::string_view kLanguageName = "Vex";

// Expression text longer than this is refused before lexing.
inline constexpr size_t kMaxSourceBytes = 64 * 1024;
// Height of the syntax tree (nested brackets, operands of chained operators,
// member chains). Evaluation recursion follows the tree, so this bound is
// also what keeps a hostile expression from exhausting the stack.
inline constexpr int kMaxNestingDepth = 256;
// Work one run may do: nodes evaluated plus elements visited by built-ins.
inline constexpr uint64_t kMaxSteps = 1'000'000;
// Bytes of texts, byte strings and list elements one run may build; checked
// before each allocation, so doubling tricks fail instead of eating memory.
inline constexpr size_t kMaxAllocBytes = 64u << 20;
// Nesting of values that comparison and membership walk into.
inline constexpr int kMaxValueDepth = 1000;

// The names an expression can read, looked up by name at run time.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value bound to name, or nullopt when there is no such name.
  virtual std::optional<Value> Lookup(std::string_view name) const = 0;
};

// The entries of a map as names.
class MapEnvironment final : public Environment {
 public:
  explicit MapEnvironment(const Map& names) : names_(names) {}
  std::optional<Value> Lookup(std::string_view name) const override;

 private:
  const Map& names_;
};

// The public fields of a record as names (the route envelope).
class RecordEnvironment final : public Environment {
 public:
  explicit RecordEnvironment(const Record& record) : record_(record) {}
  std::optional<Value> Lookup(std::string_view name) const override;

 private:
  const Record& record_;
};

namespace detail {
struct Compiled;
}

class Program {
 public:
  Program() = default;  // empty; Run fails

  // Errors read "syntax error at column C: ..." or "compile error at column
  // C: ..." ("line L, column C" when the text has several lines).
  static Result<Program> Compile(std::string_view source);

  // Errors name the operation and the kinds involved and end with the
  // position: "invalid operation: string > int (column 9)".
  Result<Value> Run(const Environment& env) const;

  const std::string& Source() const;

 private:
  std::shared_ptr<const detail::Compiled> impl_;
};

// A compiled RE2 pattern, searched unanchored. Shared by the matches
// built-in and filter.regex so both read patterns and word errors alike.
class Regex {
 public:
  Regex() = default;  // matches nothing
  // Errors read "error parsing regexp: ..." with the engine's own detail.
  static Result<Regex> Compile(std::string_view pattern);
  bool Search(std::string_view text) const;
  const std::string& Pattern() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Equality as the language's == sees it: numbers by value across widths and
// between integers and floats, NaN unequal to everything, containers and
// records element by element. Values nested deeper than kMaxValueDepth
// compare unequal.
bool Equal(const Value& a, const Value& b);

}  // namespace velmora::expr
