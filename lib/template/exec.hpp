// Execution state shared by the walker and the built-in functions.
// Internal to lib/template.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"
#include "lib/template/parse.hpp"
#include "lib/template/template.hpp"

namespace velmora::tmpl::detail {

struct Compiled {
  TreeSet set;
  std::string name;
  Mode mode = Mode::Text;
  // HTML mode: by template name, what HtmlEscaperError answers.
  std::map<std::string, Error, std::less<>> htmlErrors;
};

// Runs tree (one of c's) with dot as data, appending to out.
Error ExecuteTree(const Compiled& c, const Tree* tree, std::string& out, const Value& dot, const ExecLimits& limits);

// An evaluated value. missing is "no value at all" (a key absent from a map,
// the dot of a template invoked without data): it prints "<no value>", is
// false, and turns into nil where a function takes any value.
//
// iface marks a value just taken out of a map or a list of any values: its
// declared type is the empty interface, which errors about selecting a
// field name (as the reference engine does) until a pipeline ends.
struct Ev {
  Value v;
  bool missing = false;
  bool iface = false;
  static Ev Missing() {
    Ev e;
    e.missing = true;
    return e;
  }
  static Ev Of(Value v) { return Ev{std::move(v), false, false}; }
  static Ev Element(Value v) { return Ev{std::move(v), false, true}; }
};

// Thrown inside one execution and caught by Execute; never escapes it.
struct ExecFailure {
  Error err;
};

// How a function parameter takes its argument: any value (a missing one
// becomes nil), the value as it is (missing stays missing), or a string.
enum class ArgKind { Any, Raw, String };

bool IsTrue(const Ev& v);

// Where escaping modes take over the output: template text passes through
// WriteText, every action's value through WriteValue.
class OutputContext {
 public:
  virtual ~OutputContext() = default;
  virtual void WriteText(std::string& out, std::string_view text) = 0;
  virtual void WriteValue(std::string& out, const Ev& value) = 0;
  virtual void WriteString(std::string& out, std::string_view text) = 0;
  // Whether the context's own escaping already does what the built-in
  // escaper at the end of an action would do.
  virtual bool Subsumes(Builtin) const { return false; }
  // Writes the text that a subsumed escaper gave, with only what the
  // context adds after that escaper.
  virtual void WriteEscaped(std::string& out, Builtin, std::string_view text) { WriteString(out, text); }
  // Whether an action here stands in an unquoted attribute value, where the
  // built-in html cannot end an action.
  virtual bool InUnquotedAttr() const { return false; }
};

class HtmlContext;

// One builtin's answer: a value or an error text (which the caller wraps in
// "error calling NAME: ...").
struct CallResult {
  Ev value;
  std::string error;
};
CallResult CallBuiltin(Builtin fn, std::span<Ev> args, const std::string& calleeName);

// Default text form as html, js and urlquery see their arguments: one text
// stays as it is, otherwise the print form with missing and nil as
// "<no value>".
std::string EvalArgsText(std::span<const Ev> args);
// The default text form, but a reference to a record as the record itself
// (how an escaper or a range error shows it).
std::string RecordText(const Value& v);

// HTML mode: the first use of html or urlquery that cannot end its action,
// found by walking the template to run and every template it invokes, as
// the escaper of the reference engine does before running (dead code after
// break and continue and actions that only declare are left out). Computed
// once per template at parse time, reported when the template runs.
Error HtmlEscaperError(const Compiled& c, const Tree* tree);

}  // namespace velmora::tmpl::detail
