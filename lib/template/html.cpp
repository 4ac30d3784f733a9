/*
 * Writes template output as HTML while tracking, character by character, where in the document
 * that output stands. Template text is copied, action text is first escaped for its place, and
 * what is written then drives the same state machine, so calls on one object must come in output
 * order. feed follows tags, attributes and raw elements, and hands attribute values and script or
 * style bodies to small URL, JavaScript and CSS trackers. Inside attribute values escaping has two
 * stages: escapeInner for the language of the value, then an HTML table for the attribute around
 * it.
 */
#include "lib/template/html.hpp"

#include <cstring>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"
#include "lib/template/lex.hpp"

namespace velmora::tmpl::detail {

namespace {

// Letters only, so percent-encoding and both HTML tables leave it unchanged and it can be passed
// through a later layer.
constexpr std::string_view kFailsafe = "ZgotmplZ";
// Bounds what is stored for a tag name; attribute names get four times as much. The longest tag
// name compared against has 8 characters, so a name cut at 16 can't be mistaken for one of them.
constexpr size_t kMaxTagName = 16;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// ---- HTML layer ----

void appendHtml(std::string& out, std::string_view s) {
  // Works on single bytes: the bytes it replaces are all ASCII, so multi-byte UTF-8 sequences pass
  // through whole. An ampersand is escaped even when it starts a reference, so &lt; becomes
  // &amp;lt; and is displayed as typed.
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// For values without quotes, where a raw blank would end the value and turn the rest into new
// attributes: "a b" becomes a&#32;b and stays one value.
void appendHtmlNospace(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "&#xfffd;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\v':
        out += "&#11;";
        break;
      case '\f':
        out += "&#12;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case ' ':
        out += "&#32;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '=':
        out += "&#61;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '`':
        out += "&#96;";
        break;
      default:
        out += c;
    }
  }
}

enum class AttrKind { Plain, Url, Js, Css };

// Expects a lowered name, since the comparisons are case-sensitive; feed lowers names as it stores
// them and nameFilter lowers before calling. The name is taken by value because prefixes are cut
// off it.
AttrKind attrKind(std::string name) {
  // A data- name is judged by what follows the prefix, so data-href counts as a URL and
  // data-onclick as JavaScript.
  if (name.starts_with("data-")) {
    name.erase(0, 5);
  } else if (size_t colon = name.find(':'); colon != std::string::npos) {
    // Namespace declarations such as xmlns:a are URLs whatever the local part. With another prefix
    // only the local part counts, so xlink:href is treated as href.
    if (name.compare(0, colon, "xmlns") == 0) return AttrKind::Url;
    name.erase(0, colon + 1);
  }
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction", "href", "icon",
      "longdesc", "manifest", "poster", "profile", "src", "srcset", "usemap", "xmlns"};
  for (auto a : kUrlAttrs) {
    if (name == a) return AttrKind::Url;
  }
  if (name == "style") return AttrKind::Css;
  // Must come before the substring test below: srclang contains src and would otherwise be classed
  // as a URL.
  if (name == "open" || name == "srclang" || name == "srcdoc") return AttrKind::Plain;
  if (name.starts_with("on")) return AttrKind::Js;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::Url;
  }
  return AttrKind::Plain;
}

// Tag and attribute names: lowered [a-z0-9] only, and none that would make
// the position an event handler, style or URL attribute.
std::string nameFilter(std::string_view s, bool tagName) {
  if (s.empty()) return std::string(kFailsafe);
  std::string name = lowered(s);
  if (attrKind(name) != AttrKind::Plain) return std::string(kFailsafe);
  for (char c : name) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'z')) return std::string(kFailsafe);
  }
  // These elements make endStartTag switch to raw text, so a value naming one would change how the
  // template text after it is read.
  if (tagName && (name == "script" || name == "style" || name == "textarea" || name == "title")) {
    return std::string(kFailsafe);
  }
  return name;
}

// ---- URL layer ----

bool isSafeUrl(std::string_view s) {
  // Only a colon before any slash can end a scheme: "a/b:c" is a relative path and passes,
  // "javascript:x" is refused, and "HTTPS:" passes because the scheme is lowered. Text without a
  // colon, the empty text included, has no scheme to refuse.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view protocol = s.substr(0, colon);
  if (protocol.find('/') != std::string_view::npos) return true;
  std::string p = lowered(protocol);
  return p == "http" || p == "https" || p == "mailto";
}

