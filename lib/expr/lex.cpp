// Splits expression text into tokens, tracking line and column.
#include <cmath>

#include "lib/expr/ast.hpp"
#include "lib/fmt/fmt.hpp"
#include "base/utf8.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::expr::detail {

std::string Where(Pos p, bool multiline) {
  if (multiline) return "line " + std::to_string(p.line) + ", column " + std::to_string(p.col);
  return "column " + std::to_string(p.col);
}

// These words are also used as source spelling: the parser takes a keyword used as a member name,
// and the name of a unary operator, from here. Rewording the entry for a keyword would change
// which member m.in reads.
std::string_view TokName(Tok t) {
  switch (t) {
    case Tok::End: return "end of expression";
    case Tok::Int: return "integer";
    case Tok::Float: return "float";
    case Tok::String: return "string";
    case Tok::Ident: return "name";
    case Tok::True: return "true";
    case Tok::False: return "false";
    case Tok::Nil: return "nil";
    case Tok::And: return "and";
    case Tok::Or: return "or";
    case Tok::Not: return "not";
    case Tok::In: return "in";
    case Tok::Plus: return "+";
    case Tok::Minus: return "-";
    case Tok::Star: return "*";
    case Tok::Slash: return "/";
    case Tok::Percent: return "%";
    case Tok::Power: return "**";
    case Tok::Eq: return "==";
    case Tok::Ne: return "!=";
    case Tok::Lt: return "<";
    case Tok::Le: return "<=";
    case Tok::Gt: return ">";
    case Tok::Ge: return ">=";
    case Tok::AndAnd: return "&&";
    case Tok::OrOr: return "||";
    case Tok::Bang: return "!";
    case Tok::Question: return "?";
    case Tok::QDot: return "?.";
    case Tok::Coalesce: return "??";
    case Tok::Colon: return ":";
    case Tok::Dot: return ".";
    case Tok::Comma: return ",";
    case Tok::Arrow: return "=>";
    case Tok::LParen: return "(";
    case Tok::RParen: return ")";
    case Tok::LBrack: return "[";
    case Tok::RBrack: return "]";
    case Tok::LBrace: return "{";
    case Tok::RBrace: return "}";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new token kind is left out.
  return "?";
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Names are ASCII only. A letter such as é outside a string falls through to punct and is reported
// as unexpected.
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }

// Gives -1 for a non-digit, including the '\0' that peek returns at the end, so an escape cut
// short by the end of the text fails instead of reading on.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Single-use scanner. Run skips blanks and calls next for one token at a time; i_ and pos_ move
// only in advance, which keeps the byte offset and the reported position in step.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {
    multiline_ = src.find('\n') != std::string_view::npos;
  }

  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    for (;;) {
      skipSpace();
      Token t;
      t.pos = pos_;
      if (i_ >= src_.size()) {
        // The closing token is pushed without setting a kind, so it relies on Token's default
        // being the end marker the parser looks for. Empty text therefore still yields one token.
        out.push_back(std::move(t));
        return out;
      }
      if (auto err = next(t)) return err;
      out.push_back(std::move(t));
    }
  }

 private:
  Error fail(Pos p, const std::string& msg) const {
    return Error::New("syntax error at " + Where(p, multiline_) + ": " + msg);
  }

  // Lookahead past the end gives '\0', which spares callers a bounds check. A NUL byte in the text
  // looks the same, so loops that must find the real end compare i_ with the size.
  char peek(size_t ahead = 0) const { return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0'; }

  // Advances one byte; a column is one character, so continuation bytes of
  // a UTF-8 sequence do not count.
  void advance() {
    // There is no bounds check here: the caller must know that a byte is left.
    const char c = src_[i_++];
    if (c == '\n') {
      ++pos_.line;
      pos_.col = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++pos_.col;
    }
  }

  void skipSpace() {
    while (i_ < src_.size()) {
      const char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else {
        break;
      }
    }
  }

  // Chooses the scanner by the first byte; Run has made sure there is one. A word is read to its
  // end before the keyword lookup, so inside is one name and not in followed by side.
  Error next(Token& t) {
    const char c = peek();
    if (isDigit(c)) return number(t);
    if (isIdentStart(c)) {
      const size_t start = i_;
      while (i_ < src_.size() && isIdentChar(src_[i_])) advance();
      t.text = std::string(src_.substr(start, i_ - start));
      t.kind = keyword(t.text);
      return Error();
    }
    if (c == '"' || c == '\'') return quoted(t, c);
    if (c == '`') return raw(t);
    return punct(t);
  }

  static Tok keyword(std::string_view w) {
    if (w == "true") return Tok::True;
    if (w == "false") return Tok::False;
    if (w == "nil") return Tok::Nil;
    if (w == "and") return Tok::And;
    if (w == "or") return Tok::Or;
    if (w == "not") return Tok::Not;
    if (w == "in") return Tok::In;
    return Tok::Ident;
  }

  Error number(Token& t) {
    const size_t start = i_;
    bool isFloat = false;
    // A prefixed literal takes every letter, digit and underscore that follows. Wrong digits, as
    // in 0b12, are left for ParseUint to refuse, so the message shows the whole literal.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' || peek(1) == 'b' ||
                          peek(1) == 'B')) {
      advance();
      advance();
      while (i_ < src_.size() && (isIdentChar(src_[i_]))) advance();
    } else {
      while (i_ < src_.size() && (isDigit(src_[i_]) || src_[i_] == '_')) advance();
      // The dot belongs to the number only when a digit follows; otherwise it stays behind as a
      // token of its own.
      if (peek() == '.' && isDigit(peek(1))) {
        isFloat = true;
        advance();
        while (i_ < src_.size() && (isDigit(src_[i_]) || src_[i_] == '_')) advance();
      }
      if (peek() == 'e' || peek() == 'E') {
        const size_t sign = (peek(1) == '+' || peek(1) == '-') ? 1 : 0;
        // The exponent is taken only when a digit follows the optional sign. In 1e+ the e is left
        // unread, and the check below then reports 1e as an invalid number.
        if (isDigit(peek(1 + sign))) {
          isFloat = true;
          advance();
          if (sign) advance();
          while (i_ < src_.size() && isDigit(src_[i_])) advance();
        }
      }
      // Without this, 12abc would split into the integer 12 and the name abc, and the error would
      // point at the wrong place.
      if (i_ < src_.size() && isIdentChar(src_[i_])) {
        while (i_ < src_.size() && isIdentChar(src_[i_])) advance();
        return fail(t.pos, "invalid number " + std::string(src_.substr(start, i_ - start)));
      }
    }
    t.text = std::string(src_.substr(start, i_ - start));
    if (isFloat) {
      // ParseFloat gets the text without underscores: 1_000.5 becomes 1000.5, while 1__0.5 and
      // 1_.5 are refused because a neighbour of the underscore is not a digit.
      std::string digits;
      for (size_t k = 0; k < t.text.size(); ++k) {
        const char d = t.text[k];
        if (d != '_') {
          digits += d;
          continue;
        }
        // Underscores only between digits.
        if (k == 0 || k + 1 == t.text.size() || !isDigit(t.text[k - 1]) || !isDigit(t.text[k + 1])) {
          return fail(t.pos, "invalid number " + t.text);
        }
      }
      auto f = strconv::ParseFloat(digits, 64);
      // Covers both ways an overflow such as 1e999 can show up, as an error or as infinity.
      if (!f.ok() || !std::isfinite(*f)) return fail(t.pos, "float literal " + t.text + " out of range");
      t.kind = Tok::Float;
      t.floatValue = *f;
      return Error();
    }
    // A lone leading zero is not an octal prefix here: 010 is ten.
    std::string_view body = t.text;
    while (body.size() > 1 && body[0] == '0' && isDigit(body[1])) body.remove_prefix(1);
    // The loop drops a zero only before a digit, so 007 becomes 7 while 0_7 keeps its zero and is
    // refused here.
    if (body.size() > 1 && body[0] == '0' && body[1] == '_') return fail(t.pos, "invalid number " + t.text);
    // Base 0 lets the prefix pick the radix. The value is read as unsigned so that
    // 9223372036854775808 reaches the parser, which accepts it only behind a minus sign.
    auto u = strconv::ParseUint(body, 0, 64);
    if (!u.ok()) {
      if (u.error().Is(strconv::ErrRange())) return fail(t.pos, "integer literal " + t.text + " out of range");
      return fail(t.pos, "invalid number " + t.text);
    }
    t.kind = Tok::Int;
    t.intValue = *u;
    return Error();
  }

  // Decodes the literal into t.text. Plain bytes are copied one by one, so UTF-8 passes through as
  // written. A line break inside the quotes is an error, reported where the string began.
  Error quoted(Token& t, char quote) {
    advance();
    std::string out;
    for (;;) {
      if (i_ >= src_.size() || peek() == '\n') return fail(t.pos, "unterminated string");
      const char c = peek();
      if (c == quote) {
        advance();
        break;
      }
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      // Taken before the backslash is consumed, so errors about an escape point at the backslash
      // and not at the opening quote.
      const Pos escPos = pos_;
      advance();
      if (i_ >= src_.size()) return fail(t.pos, "unterminated string");
      const char e = peek();
      advance();
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        // Takes no further digits: \012 is a NUL followed by the characters 1 and 2.
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        // Appends one raw byte: \x41 gives 4 * 16 + 1 = 65, the letter A. A value such as \xFF can
        // leave the string invalid as UTF-8.
        case 'x': {
          int v = 0;
          for (int k = 0; k < 2; ++k) {
            const int h = hexValue(peek());
            if (h < 0) return fail(escPos, "invalid escape \\x: want two hexadecimal digits");
            v = v * 16 + h;
            advance();
          }
          out += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          // Eight hexadecimal digits fill the 32 bits of v exactly, so the sum cannot wrap before
          // the range check below. That check refuses surrogates and values beyond the last code
          // point.
          const int n = e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (int k = 0; k < n; ++k) {
            const int h = hexValue(peek());
            if (h < 0) return fail(escPos, std::string("invalid escape \\") + e + ": want " + std::to_string(n) +
                                               " hexadecimal digits");
            v = v * 16 + static_cast<uint32_t>(h);
            advance();
          }
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return fail(escPos, "invalid escape: not a character");
          utf8::Append(out, static_cast<char32_t>(v));
          break;
        }
        default:
          return fail(escPos, "unknown escape \\" + std::string(1, e));
      }
    }
    t.kind = Tok::String;
    t.text = std::move(out);
    return Error();
  }

  // Everything up to the next backquote is kept as it stands, line breaks and backslashes
  // included, so a raw string cannot contain a backquote.
  Error raw(Token& t) {
    advance();
    const size_t start = i_;
    while (i_ < src_.size() && src_[i_] != '`') advance();
    if (i_ >= src_.size()) return fail(t.pos, "unterminated raw string");
    t.text = std::string(src_.substr(start, i_ - start));
    advance();
    t.kind = Tok::String;
    return Error();
  }

  // Tries the two-byte operator before its one-byte beginning, so ** never becomes two stars. On
  // failure nothing is consumed.
  Error punct(Token& t) {
    const char c = peek();
    const char d = peek(1);
    auto two = [&](Tok k) {
      advance();
      advance();
      t.kind = k;
      return Error();
    };
    auto one = [&](Tok k) {
      advance();
      t.kind = k;
      return Error();
    };
    switch (c) {
      case '+': return one(Tok::Plus);
      case '-': return one(Tok::Minus);
      case '*': return d == '*' ? two(Tok::Power) : one(Tok::Star);
      case '/': return one(Tok::Slash);
      case '%': return one(Tok::Percent);
      case '=':
        if (d == '=') return two(Tok::Eq);
        if (d == '>') return two(Tok::Arrow);
        return fail(t.pos, "unexpected = (comparison is ==)");
      case '!': return d == '=' ? two(Tok::Ne) : one(Tok::Bang);
      case '<': return d == '=' ? two(Tok::Le) : one(Tok::Lt);
      case '>': return d == '=' ? two(Tok::Ge) : one(Tok::Gt);
      case '&':
        if (d == '&') return two(Tok::AndAnd);
        return fail(t.pos, "unexpected & (logical and is && or and)");
      case '|':
        if (d == '|') return two(Tok::OrOr);
        return fail(t.pos, "unexpected | (logical or is || or or)");
      case '?':
        // ?. right before a digit is not a member access: only the question mark is taken, and the
        // dot is left for the next token.
        if (d == '.' && !isDigit(peek(2))) return two(Tok::QDot);
        if (d == '?') return two(Tok::Coalesce);
        return one(Tok::Question);
      case ':': return one(Tok::Colon);
      case '.': return one(Tok::Dot);
      case ',': return one(Tok::Comma);
      case '(': return one(Tok::LParen);
      case ')': return one(Tok::RParen);
      case '[': return one(Tok::LBrack);
      case ']': return one(Tok::RBrack);
      case '{': return one(Tok::LBrace);
      case '}': return one(Tok::RBrace);
      default:
        break;
    }
    size_t size = 1;
    const char32_t r = utf8::Decode(src_, i_, size);
    std::string shown;
    // Size 1 marks a byte that does not decode, shown in hexadecimal. A real U+FFFD in the text
    // takes three bytes and is quoted like another character.
    if (r == utf8::kRuneError && size == 1) {
      shown = fmt::Format("byte %#x", Value::OfInt(static_cast<unsigned char>(c)));
    } else {
      shown = fmt::Quote(src_.substr(i_, size));
    }
    return fail(t.pos, "unexpected character " + shown);
  }

  // A view of the caller's text, which must outlive the lexer; the tokens hold copies.
  std::string_view src_;
  size_t i_ = 0;
  Pos pos_{};
  bool multiline_ = false;
};

}  // namespace

Result<std::vector<Token>> Lex(std::string_view src) { return Lexer(src).Run(); }

}  // namespace velmora::expr::detail
