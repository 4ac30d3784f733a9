/*
 * Reads the configuration file into a checked config, and replaces the file with new text. Reading
 * goes from size and NUL checks through ParseYaml and the schema steps to config::FromValue.
 * ParseYaml rewrites surrogate pairs, then lets Builder assemble the tree from parser events on a
 * stack of open collections, and runs the same parser again with NothingMore to refuse trailing
 * text. The handlers report errors by throwing ParseStop, which ParseYaml turns into a returned
 * Error. Writing goes the other way: Emit and its helpers walk the tree, PlainSafe asks
 * PlainScalar whether a string needs quotes, and writeConfig renames a finished temporary file
 * over the target.
 */
#include "cmd/velmora/configfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <sstream>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "internal/schema/schema.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::app {

namespace {

// Longer keys are written in the explicit form ("? key").
constexpr size_t kMaxImplicitKey = 1000;

std::string Where(const YAML::Mark& m) {
  if (m.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

bool IsOneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// Scalar classification walks the text once: a scalar may be as long as the
// file, so nothing here may recurse or backtrack per character.
bool AllIn(std::string_view s, bool (*ok)(char)) {
  // Empty text passes, so a caller that needs at least one character has to test the length
  // itself.
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDigitOr_(char c) { return IsDigit(c) || c == '_'; }
bool IsBinaryOr_(char c) { return c == '0' || c == '1' || c == '_'; }
bool IsOctalOr_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool IsHexOr_(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_'; }

// [-+]? (0b[01_]+ | 0o?[0-7_]+ | 0x[0-9a-fA-F_]+ | [0-9][0-9_]*)
bool IsIntText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  // The length test asks for something after the prefix: "0x" alone fails here and below, and so
  // stays a string.
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'b' && AllIn(s.substr(2), IsBinaryOr_)) return true;
    if (s[1] == 'x' && AllIn(s.substr(2), IsHexOr_)) return true;
    if (s[1] == 'o' && AllIn(s.substr(2), IsOctalOr_)) return true;
  }
  // Digits 8 and 9 fail here, but "089" is still accepted as integer text by the next line.
  if (s.size() > 1 && s[0] == '0' && AllIn(s.substr(1), IsOctalOr_)) return true;
  return IsDigit(s[0]) && AllIn(s.substr(1), IsDigitOr_);
}

// [-+]? (\.[0-9]+ | [0-9][0-9_]*(\.[0-9_]*)?) ([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto skip = [&](bool (*ok)(char)) {
    size_t from = i;
    while (i < n && ok(s[i])) ++i;
    return i - from;
  };
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  // A leading dot needs a digit after it: ".5" is a number, while "." and ".e3" are not. After
  // leading digits the fraction may be empty, so "1." passes.
  if (i < n && s[i] == '.') {
    ++i;
    if (skip(IsDigit) == 0) return false;
  } else {
    if (i >= n || !IsDigit(s[i])) return false;
    skip(IsDigitOr_);
    if (i < n && s[i] == '.') {
      ++i;
      skip(IsDigitOr_);
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    if (skip(IsDigit) == 0) return false;
  }
  // Anything left over means the text is no number: "1.2.3" stops at the second dot and stays a
  // string.
  return i == n;
}

std::string WithoutUnderscores(const std::string& s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c != '_') t += c;
  }
  return t;
}

// strtod answers infinity on overflow, so "1e999" ends here as an error with its place instead of
// entering the tree.
Result<Value> Finite(double d, const YAML::Mark& mark) {
  if (!std::isfinite(d)) return Error::New(Where(mark) + "number out of range (not representable in JSON)");
  return Value::OfFloat64(d);
}

