// HTML mode: the output of every action is escaped for the place in the
// HTML text where it lands. The context is followed at execution time over
// everything written (template text and escaped action output), so branches,
// loops and invoked templates need no static agreement on their contexts.
//
// Contexts and what an action's text gets there (nil and a missing value
// print nothing, except where a JavaScript value is expected: null):
//   text, RCDATA (title, textarea), quoted attribute value, <!doctype ...>
//       the seven-character table: NUL -> U+FFFD, " -> &#34;, & -> &amp;,
//       ' -> &#39;, + -> &#43;, < -> &lt;, > -> &gt;
//   unquoted attribute value
//       also blanks, = and ` as numeric references, and the empty text as
//       ZgotmplZ so that it cannot swallow the next attribute
//   tag name (right after '<' when the text starts with a letter),
//   attribute name
//       only [a-z0-9] (after lowering) passes, and no name that would start
//       an event handler, style or URL attribute; otherwise ZgotmplZ
//   URL attribute values (href, src, action, ... and names containing src,
//   uri or url): at the start of the URL a scheme other than http, https
//       or mailto is replaced by #ZgotmplZ; the path is percent-normalised,
//       the query or fragment part percent-encoded; then escaped for the
//       attribute
//   <script> and on* attribute values (light JavaScript lexer: strings,
//   template literals, comments, regular expressions by the preceding
//   token): outside strings the value becomes a JavaScript literal (text as
//       a quoted string, numbers, true/false, null, lists and maps as JSON);
//       inside strings and regular expressions quotes, backslash, < > & = +
//       / ` $ { } and control characters become escapes
//   <style> and style attribute values: outside strings a value passes only
//       when free of quotes, brackets, braces, slashes, ; @ \ < > ` and of
//       "expression"/"mozbinding", otherwise ZgotmplZ; inside CSS strings
//       special characters become hexadecimal CSS escapes
//   HTML, JavaScript and CSS comments: the action prints nothing
// Character references in attribute values are not decoded before the
// JavaScript/CSS/URL lexers see them, which errs toward stricter escaping.
#pragma once

#include <string>
#include <string_view>

#include "lib/template/exec.hpp"

namespace velmora::tmpl::detail {

class HtmlContext : public OutputContext {
 public:
  // Template text, copied unchanged.
  void WriteText(std::string& out, std::string_view text) override;
  // An action's value, escaped for the current context.
  void WriteValue(std::string& out, const Ev& value) override;
  // An action's value already turned into text.
  void WriteString(std::string& out, std::string_view text) override;
  // Whether the current context's escaper does what the built-in html (or
  // urlquery) at the end of an action would do, so that one of them is
  // enough.
  bool Subsumes(Builtin escaper) const override;
  void WriteEscaped(std::string& out, Builtin escaper, std::string_view text) override;
  bool InUnquotedAttr() const override { return state_ == State::BeforeValue || state_ == State::ValueUnquoted; }

  enum class State : uint8_t {
    Text,
    TagOpen,       // after '<'
    EndTagOpen,    // after "</"
    EndTag,        // inside an end tag
    MarkupOpen,    // after "<!"
    MarkupDash,    // after "<!-"
    Markup,        // <!doctype ...>, <?...>, bogus comments
    Comment,       // <!-- ...
    CommentDash,   // ... -
    CommentDash2,  // ... --
    TagName,
    BeforeAttr,
    AttrName,
    AfterAttrName,
    BeforeValue,
    ValueDQ,
    ValueSQ,
    ValueUnquoted,
    RawText,  // inside script, style, title or textarea
  };

 private:
  enum class AttrType : uint8_t { Plain, Url, Js, Css };
  enum class Element : uint8_t { None, Script, Style, RcData };
  enum class UrlPart : uint8_t { Start, Path, Query };
  enum class Js : uint8_t { Normal, Slash, DQ, SQ, Template, LineComment, BlockComment, BlockStar, Regexp };
  enum class Css : uint8_t { Normal, Slash, DQ, SQ, Comment, CommentStar };

  void feed(char c);
  void feedValueChar(char c);
  void feedJs(char c);
  void feedCss(char c);
  void endStartTag();
  void beginAttrValue();
  void resetSub();
  bool inAttrValue() const;
  bool inComment() const;
  void WriteStringFor(std::string& out, const Ev* value, std::string_view text);
  // The text escaped for the JavaScript, CSS or URL layer (or unchanged).
  std::string escapeInner(const Ev* value, std::string_view text) const;

  State state_ = State::Text;
  Element element_ = Element::None;
  AttrType attr_ = AttrType::Plain;
  UrlPart url_ = UrlPart::Start;
  Js js_ = Js::Normal;
  bool jsEscape_ = false;  // inside a string, after a backslash
  bool jsClass_ = false;   // inside [...] of a regular expression
  char jsLast_ = 0;        // last significant character, for '/' after it
  Css css_ = Css::Normal;
  bool cssEscape_ = false;
  std::string tag_;   // name of the open tag, lowered (first 16 characters)
  std::string name_;  // name of the current attribute, lowered
  size_t endMatch_ = 0;  // characters of "</name" seen inside raw text
};

}  // namespace velmora::tmpl::detail