// Percent-encodes what may not stand in a URL; with norm the reserved
// characters and existing escapes stay as they are.
std::string processUrl(std::string_view s, bool norm) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    bool keep = false;
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':':
      case ';': case '=': case '?': case '@': case '[': case ']':
        keep = norm;
        break;
      case '-': case '.': case '_': case '~':
        keep = true;
        break;
      case '%':
        // An existing escape survives only when two hex digits really follow, and the length test
        // keeps both reads inside the text. With norm, "a b%20" gives a%20b%20 and "50%" gives
        // 50%25; without it, the first gives a%20b%2520.
        keep = norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
        break;
      default:
        keep = isLetter(c) || isDigit(c);
    }
    if (keep) {
      out += c;
    } else {
      // The cast keeps bytes from 0x80 up from turning negative where char is signed; a multi-byte
      // character is encoded one byte at a time.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      hex::AppendByte(out, b);
    }
  }
  return out;
}

// ---- JavaScript layer ----

void appendJsStr(std::string& out, std::string_view s, bool regexp, bool templateLiteral) {
  // The loop header has no increment because a step covers one byte for ASCII but the decoded size
  // for other characters.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t size;
      char32_t r = utf8::Decode(s, i, size);
      // U+2028 and U+2029 count as line terminators in JavaScript, and older engines end a quoted
      // string at them, so they are escaped while other non-ASCII text is copied byte for byte.
      if (r == 0x2028) {
        out += "\\u2028";
      } else if (r == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(s.substr(i, size));
      }
      i += size;
      continue;
    }
    ++i;
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\u0022"; continue;
      case '`': out += "\\u0060"; continue;
      case '&': out += "\\u0026"; continue;
      case '\'': out += "\\u0027"; continue;
      case '+': out += "\\u002b"; continue;
      case '/': out += "\\/"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '=': out += "\\u003d"; continue;
      case '\\': out += "\\\\"; continue;
      default:
        break;
    }
    // Must stay ahead of the strchr test below: strchr also matches the terminating NUL of its
    // list, so a zero byte reaching it would be taken for a regular expression operator.
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      hex::AppendByte(out, c);
      continue;
    }
    // In a template literal ${ would start an expression, so these three are escaped there; in
    // ordinary strings they have no special meaning and pass as they are.
    if (templateLiteral && (c == '$' || c == '{' || c == '}')) {
      out += c == '$' ? "\\u0024" : c == '{' ? "\\u007b" : "\\u007d";
      continue;
    }
    if (regexp && std::strchr("$()*-.?[]^{|}", c) != nullptr) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    out += static_cast<char>(c);
  }
}

// A value as a JavaScript literal, through the one JSON encoder (JSON is a
// subset). A record with a text form of its own and no JSON form is that
// text, as the well-known engine treats a value that prints itself; a value
// JSON cannot hold (NaN, infinities) is null.
std::string jsonLiteral(const Value& v) {
  std::string lit;
  if (v.Is(Kind::Record)) {
    const Record& r = v.AsRecord();
    const RecordType& t = r.Type();
    if (!t.jsonForm && t.textForm) {
      json::AppendString(lit, t.textForm(r));
      return lit;
    }
  }
  // A true result reports failure. Whatever lit holds by then is dropped, so a partly built
  // literal is never returned.
  if (json::AppendEncoded(lit, v)) return "null";
  return lit;
}

