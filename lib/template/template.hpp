// The double-brace text-template language, executed against Values.
//
//   auto t = tmpl::Template::Parse("url", "http://{{.Payload.host}}/x");
//   if (!t.ok()) return t.error();            // template: url:1: ...
//   Result<std::string> text = t->Execute(envelope);
//
// Parsing compiles once; a Template is immutable afterwards, cheap to copy
// (the trees are shared) and Execute may run on many threads at once.
//
// Mode::Html escapes the output of every action for the place in the HTML
// text where it stands (see html.hpp for the contexts and what each gets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"

namespace velmora::tmpl {

// Sql: every action's value becomes a literal for the place in the SQL text
// where it stands (see sql.hpp), so payload data cannot change the statement.
enum class Mode { Text, Html, Sql };

// Nesting of parentheses, control structures and define/block bodies that
// the parser accepts; deeper input fails with "max expression depth
// exceeded" instead of exhausting the stack.
inline constexpr int kMaxParseDepth = 500;
// Nesting of template invocations (and of control structures and pipelines
// within them) that one execution allows; beyond it execution fails with
// "exceeded maximum template depth".
inline constexpr int kMaxExecDepth = 1000;
// Work one execution may do: nodes walked and commands evaluated, and bytes
// written. They stop runaway loops ({{range 100000000000}}) of a template
// that came from a configuration.
inline constexpr uint64_t kMaxExecSteps = 10'000'000;
inline constexpr size_t kMaxOutputBytes = 16u << 20;

struct ExecLimits {
  uint64_t maxSteps = kMaxExecSteps;
  size_t maxOutputBytes = kMaxOutputBytes;
};

namespace detail {
struct Compiled;
}

class Template {
 public:
  Template() = default;  // an empty template; Execute fails

  // Errors read "template: NAME:LINE: message".
  static Result<Template> Parse(std::string_view name, std::string_view text, Mode mode = Mode::Text);

  // Renders the main template with dot as the data object. Errors read
  // "template: NAME:LINE:COL: executing "NAME" at <node>: message".
  Result<std::string> Execute(const Value& dot) const;
  // Appends the rendering to out. On error out holds what was written
  // before the failure.
  Error ExecuteTo(std::string& out, const Value& dot, const ExecLimits& limits = {}) const;
  // Renders one of the templates the text defined ({{define "x"}}).
  Result<std::string> ExecuteTemplate(std::string_view name, const Value& dot) const;
  Error ExecuteTemplateTo(std::string& out, std::string_view name, const Value& dot) const;

  const std::string& Name() const;
  Mode GetMode() const;
  // Names of every template of the set, the main one included, sorted.
  std::vector<std::string> TemplateNames() const;
  bool Empty() const { return compiled_ == nullptr; }

 private:
  std::shared_ptr<const detail::Compiled> compiled_;
};

}  // namespace velmora::tmpl
