/*
 * Turns template text into a stream of items, one per call to Next. Item text is a view of the
 * input, a constant or the stored error message, so the input must outlive the items. The lexer
 * switches between plain text and the inside of an action; each step moves pos_ over what it
 * recognises, and emit cuts out the bytes from start_ to pos_. Trim markers and comments are
 * resolved here and never reach the caller as items. An error ends the stream: only Eof items
 * follow it.
 */
#include "lib/template/lex.hpp"

#include <cstdio>

#include "base/utf8.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/template/escape.hpp"

namespace velmora::tmpl::detail {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr char kTrimMarker = '-';
constexpr size_t kTrimMarkerLen = 2;  // the marker and the space beside it

// The blank is part of the marker, so "{{- 3}}" trims while "{{-3}}" holds the number -3.
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == kTrimMarker && IsSpace(s[1]); }
bool hasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == kTrimMarker; }

// For an all-blank text this is the full size, which leaves lexText with an empty text item that
// it drops.
size_t rightTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpace(s[s.size() - 1 - n])) ++n;
  return n;
}

size_t leftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpace(s[n])) ++n;
  return n;
}

struct Keyword {
  std::string_view word;
  ItemType type;
};
// Compared with the whole word and case-sensitively, so "ifx" and "If" stay identifiers.
constexpr Keyword kKeywords[] = {
    {"block", ItemType::Block}, {"break", ItemType::Break}, {"continue", ItemType::Continue},
    {"define", ItemType::Define}, {"else", ItemType::Else}, {"end", ItemType::End},
    {"if", ItemType::If}, {"nil", ItemType::Nil}, {"range", ItemType::Range},
    {"template", ItemType::Template}, {"with", ItemType::With},
};