// Bytes from 0x80 up count as identifier characters, since they may belong to a non-ASCII
// identifier.
bool isJsIdentPart(char c) {
  return isLetter(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Outside strings: the value as a literal, blanks around it when it could
// otherwise run into a neighbouring token.
std::string jsValue(const Ev* value, std::string_view text) {
  std::string lit;
  // Without a value there is only text, which becomes a quoted string. The number 5 arriving as a
  // value gives 5, but the text 5 gives "5" with its quotes.
  if (value == nullptr) {
    json::AppendString(lit, text);
  } else if (value->missing) {
    lit = "null";
  } else {
    lit = jsonLiteral(value->v);
  }
  // For return followed directly by an action printing true, the blanks give "return true " and
  // not returntrue. Quoted strings, lists and maps begin and end with punctuation and need none.
  if (!lit.empty() && (isJsIdentPart(lit.front()) || isJsIdentPart(lit.back()))) return " " + lit + " ";
  return lit;
}

// Tells a regular expression from a division by the last significant character: after = or ( a
// slash opens an expression, after a letter, a digit or ) it divides. Zero means nothing
// significant came yet, as at the start of a script.
bool jsRegexpAllowedAfter(char last) { return last == 0 || std::strchr("(,=:[!&|?{};+-*%<>~^}", last) != nullptr; }

// ---- CSS layer ----

std::string cssValueFilter(std::string_view s) {
  // A folded copy used only for the keyword search; the text itself is returned unchanged when it
  // passes. Letters are lowered and blanks left out, so "Exp ression" is found as expression.
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\0': case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[':
      case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        return std::string(kFailsafe);
      case '-':
        if (i != 0 && s[i - 1] == '-') return std::string(kFailsafe);  // <!-- or -->
        id += c;
        break;
      default:
        if (isLetter(c) || isDigit(c) || c == '_') id += lower(c);
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    return std::string(kFailsafe);
  }
  return std::string(s);
}

bool isCssSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void appendCssStr(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* repl = nullptr;
    switch (c) {
      case '\0': repl = "\\0"; break;
      case '\t': repl = "\\9"; break;
      case '\n': repl = "\\a"; break;
      case '\f': repl = "\\c"; break;
      case '\r': repl = "\\d"; break;
      case '"': repl = "\\22"; break;
      case '&': repl = "\\26"; break;
      case '\'': repl = "\\27"; break;
      case '(': repl = "\\28"; break;
      case ')': repl = "\\29"; break;
      case '+': repl = "\\2b"; break;
      case '/': repl = "\\2f"; break;
      case ':': repl = "\\3a"; break;
      case ';': repl = "\\3b"; break;
      case '<': repl = "\\3c"; break;
      case '>': repl = "\\3e"; break;
      case '\\': repl = "\\\\"; break;
      case '{': repl = "\\7b"; break;
      case '}': repl = "\\7d"; break;
      default:
        break;
    }
    if (repl == nullptr) {
      out += c;
      continue;
    }
    // When the text ends in a hex escape, the next character comes from a later write and is
    // unknown here, so a blank is added as well. A quote followed by a gives \22 a, and one
    // followed by z gives \22z.
    out += repl;
    // A hex escape would swallow a following hex digit or blank.
    if (c != '\\' && (i + 1 == s.size() || isHex(s[i + 1]) || isCssSpace(s[i + 1]))) out += ' ';
  }
}

}  // namespace

// attr_ keeps its last setting after a value ends, so it means something only while this returns
// true. BeforeValue counts because attr_ is already set when the equals sign is read.
bool HtmlContext::inAttrValue() const {
  return state_ == State::BeforeValue || state_ == State::ValueDQ || state_ == State::ValueSQ ||
         state_ == State::ValueUnquoted;
}

bool HtmlContext::inComment() const {
  switch (state_) {
    case State::Comment:
    case State::CommentDash:
    case State::CommentDash2:
      return true;
    default:
      break;
  }
  // Picks the language first because js_ and css_ can be left over from earlier text. If a script
  // ends inside a // comment, js_ stays LineComment while state_ is back in Text, and reading it
  // there would suppress ordinary output.
  Element el = inAttrValue() ? (attr_ == AttrType::Js ? Element::Script : attr_ == AttrType::Css ? Element::Style
                                                                                                : Element::None)
                             : (state_ == State::RawText ? element_ : Element::None);
  if (el == Element::Script) {
    return js_ == Js::LineComment || js_ == Js::BlockComment || js_ == Js::BlockStar;
  }
  if (el == Element::Style) return css_ == Css::Comment || css_ == Css::CommentStar;
  return false;
}

// Starts the URL, JavaScript and CSS trackers afresh. It runs before each attribute value and at
// the end of each start tag, so an unfinished string or comment in one value can't colour the
// next.
void HtmlContext::resetSub() {
  url_ = UrlPart::Start;
  js_ = Js::Normal;
  jsEscape_ = false;
  jsClass_ = false;
  jsLast_ = 0;
  css_ = Css::Normal;
  cssEscape_ = false;
}

void HtmlContext::beginAttrValue() {
  switch (attrKind(name_)) {
    case AttrKind::Url:
      attr_ = AttrType::Url;
      break;
    case AttrKind::Js:
      attr_ = AttrType::Js;
      break;
    case AttrKind::Css:
      attr_ = AttrType::Css;
      break;
    default:
      attr_ = AttrType::Plain;
  }
  resetSub();
}