// Resolves a plain scalar the way YAML 1.1 readers do.
Result<Value> PlainScalar(const std::string& s, const YAML::Mark& mark) {
  // The words come before the number tests, and their spelling is exact: "yes" becomes a boolean,
  // "yEs" stays a string. PlainSafe relies on this function too, so a change here also changes
  // which strings are written in quotes.
  if (s.empty() || IsOneOf(s, {"~", "null", "Null", "NULL"})) return Value();
  if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return Value::OfBool(true);
  }
  if (IsOneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return Value::OfBool(false);
  }
  if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                  ".NAN"})) {
    return Error::New(Where(mark) + "unsupported value: " + s + " (not representable in JSON)");
  }
  // Has to come before IsFloatText, which accepts "010" as well and would read it as 10; as
  // integer text it is octal and gives 8.
  if (IsIntText(s)) {
    std::string t = WithoutUnderscores(s);
    bool neg = t[0] == '-';
    // The sign is taken off and applied to the result later, because strtoull would accept a minus
    // and wrap the value around.
    if (t[0] == '-' || t[0] == '+') t.erase(0, 1);
    int base = 10;
    // A lone "0" stays decimal: taking its zero away as an octal prefix would leave nothing to
    // convert.
    if (t.size() > 1 && t[0] == '0') {
      if (t[1] == 'x') {
        base = 16;
        t.erase(0, 2);
      } else if (t[1] == 'b') {
        base = 2;
        t.erase(0, 2);
      } else if (t[1] == 'o') {
        base = 8;
        t.erase(0, 2);
      } else {
        base = 8;
        t.erase(0, 1);
      }
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long mag = std::strtoull(t.c_str(), &end, base);
    // All the digits must have been used. "089" is tried as octal "89", stops at once, and falls
    // through to strtod, which reads 89.
    if (errno == 0 && end && *end == '\0' && !t.empty()) {
      // Whole numbers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      double d = static_cast<double>(mag);
      return Value::OfFloat64(neg ? -d : d);
    }
    // Too large for 64 bits: a float still holds it.
    return Finite(std::strtod(WithoutUnderscores(s).c_str(), nullptr), mark);
  }
  if (IsFloatText(s)) return Finite(std::strtod(WithoutUnderscores(s).c_str(), nullptr), mark);
  return Value::OfString(s);
}

std::string NestingTooDeep() {
  return "nesting too deep (the limit is " + std::to_string(kMaxNesting) + " levels)";
}

// Ends the parse from inside the event handler.
struct ParseStop {
  Error error;
};

// The parser's callbacks return nothing, so an exception is what ends the parse early; ParseYaml
// catches it and returns the error inside.
[[noreturn]] void Stop(const YAML::Mark& mark, const std::string& what) { throw ParseStop{Error::New(Where(mark) + what)}; }