// The %#U form: U+0041 'A'.
std::string runeForm(char32_t r) {
  // Even a full 32-bit value needs only eleven bytes: "U+", eight hex digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  if (IsPrintRune(r)) {
    s += " '";
    utf8::Append(s, r);
    s += '\'';
  }
  return s;
}

}  // namespace

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters beyond ASCII are recognised by block; the ranges below are the
// punctuation, symbol and space blocks that must not join an identifier.
bool IsAlphaNumeric(char32_t r) {
  if (r < 0x80) {
    return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  // Of this block only the two ordinal signs, the micro sign and the superscripts 1, 2 and 3 may
  // join a word.
  if (r < 0xc0) return r == 0xaa || r == 0xb5 || r == 0xba || r == 0xb2 || r == 0xb3 || r == 0xb9;
  // The multiplication and division signs sit in the middle of the Latin letters.
  if (r == 0xd7 || r == 0xf7) return false;
  if (r >= 0x2000 && r <= 0x2bff) return false;  // punctuation, symbols, arrows, math, shapes
  if (r >= 0x2e00 && r <= 0x2e7f) return false;
  if (r >= 0x3000 && r <= 0x303f) return false;  // CJK symbols and punctuation
  if (r >= 0xd800 && r <= 0xf8ff) return false;  // surrogates and private use
  if (r >= 0xfe10 && r <= 0xfe6f) return false;
  if (r >= 0xff00 && r <= 0xff0f) return false;
  if (r >= 0xfff0 && r <= 0xffff) return false;
  if (r >= 0x1f000 && r <= 0x1faff) return false;  // emoji and pictographs
  return r <= 0x10ffff;
}

std::string ItemString(const Item& item) {
  switch (item.type) {
    case ItemType::Eof:
      return "EOF";
    case ItemType::Error:
      return std::string(item.val);
    default:
      break;
  }
  // Depends on the order of the enum: what is declared after Keyword prints in angle brackets, and
  // that includes Dot, which comes out as "<.>".
  if (item.type > ItemType::Keyword) return "<" + std::string(item.val) + ">";
  // The limit is tested in bytes but the cut is made in whole runes, so a multi-byte character is
  // not split.
  if (item.val.size() > 10) {
    // Ten runes of the text, quoted, then an ellipsis.
    size_t end = 0;
    for (int runes = 0; runes < 10 && end < item.val.size(); ++runes) {
      size_t size;
      utf8::Decode(item.val, end, size);
      end += size;
    }
    return fmt::Quote(item.val.substr(0, end)) + "...";
  }
  return fmt::Quote(item.val);
}

int Lexer::lineAt(size_t pos) {
  // An earlier position than last time cannot use the cached count, so counting restarts at the
  // top.
  if (pos < linePos_) {
    linePos_ = 0;
    line_ = 1;
  }
  for (; linePos_ < pos && linePos_ < input_.size(); ++linePos_) {
    if (input_[linePos_] == '\n') ++line_;
  }
  return line_;
}

// The caller must have moved pos_ to the end of the token. Setting start_ to pos_ makes the next
// item begin where this one stops.
Item Lexer::emit(ItemType t) {
  Item item{t, start_, input_.substr(start_, pos_ - start_), lineAt(start_)};
  start_ = pos_;
  return item;
}

// The item's text is a view of message_, so the message is stored before the item is built. State
// Done then keeps later calls to Next from overwriting it.
Item Lexer::errorf(std::string message) {
  message_ = std::move(message);
  Item item{ItemType::Error, start_, message_, lineAt(start_)};
  state_ = State::Done;
  return item;
}

Item Lexer::Next() {
  switch (state_) {
    case State::Text:
      return lexText();
    case State::InsideAction:
      return lexInsideAction();
    case State::Done:
      break;
  }
  return Item{ItemType::Eof, pos_, "", lineAt(pos_)};
}

Item Lexer::lexText() {
  size_t x = input_.find(kLeftDelim, pos_);
  if (x == std::string_view::npos) {
    pos_ = input_.size();
    // Trailing text goes out first; the next call comes back here with nothing left and reports
    // Eof.
    if (pos_ > start_) return emit(ItemType::Text);
    state_ = State::Done;
    return Item{ItemType::Eof, pos_, "", lineAt(pos_)};
  }
  if (x > start_) {
    size_t trim = 0;
    if (hasLeftTrimMarker(input_.substr(x + kLeftDelim.size()))) {
      trim = rightTrimLength(input_.substr(start_, x - start_));
    }
    // In "a  {{- b}}" x is 3 and trim is 2, so the item is "a".
    Item item{ItemType::Text, start_, input_.substr(start_, x - trim - start_), lineAt(start_)};
    // Both positions jump to the delimiter, which also drops the trimmed blanks. If nothing was
    // left of the text, the delimiter is lexed in the same call.
    pos_ = x;
    start_ = x;
    if (!item.val.empty()) return item;
  }
  pos_ = x;
  start_ = x;
  return lexLeftDelim();
}

Item Lexer::lexLeftDelim() {
  pos_ += kLeftDelim.size();
  const bool trim = hasLeftTrimMarker(input_.substr(pos_));
  const size_t afterMarker = trim ? kTrimMarkerLen : 0;
  if (input_.substr(pos_ + afterMarker).starts_with(kLeftComment)) {
    pos_ += afterMarker;
    start_ = pos_;
    return lexComment();
  }
  Item item{ItemType::LeftDelim, start_, kLeftDelim, lineAt(start_)};
  pos_ += afterMarker;
  start_ = pos_;
  // Parentheses are balanced within one action, so the count starts afresh at each delimiter.
  parenDepth_ = 0;
  state_ = State::InsideAction;
  return item;
}

Item Lexer::lexComment() {
  pos_ += kLeftComment.size();
  size_t x = input_.find(kRightComment, pos_);
  if (x == std::string_view::npos) return errorf("unclosed comment");
  pos_ = x + kRightComment.size();
  bool trim = false;
  if (!atRightDelim(trim)) return errorf("comment ends before closing delimiter");
  if (trim) pos_ += kTrimMarkerLen;
  pos_ += kRightDelim.size();
  if (trim) pos_ += leftTrimLength(input_.substr(pos_));
  start_ = pos_;
  state_ = State::Text;
  // A comment yields no item, so the call returns whatever comes after it.
  return lexText();
}

// Only looks ahead and leaves pos_ alone. trim is written on both paths, so its value beforehand
// does not matter.
bool Lexer::atRightDelim(bool& trim) const {
  std::string_view rest = input_.substr(pos_);
  if (hasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    trim = true;
    return true;
  }
  trim = false;
  return rest.starts_with(kRightDelim);
}

Item Lexer::lexRightDelim(bool trim) {
  if (trim) {
    pos_ += kTrimMarkerLen;
    // Keeps the marker out of the item, whose text is then just "}}".
    start_ = pos_;
  }
  pos_ += kRightDelim.size();
  Item item = emit(ItemType::RightDelim);
  if (trim) {
    // Done after emit, so the skipped blanks belong neither to the delimiter nor to the next text.
    pos_ += leftTrimLength(input_.substr(pos_));
    start_ = pos_;
  }
  state_ = State::Text;
  return item;
}

// Tells whether a word, field or variable may end at pos_. "$x:=1" can be split at the colon and
// ".A.B" at the second dot, but "a+b" cannot be split and becomes an error in the callers.
bool Lexer::atTerminator() const {
  if (pos_ >= input_.size()) return true;
  char c = input_[pos_];
  if (IsSpace(c)) return true;
  switch (c) {
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      break;
  }
  return input_.substr(pos_).starts_with(kRightDelim);
}

Item Lexer::lexInsideAction() {
  bool trim = false;
  // Tested before blanks and signs, so that " -}}" is not taken for a space followed by a minus.
  if (atRightDelim(trim)) {
    if (parenDepth_ == 0) return lexRightDelim(trim);
    return errorf("unclosed left paren");
  }
  if (pos_ >= input_.size()) return errorf("unclosed action");
  size_t size;
  char32_t r = utf8::Decode(input_, pos_, size);
  if (r < 0x80 && IsSpace(static_cast<char>(r))) return lexSpace();
  pos_ += size;
  switch (r) {
    case '=':
      return emit(ItemType::Assign);
    case ':':
      if (pos_ >= input_.size() || input_[pos_] != '=') return errorf("expected :=");
      ++pos_;
      return emit(ItemType::Declare);
    case '|':
      return emit(ItemType::Pipe);
    case '"':
      return lexQuote('"', ItemType::String, "unterminated quoted string");
    case '`':
      return lexRawQuote();
    case '$':
      if (atTerminator()) return emit(ItemType::Variable);
      return lexFieldOrVariable(ItemType::Variable);
    case '\'':
      return lexQuote('\'', ItemType::CharConstant, "unterminated character constant");
    case '.':
      // ".5" is a number, while ".Name" and a dot before a blank or delimiter go to
      // lexFieldOrVariable.
      if (pos_ < input_.size() && (input_[pos_] < '0' || input_[pos_] > '9')) {
        return lexFieldOrVariable(ItemType::Field);
      }
      // Steps back so that scanNumber sees the dot as part of the number.
      --pos_;
      return lexNumber();
    case '(':
      ++parenDepth_;
      return emit(ItemType::LeftParen);
    case ')':
      if (--parenDepth_ < 0) return errorf("unexpected right paren");
      return emit(ItemType::RightParen);
    default:
      break;
  }
  if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    pos_ -= size;
    return lexNumber();
  }
  if (IsAlphaNumeric(r)) {
    pos_ -= size;
    return lexIdentifier();
  }
  // Characters such as ',' pass through as Char, and the parser decides where they are allowed.
  if (r < 0x80 && r >= 0x20 && r != 0x7f) return emit(ItemType::Char);
  return errorf("unrecognized character in action: " + runeForm(r));
}