// Reached from each state that can see the closing > of a start tag. A trailing slash changes
// nothing: <script/> still opens a script body, as HTML prescribes.
void HtmlContext::endStartTag() {
  endMatch_ = 0;
  resetSub();
  if (tag_ == "script") {
    element_ = Element::Script;
  } else if (tag_ == "style") {
    element_ = Element::Style;
  } else if (tag_ == "textarea" || tag_ == "title") {
    element_ = Element::RcData;
  } else {
    element_ = Element::None;
  }
  // tag_ must stay as it is while in RawText, because the search for the matching end tag compares
  // against it.
  state_ = element_ == Element::None ? State::Text : State::RawText;
}

void HtmlContext::feedValueChar(char c) {
  switch (attr_) {
    case AttrType::Url:
      // Query is final: a later slash doesn't lead back to the path. Any other first character
      // ends Start, after which the scheme is no longer checked.
      if (url_ != UrlPart::Query) url_ = (c == '?' || c == '#') ? UrlPart::Query : UrlPart::Path;
      break;
    case AttrType::Js:
      feedJs(c);
      break;
    case AttrType::Css:
      feedCss(c);
      break;
    case AttrType::Plain:
      break;
  }
}

void HtmlContext::feedJs(char c) {
  switch (js_) {
    case Js::Normal:
      if (c == '"') {
        js_ = Js::DQ;
      } else if (c == '\'') {
        js_ = Js::SQ;
      } else if (c == '`') {
        js_ = Js::Template;
      } else if (c == '/') {
        // The meaning of a slash depends on the character after it, so the decision waits in
        // Slash. jsLast_ keeps the character before the slash, which is needed to make that
        // decision, and comments leave it alone too.
        js_ = Js::Slash;
      } else if (!isHtmlSpace(c)) {
        jsLast_ = c;
      }
      return;
    case Js::Slash:
      if (c == '/') {
        js_ = Js::LineComment;
      } else if (c == '*') {
        js_ = Js::BlockComment;
      } else if (jsRegexpAllowedAfter(jsLast_)) {
        js_ = Js::Regexp;
        jsEscape_ = false;
        jsClass_ = false;
        // This character is already part of the pattern, so it is handled again in the new state:
        // in /[/]/ it opens the class in which the second slash doesn't end the expression. As js_
        // has changed, the call recurses only once.
        feedJs(c);
      } else {
        js_ = Js::Normal;
        jsLast_ = '/';
        feedJs(c);
      }
      return;
    case Js::DQ:
    case Js::SQ:
    case Js::Template: {
      const char close = js_ == Js::DQ ? '"' : js_ == Js::SQ ? '\'' : '`';
      if (jsEscape_) {
        // Tested first so that an escaped quote, or a newline after a backslash, doesn't end the
        // string.
        jsEscape_ = false;
      } else if (c == '\\') {
        jsEscape_ = true;
      } else if (c == close) {
        js_ = Js::Normal;
        jsLast_ = close;
      } else if (c == '\n' && js_ != Js::Template) {
        // A quoted string can't run over a line end, so an unclosed quote affects tracking only up
        // to the newline. Template literals may span lines and are exempt.
        js_ = Js::Normal;
      }
      return;
    }
    case Js::LineComment:
      if (c == '\n') js_ = Js::Normal;
      return;
    case Js::BlockComment:
      if (c == '*') js_ = Js::BlockStar;
      return;
    case Js::BlockStar:
      if (c == '/') {
        js_ = Js::Normal;
      } else if (c != '*') {
        js_ = Js::BlockComment;
      }
      return;
    case Js::Regexp:
      if (jsEscape_) {
        jsEscape_ = false;
      } else if (c == '\\') {
        jsEscape_ = true;
      } else if (jsClass_) {
        if (c == ']') jsClass_ = false;
      } else if (c == '[') {
        jsClass_ = true;
      } else if (c == '/') {
        js_ = Js::Normal;
        jsLast_ = 'a';  // a complete literal: a following '/' divides
      } else if (c == '\n') {
        js_ = Js::Normal;
      }
      return;
  }
}

