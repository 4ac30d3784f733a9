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
#include "tests/unit/template/fixture.hpp"

namespace velmora::tmpl {
namespace {

using namespace velmora::tmpltest;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string& field(const Map& m, std::string_view key) {
  static const std::string empty;
  const Value* v = m.Find(key);
  return v && v->Is(Kind::String) ? v->AsString() : empty;
}

double floatOf(const std::string& t) {
  if (t == "+Inf") return std::numeric_limits<double>::infinity();
  if (t == "-Inf") return -std::numeric_limits<double>::infinity();
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "-0") return -0.0;
  return std::strtod(t.c_str(), nullptr);
}

Value valueOf(const Value& a) {
  const Map& m = a.AsMap();
  const std::string& k = field(m, "k");
  const std::string& v = field(m, "v");
  List items;
  if (const Value* it = m.Find("items")) {
    for (const auto& x : it->AsList()) items.push_back(valueOf(x));
  }
  if (k == "int") return Value::OfInt(std::stoll(v));
  if (k == "int64") return Value::OfInt64(std::stoll(v));
  if (k == "int32") return Value::OfInt32(static_cast<int32_t>(std::stol(v)));
  if (k == "uint") return Value::OfUint(std::stoull(v));
  if (k == "uint8") return Value::OfUint8(static_cast<uint8_t>(std::stoul(v)));
  if (k == "float64") return Value::OfFloat64(floatOf(v));
  if (k == "float32") return Value::OfFloat32(static_cast<float>(floatOf(v)));
  if (k == "bool") return Value::OfBool(v == "true");
  if (k == "nil") return Value();
  if (k == "string") return Value::OfString(unhex(field(m, "hex")));
  if (k == "bytes") {
    std::string b = unhex(field(m, "hex"));
    return Value::OfBytes(Bytes(b.begin(), b.end()));
  }
  if (k == "list") return Value::OfList(std::move(items));
  if (k == "stringlist") {
    std::vector<std::string> out;
    for (const auto& x : items) out.push_back(x.AsString());
    return Value::OfStringList(std::move(out));
  }
  if (k == "intlist") {
    std::vector<int64_t> out;
    for (const auto& x : items) out.push_back(x.AsInt());
    return Value::OfIntList(std::move(out));
  }
  if (k == "map") {
    Map out;
    if (const Value* keys = m.Find("keys")) {
      for (size_t i = 0; i < keys->ListSize(); i++) out.Set(keys->ListAt(i).AsString(), items[i]);
    }
    return Value::OfMap(std::move(out));
  }
  if (k == "msg") return Msg(v, items.at(0).AsInt());
  if (k == "env") return Env(items.at(0));
  ADD_FAILURE() << "unknown kind " << k;
  return Value();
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
    const std::string& text = field(m, "t");
    const Value* html = m.Find("html");
    const Mode mode = html && html->AsBool() ? Mode::Html : Mode::Text;
    const Value data = valueOf(*m.Find("d"));
    const std::string& wantErr = field(m, "err");
    const std::string& wantAt = field(m, "at");
    const std::string want = unhex(field(m, "ours").empty() ? field(m, "w") : field(m, "ours"));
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