Item Lexer::lexSpace() {
  size_t numSpaces = 0;
  while (pos_ < input_.size() && IsSpace(input_[pos_])) {
    ++pos_;
    ++numSpaces;
  }
  // A run of spaces may end in " -}}": the last space belongs to the marker.
  std::string_view tail = input_.substr(pos_ - 1);
  if (hasRightTrimMarker(tail) && tail.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    --pos_;
    // A single blank is wholly the marker's, so the delimiter is returned at once. In "x   -}}"
    // the first two blanks become a Space item and the next call finds " -}}".
    if (numSpaces == 1) return lexRightDelim(true);
  }
  return emit(ItemType::Space);
}

Item Lexer::lexIdentifier() {
  size_t size = 0;
  char32_t r = 0;
  while (pos_ < input_.size()) {
    r = utf8::Decode(input_, pos_, size);
    if (!IsAlphaNumeric(r)) break;
    pos_ += size;
  }
  // r is the character that stopped the loop: "a+b" fails with "bad character U+002B '+'".
  if (!atTerminator()) return errorf("bad character " + runeForm(r));
  std::string_view word = input_.substr(start_, pos_ - start_);
  for (const auto& k : kKeywords) {
    if (k.word == word) return emit(k.type);
  }
  if (word == "true" || word == "false") return emit(ItemType::Bool);
  return emit(ItemType::Identifier);
}