void HtmlContext::feedCss(char c) {
  switch (css_) {
    case Css::Normal:
      if (c == '"') {
        css_ = Css::DQ;
      } else if (c == '\'') {
        css_ = Css::SQ;
      } else if (c == '/') {
        css_ = Css::Slash;
      }
      return;
    case Css::Slash:
      css_ = Css::Normal;
      if (c == '*') {
        css_ = Css::Comment;
      } else {
        feedCss(c);
      }
      return;
    case Css::DQ:
    case Css::SQ: {
      const char close = css_ == Css::DQ ? '"' : '\'';
      // As in JavaScript strings, the escape is settled before the closing quote and the newline
      // are looked at.
      if (cssEscape_) {
        cssEscape_ = false;
      } else if (c == '\\') {
        cssEscape_ = true;
      } else if (c == close || c == '\n') {
        css_ = Css::Normal;
      }
      return;
    }
    case Css::Comment:
      if (c == '*') css_ = Css::CommentStar;
      return;
    case Css::CommentStar:
      if (c == '/') {
        css_ = Css::Normal;
      } else if (c != '*') {
        css_ = Css::Comment;
      }
      return;
  }
}

void HtmlContext::feed(char c) {
  switch (state_) {
    case State::Text:
      if (c == '<') state_ = State::TagOpen;
      return;
    case State::TagOpen:
      if (isLetter(c)) {
        state_ = State::TagName;
        tag_.assign(1, lower(c));
      } else if (c == '/') {
        state_ = State::EndTagOpen;
      } else if (c == '!') {
        state_ = State::MarkupOpen;
      } else if (c == '?') {
        // Falling through this chain, a second < leaves the state at TagOpen, so <<b still opens a
        // tag, while the blank in "a < b" returns to plain text.
        state_ = State::Markup;
      } else if (c != '<') {
        state_ = State::Text;
      }
      return;
    case State::EndTagOpen:
      if (isLetter(c)) {
        state_ = State::EndTag;
      } else if (c == '>') {
        state_ = State::Text;
      } else {
        state_ = State::Markup;
      }
      return;
    case State::EndTag:
    case State::Markup:
      // Attributes and quotes are not tracked here; the first > ends the construct.
      if (c == '>') state_ = State::Text;
      return;
    case State::MarkupOpen:
      state_ = c == '-' ? State::MarkupDash : c == '>' ? State::Text : State::Markup;
      return;
    case State::MarkupDash:
      state_ = c == '-' ? State::Comment : c == '>' ? State::Text : State::Markup;
      return;
    case State::Comment:
      if (c == '-') state_ = State::CommentDash;
      return;
    case State::CommentDash:
      state_ = c == '-' ? State::CommentDash2 : State::Comment;
      return;
    case State::CommentDash2:
      if (c == '>') {
        state_ = State::Text;
      } else if (c != '-') {
        // Further dashes keep this state, so ---> also closes the comment.
        state_ = State::Comment;
      }
      return;
    case State::TagName:
      if (isHtmlSpace(c) || c == '/') {
        state_ = State::BeforeAttr;
      } else if (c == '>') {
        // Whether or not the tag had attributes, its end goes through endStartTag, so that raw
        // elements are recognised.
        endStartTag();
      } else if (tag_.size() < kMaxTagName) {
        tag_ += lower(c);
      }
      return;
    case State::BeforeAttr:
      if (c == '>') {
        endStartTag();
      } else if (!isHtmlSpace(c) && c != '/') {
        state_ = State::AttrName;
        name_.assign(1, lower(c));
      }
      return;
    case State::AttrName:
      if (isHtmlSpace(c)) {
        state_ = State::AfterAttrName;
      } else if (c == '/') {
        state_ = State::BeforeAttr;
      } else if (c == '=') {
        state_ = State::BeforeValue;
        beginAttrValue();
      } else if (c == '>') {
        endStartTag();
      } else if (name_.size() < kMaxTagName * 4) {
        name_ += lower(c);
      }
      return;
    case State::AfterAttrName:
      if (c == '=') {
        state_ = State::BeforeValue;
        beginAttrValue();
      } else if (c == '/') {
        state_ = State::BeforeAttr;
      } else if (c == '>') {
        endStartTag();
      } else if (!isHtmlSpace(c)) {
        state_ = State::AttrName;
        name_.assign(1, lower(c));
      }
      return;
    case State::BeforeValue:
      if (c == '"') {
        state_ = State::ValueDQ;
      } else if (c == '\'') {
        state_ = State::ValueSQ;
      } else if (c == '>') {
        // An equals sign followed directly by > gives an empty value and ends the tag.
        endStartTag();
      } else if (!isHtmlSpace(c)) {
        state_ = State::ValueUnquoted;
        feedValueChar(c);
      }
      return;
    case State::ValueDQ:
    case State::ValueSQ:
      if (c == (state_ == State::ValueDQ ? '"' : '\'')) {
        state_ = State::BeforeAttr;
      } else {
        feedValueChar(c);
      }
      return;
    case State::ValueUnquoted:
      if (isHtmlSpace(c)) {
        state_ = State::BeforeAttr;
      } else if (c == '>') {
        endStartTag();
      } else {
        feedValueChar(c);
      }
      return;
    case State::RawText: {
      // Length of "</" plus the tag name, 8 for script. endMatch_ counts how much of it has
      // matched in a row, across separate writes if need be.
      const size_t full = 2 + tag_.size();
      if (endMatch_ == full) {
        // The name must end here to close the element: </script> does, while </scripts> resets the
        // match and remains script text.
        if (isHtmlSpace(c) || c == '/' || c == '>') {
          element_ = Element::None;
          endMatch_ = 0;
          state_ = c == '>' ? State::Text : State::EndTag;
          return;
        }
        endMatch_ = 0;
      }
      if (endMatch_ == 0 && c == '<') {
        endMatch_ = 1;
      } else if (endMatch_ == 1 && c == '/') {
        endMatch_ = 2;
      } else if (endMatch_ >= 2 && endMatch_ < full && lower(c) == tag_[endMatch_ - 2]) {
        ++endMatch_;
      } else {
        // A mismatching < may itself begin the end tag, so in "<</script>" the count restarts at 1
        // and not at 0.
        endMatch_ = c == '<' ? 1 : 0;
      }
      if (element_ == Element::Script) {
        feedJs(c);
      } else if (element_ == Element::Style) {
        feedCss(c);
      }
      return;
    }
  }
}