// Builds the generic form from the parser's events. Aliases are resolved
// here, against a budget: a value is shared, not copied, but everything
// after the loader (defaults, validation, JSON) walks the expanded tree.
class Builder : public YAML::EventHandler {
 public:
  // Stays unset until a node completes while no collection is open, which is the end of the
  // document's outermost node.
  std::optional<Value> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { complete(Value(), 4, 0, mark, anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor is recorded when its node completes. In "&a [*a]" the alias arrives while the list
    // is still open, so it is not found.
    if (it == anchors_.end()) Stop(mark, "alias refers to a node that contains it");
    const Node& n = it->second;
    // The budget covers the whole document. A node's size already includes what aliases inside it
    // added, so aliases to aliases are charged at their expanded size: a 1000-byte value used
    // fifty times costs 50000.
    aliasBytes_ += n.size;
    if (aliasBytes_ > kMaxAliasExpansion) {
      Stop(mark, "aliases expand to more than " + std::to_string(kMaxAliasExpansion) + " bytes");
    }
    // The shared value brings its own depth along: with 200 collections open, a value 60 levels
    // high would reach 260 and is refused.
    if (static_cast<int>(stack_.size()) + n.height > kMaxNesting) Stop(mark, NestingTooDeep());
    complete(n.value, n.size, n.height, mark, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    // The parser gives quoted scalars without a tag of their own the tag "!", so "12" in quotes
    // stays text. Scalars with other tags are resolved from their text alone.
    if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") {
      complete(Value::OfString(text), text.size() + 2, 0, mark, anchor);
      return;
    }
    auto v = PlainScalar(text, mark);
    if (!v) throw ParseStop{v.error()};
    complete(std::move(v).value(), text.size() + 2, 0, mark, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Node {
    Value value;
    size_t size;  // roughly the length of its JSON text
    int height;
  };
  // A collection still being read. For a map, nodes arrive by turns as key and value.
  struct Frame {
    bool isMap;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    List list{};
    Map map{};
    // Finds duplicates while the map's entries are still unsorted.
    std::unordered_set<std::string> keys{};
    // Holds a key until its value arrives; when unset, the next node in a map is a key.
    std::optional<std::string> key{};
    // Starts at two for the brackets; each child then adds its own size and a separator.
    size_t size = 2;
    int height = 0;
  };

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, bool isMap) {
    // Checked before the push, so the stack holds at most kMaxNesting frames. Stopping here also
    // bounds the recursion of Emit over a parsed tree.
    if (static_cast<int>(stack_.size()) >= kMaxNesting) Stop(mark, NestingTooDeep());
    stack_.push_back(Frame{isMap, anchor, mark});
  }

  void close() {
    // The frame has to leave the stack before complete() runs, because complete() puts the new
    // value into whatever frame is then on top, which must be the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (f.isMap) {
      // Entries were added with AppendUnsorted, so the order is restored once here, before the map
      // becomes a value others may share.
      f.map.Normalize();
      v = Value::OfMap(std::move(f.map));
    } else {
      v = Value::OfList(std::move(f.list));
    }
    complete(std::move(v), f.size, f.height + 1, f.mark, f.anchor);
  }

  // Each finished node passes through here: scalars, nulls, aliases and closed collections. It
  // becomes the root, a list item, a map key or a map value, depending on the top frame. Scalars
  // have height 0 and a collection is one higher than its highest child, so "[[1]]" has height 2.
  void complete(Value v, size_t size, int height, const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Has to stand before the moves below, which give v away.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Node{v, size, height};
    if (stack_.empty()) {
      root = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.height = std::max(f.height, height);
    if (!f.isMap) {
      f.list.push_back(std::move(v));
      f.size += size + 1;
      return;
    }
    if (!f.key) {
      // Keys that are not strings are turned into text first, so a number and a quoted string that
      // come out as the same text count as duplicates.
      std::string key = v.Is(Kind::String) ? v.AsString() : fmt::FormatValue(v);
      if (!f.keys.insert(key).second) Stop(mark, "key " + fmt::Quote(key) + " already set in map");
      // An estimate on the high side: "{a: 1}" counts 2 for the braces, 5 for the key and 4 for
      // the value, 11 in all.
      f.size += key.size() + 4;
      f.key = std::move(key);
      return;
    }
    f.map.AppendUnsorted(std::move(*f.key), std::move(v));
    f.key.reset();
    f.size += size + 1;
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Node> anchors_;
  size_t aliasBytes_ = 0;
};

// Refuses whatever begins after the first document.
class NothingMore : public YAML::EventHandler {
 public:
  explicit NothingMore(const std::string& text) : text_(text) {}
  // Runs when something follows the first document; each path ends in Stop, so the other callbacks
  // have nothing to do. If the text simply ends, the parser sends no event and the parse succeeds.
  void OnDocumentStart(const YAML::Mark& mark) override {
    size_t at = mark.pos >= 0 ? static_cast<size_t>(mark.pos) : text_.size();
    // The position is clamped because substr throws when it starts past the end.
    std::string_view rest = std::string_view(text_).substr(std::min(at, text_.size()));
    if (rest.substr(0, 3) == "---") Stop(mark, "a second document begins here (the file must hold one document)");
    if (!rest.empty() && rest[0] == ',') Stop(mark, "unexpected ',' outside any brackets");
    Stop(mark, "unexpected text after the end of the configuration");
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  // Refers to the caller's text, which must outlive this handler and be the same text the parser
  // reads, or the positions would not match.
  const std::string& text_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[at], or -1.
int EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON encoders write characters beyond the first plane as escaped UTF-16
// pairs ("\ud83d\ude00"), which the YAML reader refuses one half at a time.
// In a flow document (all JSON is one) the places where quoted scalars
// begin are plain to see, so the pairs inside double-quoted scalars become
// one "\UXXXXXXXX" escape. Block documents are left as they are.
std::string JoinSurrogatePairs(const std::string& text) {
  if (text.find("\\u") == std::string::npos) return text;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else {
      break;
    }
  }
  // Text that starts with anything but an opening bracket after blanks and comments is returned
  // unchanged, and so is a flow document that begins with "---".
  if (i == n || (text[i] != '{' && text[i] != '[')) return text;
  std::string out;
  size_t copied = 0;
  int depth = 0;
  char prev = 0;             // last character outside scalars and blanks
  bool afterQuoted = false;  // the last node was a quoted scalar
  bool blank = true;         // blanks since prev
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      ++i;
      continue;
    }
    if (c == '#' && blank) {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    // A quote opens a scalar just where a node may begin: in "[it's]" it is part of the word.
    // After a colon it needs a blank or a quoted key before it, so the value in {"a":"b"} counts
    // but the one in {a:"b"} does not.
    bool nodeStart = prev == '{' || prev == '[' || prev == ',' || prev == '?' || (prev == ':' && (blank || afterQuoted));
    if ((c == '"' || c == '\'') && nodeStart) {
      size_t j = i + 1;
      while (j < n) {
        if (c == '"' && text[j] == '\\') {
          int hi = EscapedUnit(text, j);
          // Both halves must be there in order; a lone half is left as it is for the parser to
          // judge.
          int lo = hi >= 0xD800 && hi <= 0xDBFF ? EscapedUnit(text, j + 6) : -1;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            unsigned cp = 0x10000 + ((static_cast<unsigned>(hi) - 0xD800) << 10) + (static_cast<unsigned>(lo) - 0xDC00);
            char esc[16];
            std::snprintf(esc, sizeof esc, "\\U%08x", cp);
            out.append(text, copied, j - copied);
            out += esc;
            // Steps over two escapes of six characters. Everything before `copied` is already in
            // `out`, in its old or its new form.
            j += 12;
            copied = j;
            continue;
          }
          j += 2;
          continue;
        }
        // Inside single quotes a doubled quote stands for one quote and does not end the scalar.
        if (c == '\'' && text[j] == '\'' && j + 1 < n && text[j + 1] == '\'') {
          j += 2;
          continue;
        }
        if (text[j] == c) break;
        ++j;
      }
      // If the closing quote is absent, this lands past the end and both loops stop; the parser
      // then reports the error.
      i = j + 1;
      prev = c;
      afterQuoted = true;
      blank = false;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    // Stops once the outermost collection closes; what follows is copied as it stands.
    if ((c == '}' || c == ']') && --depth <= 0) break;
    // A colon keeps the flag, so the value right after a quoted key is still recognised.
    if (c != ':') afterQuoted = false;
    prev = c;
    blank = false;
    ++i;
  }
  // Still zero means that no pair was replaced, since a replacement leaves it at 12 or more.
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

bool IsPlainChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '.' || c == '/' ||
         c == '@' || c == '+' || c == '-';
}

// Words of [A-Za-z0-9_./@+-] joined by single spaces, not starting with
// '@', '+' or '-', and not read back as anything but a string.
bool PlainSafe(const std::string& s) {
  if (s.empty() || !IsPlainChar(s[0]) || s[0] == '@' || s[0] == '+' || s[0] == '-' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      // Reading one further is in range: the test at the top has ruled out a space as the last
      // character.
      if (s[i + 1] == ' ') return false;
    } else if (!IsPlainChar(s[i])) {
      return false;
    }
  }
  // Asks the reader itself, so the two sides cannot drift apart: "yes", "010" and "1.5" come back
  // as other kinds, ".nan" as an error, and all of them get quotes.
  auto v = PlainScalar(s, YAML::Mark::null_mark());
  return v.ok() && v->Is(Kind::String);
}

void AppendScalarText(std::string& out, const std::string& s) {
  if (PlainSafe(s)) {
    out += s;
    return;
  }
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Unsigned, so that bytes from 0x80 up are not negative and do not fall into the control range;
  // they are copied unchanged, which keeps UTF-8 intact. Byte 0x1B becomes "\x1b".
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      out += "null";
      return;
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::Float64:
    case Kind::Float32: {
      double d = v.Is(Kind::Float32) ? v.AsFloat32() : v.AsFloat64();
      // The bound keeps the cast within int64_t, whose limit is about 9.2e18. A value of 3.0 is
      // written as "3".
      if (d == std::floor(d) && std::fabs(d) < 1e18) {
        out += std::to_string(static_cast<int64_t>(d));
      } else {
        fmt::AppendShortestFloat(out, d, 64, 21);
      }
      return;
    }
    case Kind::String:
      AppendScalarText(out, v.AsString());
      return;
    default:
      if (v.IsInteger()) {
        out += fmt::FormatValue(v);
      } else {
        AppendScalarText(out, fmt::FormatValue(v));
      }
  }
}

// Decides whether a value needs lines of its own. Bytes are list-like but are written as one
// scalar, so they do not count.
bool IsNonEmptyCollection(const Value& v) {
  return (v.Is(Kind::Map) && !v.AsMap().empty()) || (v.IsListLike() && !v.Is(Kind::Bytes) && v.ListSize() > 0);
}

void Emit(std::string& out, const Value& v, int indent);

// With firstInline the caller has already written "- ", so the first key goes on that line without
// indentation.
void EmitMapBody(std::string& out, const Map& m, int indent, bool firstInline) {
  bool first = true;
  for (const auto& [k, e] : m) {
    if (!(first && firstInline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    std::string key;
    AppendScalarText(key, k);
    // Measured on the written form, with quotes and escapes, since that is what the reader has to
    // scan.
    if (key.size() > kMaxImplicitKey) {
      // Readers take at most 1024 characters as an implicit key.
      out += "? ";
      out += key;
      out += '\n';
      out.append(static_cast<size_t>(indent), ' ');
    } else {
      out += key;
    }
    out += ':';
    if (IsNonEmptyCollection(e)) {
      out += '\n';
      // A list under a key may start at the key's own column, because its dashes set it apart; a
      // nested map has to go two columns deeper to be told from its parent.
      Emit(out, e, e.Is(Kind::Map) ? indent + 2 : indent);
    } else {
      // Scalars and empty collections stay on the key's line, and Emit ends that line.
      out += ' ';
      Emit(out, e, indent + 2);
    }
  }
}

void Emit(std::string& out, const Value& v, int indent) {
  if (v.Is(Kind::Map)) {
    if (v.AsMap().empty()) {
      out += "{}\n";
      return;
    }
    EmitMapBody(out, v.AsMap(), indent, false);
    return;
  }
  if (v.IsListLike() && !v.Is(Kind::Bytes)) {
    size_t n = v.ListSize();
    if (n == 0) {
      out += "[]\n";
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      Value e = v.ListAt(i);
      out.append(static_cast<size_t>(indent), ' ');
      out += "- ";
      if (e.Is(Kind::Map) && !e.AsMap().empty()) {
        // Two more columns line up the later keys with the first one, which stands right after the
        // dash and its space.
        EmitMapBody(out, e.AsMap(), indent + 2, true);
      } else if (IsNonEmptyCollection(e)) {
        out += '\n';
        // A list inside a list starts on a new line below its dash, two columns deeper.
        Emit(out, e, indent + 2);
      } else {
        Emit(out, e, indent + 2);
      }
    }
    return;
  }
  AppendScalar(out, v);
  out += '\n';
}

}  // namespace

Result<Value> ParseYaml(const std::string& text) {
  // Has to outlive both the parser run and nothingMore, which keeps a reference to it.
  const std::string prepared = JoinSurrogatePairs(text);
  try {
    std::istringstream in(prepared);
    YAML::Parser parser(in);
    Builder builder;
    // One document only: the parser never ends on some stray tokens (a
    // comma outside brackets yields empty documents without end).
    if (!parser.HandleNextDocument(builder)) return Value::OfMap({});
    NothingMore nothingMore(prepared);
    // The result is not needed: false means the text has ended, and anything more leaves by an
    // exception.
    parser.HandleNextDocument(nothingMore);
    // An empty or null document counts as an empty mapping, so the schema step can still fill in
    // defaults.
    if (!builder.root || builder.root->IsNil()) return Value::OfMap({});
    return std::move(*builder.root);
  } catch (const ParseStop& s) {
    return s.error;
  } catch (const YAML::DeepRecursion& e) {
    // Has to precede YAML::Exception, its base class, or the parser's own message would be
    // returned instead of the shared nesting text.
    return Error::New(Where(e.mark) + NestingTooDeep());
  } catch (const YAML::Exception& e) {
    return Error::New(Where(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

std::string EmitYaml(const Value& v) {
  std::string out;
  Emit(out, v, 0);
  return out;
}

Result<config::Config> readConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream is not bound to set errno, so a zero is reported as "no such file".
    int e = errno;
    return Error::New("open " + path + ": " + std::strerror(e ? e : ENOENT));
  }
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) return Error::New("read " + path + ": " + std::strerror(errno));
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<size_t>(size) > kMaxConfigFileBytes) {
    return Error::New("read " + path + ": file too large (" + std::to_string(static_cast<long long>(size)) +
                      " bytes, limit " + std::to_string(kMaxConfigFileBytes) + ")");
  }
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), size)) return Error::New("read " + path + ": " + std::strerror(errno));
  if (text.find('\0') != std::string::npos) {
    return Error::New("yaml: " + path + " is not a text file (it holds NUL bytes)");
  }
  auto generic = ParseYaml(text);
  if (!generic) return generic.error();
  Value root = std::move(generic).value();
  if (!root.Is(Kind::Map)) {
    return Error::New("yaml: the top level of the configuration must be a mapping, not " +
                      std::string(root.IsNil() ? "null" : root.Is(Kind::List) ? "a list" : "a single value"));
  }
  // Defaults go in first, so validation judges the completed tree and FromValue receives one that
  // has passed.
  if (Error err = schema::ApplyDefaults(root)) return err;
  if (Error err = schema::ValidateConfig(root)) return err;
  return config::FromValue(root);
}

