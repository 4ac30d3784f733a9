// lib/template against the table the reference engines wrote
// (tests/fixtures/template/cases.jsonl; the generator beside it is run by
// hand when cases are added). Every case must give the same output, or fail
// at the same stage (parsing or execution) with the same error text.
// Deliberate differences, handled here:
//   - a nil value or a record reference that an action prints directly:
//     "<nil>" and "&{...}" here, as the value table of the system says; the
//     reference engine cannot tell a nil interface from a missing value and
//     prints "<no value>", and prints a pointer's record without "&". The
//     generator records this system's output beside the reference's ("ours").
//   - texts of newer releases than the generator's toolchain (Go 1.19):
//     "incompatible types for comparison: float64 and int" (1.19 stops
//     before the types) and "non-function .x of type int" (1.19 leaves out
//     the name).
//   - where the reference leaks the text of a reflection panic
//     ("reflect: call of reflect.Value.Type on zero Value"), only failure
//     at the same stage is required; so for the few cases in kBothFail.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>

#include "lib/json/json.hpp"
#include "lib/template/template.hpp"
#include "tests/support/typed_values.hpp"
#include "tests/unit/template/fixture.hpp"

namespace velmora::tmpl {
namespace {

using namespace velmora::tmpltest;

using testing::TextField;
using testing::Unhex;

Value valueOf(const Value& a) {
  return testing::TypedValue(a, [](const std::string& k, const Map& m, const List& items, Value& out) {
    if (k == "msg") {
      out = Msg(TextField(m, "v"), items.at(0).AsInt());
      return true;
    }
    if (k == "env") {
      out = Env(items.at(0));
      return true;
    }
    return false;
  });
}

// Cases where the wording is this engine's own, with the reason.
const std::map<std::string, std::string> kBothFail = {
    // The record description holds no declared field types, so a field
    // selected on a record's field names the value's type, where the
    // reference names the field's declared type (interface {}).
    {"{{.Payload.x}}", "declared field type"},
    {"{{.Payload.Topic}}", "declared field type"},
    // The lexer reports the stray parenthesis before the parser sees it.
    {"{{1)}}", "lexer wording"},
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool sameError(const std::string& text, const std::string& want, const std::string& got) {
  if (want == got || kBothFail.count(text) > 0) return true;
  if (want.find(": reflect: ") != std::string::npos) return true;
  static const std::string kIncompatible = "incompatible types for comparison";
  if (endsWith(want, kIncompatible)) {
    return got.rfind(want + ": ", 0) == 0 && got.find(" and ", want.size()) != std::string::npos;
  }
  static const std::string kNonFunction = "error calling call: non-function of type ";
  if (size_t at = want.find(kNonFunction); at != std::string::npos) {
    const size_t name = at + kNonFunction.size() - 8;  // where the name goes, before "of type"
    const size_t of = got.find(" of type ", name);
    return of != std::string::npos && got.compare(0, name, want, 0, name) == 0 &&
           got.substr(of + 1) == want.substr(name);
  }
  return false;
}

TEST(TemplateReference, EveryCaseMatchesTheReferenceEngine) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/template/cases.jsonl");
  ASSERT_TRUE(in) << "cases.jsonl missing";
  std::string line;
  size_t cases = 0, failures = 0;
  while (std::getline(in, line)) {
    auto doc = json::Decode(line);
    ASSERT_TRUE(doc.ok()) << line;
    const Map& m = doc->AsMap();
    const std::string& text = TextField(m, "t");
    const Value* html = m.Find("html");
    const Mode mode = html && html->AsBool() ? Mode::Html : Mode::Text;
    const Value data = valueOf(*m.Find("d"));
    const std::string& wantErr = TextField(m, "err");
    const std::string& wantAt = TextField(m, "at");
    const std::string want = Unhex(TextField(m, "ours").empty() ? TextField(m, "w") : TextField(m, "ours"));
    cases++;

    std::string got, gotErr, gotAt;
    auto t = Template::Parse("t", text, mode);
    if (!t.ok()) {
      gotErr = t.error().Message(), gotAt = "parse";
    } else if (auto out = t->Execute(data); !out.ok()) {
      gotErr = out.error().Message(), gotAt = "exec";
    } else {
      got = *out;
    }
    const bool match = wantErr.empty() ? gotErr.empty() && got == want : gotAt == wantAt && sameError(text, wantErr, gotErr);
    if (!match && ++failures <= 80) {
      ADD_FAILURE() << (mode == Mode::Html ? "html " : "text ") << text << "\n  want "
                    << (wantErr.empty() ? "[" + want + "]" : wantAt + " error: " + wantErr) << "\n  got  "
                    << (gotErr.empty() ? "[" + got + "]" : gotAt + " error: " + gotErr);
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << cases << " cases";
}

}  // namespace
}  // namespace velmora::tmpl