void HtmlContext::WriteText(std::string& out, std::string_view text) {
  out.append(text);
  for (char c : text) feed(c);
}

// Does the language layer only. In attribute values the caller adds the HTML table afterwards;
// script and style bodies are not HTML-decoded by browsers, so there this result is written as it
// is.
std::string HtmlContext::escapeInner(const Ev* value, std::string_view text) const {
  const bool attr = inAttrValue();
  const AttrType kind = attr ? attr_
                        : element_ == Element::Script ? AttrType::Js
                        : element_ == Element::Style  ? AttrType::Css
                                                      : AttrType::Plain;
  std::string out;
  switch (kind) {
    case AttrType::Plain:
      return std::string(text);
    case AttrType::Url:
      // An earlier action can move the URL on: after one has written "x?y", the slash in a
      // following "p/q" is percent-encoded, while in the path it would be kept.
      if (url_ == UrlPart::Query) return processUrl(text, false);
      if (url_ == UrlPart::Start && !isSafeUrl(text)) return "#" + std::string(kFailsafe);
      return processUrl(text, true);
    case AttrType::Js:
      switch (js_) {
        case Js::Normal:
          return jsValue(value, text);
        case Js::Slash:
          // The template has just written a slash. If it divides, the value is an operand and
          // becomes a literal; otherwise the value is the start of a regular expression body.
          if (!jsRegexpAllowedAfter(jsLast_)) return jsValue(value, text);
          [[fallthrough]];
        case Js::Regexp:
          // An empty body would leave two slashes, which begin a line comment and hide the rest of
          // the line. (?:) matches the empty string instead.
          if (text.empty()) return "(?:)";
          appendJsStr(out, text, true, false);
          return out;
        case Js::Template:
          appendJsStr(out, text, false, true);
          return out;
        case Js::DQ:
        case Js::SQ:
          appendJsStr(out, text, false, false);
          return out;
        default:
          return out;  // comments
      }
    case AttrType::Css:
      if (css_ == Css::DQ || css_ == Css::SQ) {
        appendCssStr(out, text);
        return out;
      }
      // Outside strings the value is accepted or refused as a whole, since escapes would not keep
      // its meaning there.
      return cssValueFilter(text);
  }
  return out;
}