// The leading '.' or '$' has been consumed.
Item Lexer::lexFieldOrVariable(ItemType t) {
  // Nothing follows the prefix: a lone '$' is still a variable, a lone '.' becomes Dot instead of
  // Field.
  if (atTerminator()) return emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
  size_t size = 0;
  char32_t r = 0;
  while (pos_ < input_.size()) {
    r = utf8::Decode(input_, pos_, size);
    if (!IsAlphaNumeric(r)) break;
    pos_ += size;
  }
  if (!atTerminator()) return errorf("bad character " + runeForm(r));
  return emit(t);
}

// The opening quote has been consumed; the parser checks the escapes.
Item Lexer::lexQuote(char quote, ItemType t, const char* unterminated) {
  for (;;) {
    if (pos_ >= input_.size()) return errorf(unterminated);
    char c = input_[pos_++];
    if (c == '\\') {
      // The byte after a backslash is skipped unseen, so an escaped quote does not close the
      // literal. An escaped newline is still an error.
      if (pos_ < input_.size() && input_[pos_] != '\n') {
        ++pos_;
        continue;
      }
      return errorf(unterminated);
    }
    if (c == '\n') return errorf(unterminated);
    if (c == quote) break;
  }
  return emit(t);
}

Item Lexer::lexRawQuote() {
  // No escapes apply here and newlines are allowed, so the next backquote always ends the literal.
  size_t x = input_.find('`', pos_);
  if (x == std::string_view::npos) return errorf("unterminated raw quoted string");
  pos_ = x + 1;
  return emit(ItemType::RawString);
}

Item Lexer::lexNumber() {
  if (!scanNumber()) return errorf("bad number syntax: " + fmt::Quote(input_.substr(start_, pos_ - start_)));
  // A sign directly after a number can only start an imaginary part: "1+2i" takes two scans, and
  // "1+2" fails because it does not end in 'i'.
  if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) {
    // A complex constant: 1+2i, no spaces, ending in i.
    if (!scanNumber() || input_[pos_ - 1] != 'i') {
      return errorf("bad number syntax: " + fmt::Quote(input_.substr(start_, pos_ - start_)));
    }
    return emit(ItemType::Complex);
  }
  return emit(ItemType::Number);
}

// Checks only the rough shape: "0x" and "1__2" pass, and the parser's conversion decides whether
// they have a value. Each part is optional, so pos_ may move over any prefix of the pattern.
bool Lexer::scanNumber() {
  auto accept = [this](std::string_view valid) {
    if (pos_ < input_.size() && valid.find(input_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  };
  auto acceptRun = [this](std::string_view valid) {
    while (pos_ < input_.size() && valid.find(input_[pos_]) != std::string_view::npos) ++pos_;
  };
  accept("+-");
  std::string_view digits = "0123456789_";
  bool hex = false;
  if (accept("0")) {
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
      hex = true;
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  // The size stands for the base: the decimal set has 11 characters, the others 23, 9 and 3.
  // Changing a set must keep this distinction.
  const bool decimal = digits.size() == 11;
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  if (decimal && accept("eE")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  if (hex && accept("pP")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  accept("i");
  if (pos_ < input_.size()) {
    size_t size;
    char32_t r = utf8::Decode(input_, pos_, size);
    if (IsAlphaNumeric(r)) {
      // Takes the offending character into the text, so that the message for "3x" quotes "3x" and
      // not just "3".
      pos_ += size;
      return false;
    }
  }
  return true;
}

}  // namespace velmora::tmpl::detail