namespace {

// The served form shows an absent list as null, which the schema refuses
// when the file is read back: an absent list is left out of the file, so
// it reads back absent.
Value withoutAbsentLists(const Value& served) {
  if (!served.Is(Kind::Map)) return served;
  // Works on a copy, so the caller's value stays as it was. Just null entries are dropped: an
  // empty list was set on purpose and is kept.
  Map top = served.AsMap();
  for (const char* key : {"modules", "routes"}) {
    const Value* v = top.Find(key);
    if (v && v->IsNil()) top.Erase(key);
  }
  if (const Value* routes = top.Find("routes"); routes && routes->Is(Kind::List)) {
    List kept;
    for (const Value& r : routes->AsList()) {
      // Entries of an unexpected shape pass through unchanged.
      if (!r.Is(Kind::Map)) {
        kept.push_back(r);
        continue;
      }
      Map route = r.AsMap();
      if (const Value* p = route.Find("processors"); p && p->IsNil()) route.Erase("processors");
      kept.push_back(Value::OfMap(std::move(route)));
    }
    top.Set("routes", Value::OfList(std::move(kept)));
  }
  return Value::OfMap(std::move(top));
}

}  // namespace

Error writeConfig(const std::string& configPath, const config::Config& cfg) {
  std::string text = EmitYaml(withoutAbsentLists(config::ToValue(cfg)));
  // A linked file is written where the link points, so the link stays; a
  // file its owner made read-only stays as it is, as a plain write would.
  std::string path = configPath;
  // Fails when the file does not exist yet; then the given path is kept and a new file is created
  // there.
  if (char* real = ::realpath(configPath.c_str(), nullptr)) {
    path = real;
    std::free(real);
    // Asked for explicitly because rename needs write permission on the directory, not on the
    // file, and would replace a read-only one.
    if (::access(path.c_str(), W_OK) != 0) return Error::New("open " + configPath + ": " + std::strerror(errno));
  }
  // A temporary file beside the target, renamed over it, so a crash never
  // leaves half a file.
  std::string tmp = path + ".tmp-XXXXXX";
  // Fills in the X's in tmp and opens the new file. It has to be in the target's directory, since
  // rename cannot cross file systems.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::New("open " + configPath + ": " + std::strerror(errno));
  struct stat st {};
  // A file that did not exist before stays private to its owner; an existing one passes its mode
  // on to the replacement.
  mode_t mode = 0600;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  ::fchmod(fd, mode);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::New("write " + configPath + ": " + std::strerror(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("write " + configPath + ": " + std::strerror(e));
  }
  // Reached after fsync and close have succeeded, so the name moves to a file whose contents have
  // been handed to the disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("rename " + configPath + ": " + std::strerror(e));
  }
  return Error();
}

}  // namespace velmora::app