void HtmlContext::WriteValue(std::string& out, const Ev& value) {
  // nil and a missing value print nothing (a JavaScript value position still
  // gets its null literal).
  if (value.missing || value.v.IsNil()) {
    WriteStringFor(out, &value, "");
  } else if (value.v.Is(Kind::String)) {
    WriteStringFor(out, &value, value.v.AsString());
  } else {
    // The value is passed along with its text because a JavaScript position needs its kind, while
    // the other contexts use the text alone.
    WriteStringFor(out, &value, fmt::FormatValue(value.v));
  }
}

void HtmlContext::WriteString(std::string& out, std::string_view text) { WriteStringFor(out, nullptr, text); }

void HtmlContext::WriteStringFor(std::string& out, const Ev* value, std::string_view text) {
  // Comes before any escaping, so nothing is written or fed and the comment's state stays as it
  // was.
  if (inComment()) return;
  std::string result;
  switch (state_) {
    case State::Text:
    case State::Markup:
    case State::MarkupOpen:
    case State::MarkupDash:
      appendHtml(result, text);
      break;
    case State::TagOpen:
      if (!text.empty() && isLetter(text[0])) {
        // The whole text is checked as a tag name; the accepted name then goes through feed below,
        // which stores it in tag_.
        result = nameFilter(text, true);
      } else {
        appendHtml(result, text);
      }
      break;
    case State::EndTagOpen:
    case State::EndTag:
      result = nameFilter(text, false);
      break;
    case State::TagName:
    case State::BeforeAttr:
    case State::AttrName:
    case State::AfterAttrName:
      result = nameFilter(text, false);
      break;
    case State::BeforeValue:
    case State::ValueUnquoted:
    case State::ValueDQ:
    case State::ValueSQ: {
      std::string inner = escapeInner(value, text);
      if (state_ == State::ValueDQ || state_ == State::ValueSQ) {
        appendHtml(result, inner);
      } else {
        appendHtmlNospace(result, inner);
      }
      out += result;
      // The output has begun an unquoted value. This needs an explicit change because
      // feedValueChar moves only the inner trackers, never state_.
      if (state_ == State::BeforeValue) state_ = State::ValueUnquoted;
      // The trackers get the text before HTML escaping, as the script or URL will see it after
      // decoding. In an onclick value hi is written as &#34;hi&#34;, but feeding "hi" takes the
      // JavaScript tracker into the string and out again.
      for (char c : inner) feedValueChar(c);
      return;
    }
    case State::RawText:
      if (element_ == Element::RcData) {
        appendHtml(result, text);
      } else {
        result = escapeInner(value, text);
      }
      break;
    case State::Comment:
    case State::CommentDash:
    case State::CommentDash2:
      return;
  }
  out += result;
  // Feeds exactly what was written, so the following template text and actions start from the
  // right state.
  for (char c : result) feed(c);
}

void HtmlContext::WriteEscaped(std::string& out, Builtin escaper, std::string_view text) {
  if (inComment()) return;
  if (inAttrValue()) {
    // After urlquery the attribute value's escaping still applies; html
    // already did that job.
    if (escaper == Builtin::Urlquery) {
      if (state_ == State::ValueDQ || state_ == State::ValueSQ) {
        appendHtml(out, text);
      } else {
        appendHtmlNospace(out, text);
      }
    } else {
      out += text;
    }
    // Text that was escaped beforehand must still move the trackers, or the next action in this
    // value would be escaped for the wrong position.
    if (state_ == State::BeforeValue) state_ = State::ValueUnquoted;
    for (char c : text) feedValueChar(c);
    return;
  }
  out += text;
  for (char c : text) feed(c);
}

bool HtmlContext::Subsumes(Builtin escaper) const {
  // The answer is true where appendHtml is the sole step applied. Quoted URL, JavaScript and CSS
  // values run a language layer first, and unquoted values use the wider table, so plain HTML
  // escaping is not equivalent there.
  if (escaper == Builtin::Html) {
    switch (state_) {
      case State::Text:
      case State::Markup:
        return true;
      case State::RawText:
        return element_ == Element::RcData;
      case State::ValueDQ:
      case State::ValueSQ:
        return attr_ == AttrType::Plain;
      default:
        return false;
    }
  }
  if (escaper == Builtin::Urlquery) {
    return (state_ == State::ValueDQ || state_ == State::ValueSQ || state_ == State::ValueUnquoted) &&
           attr_ == AttrType::Url && url_ != UrlPart::Start;
  }
  return false;
}

}  // namespace velmora::tmpl::detail
