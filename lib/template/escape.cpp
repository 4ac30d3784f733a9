/*
 * Appends text to an output string in escaped form for HTML, for JavaScript strings and for URL
 * queries, and decides which runes count as printable. The HTML and query escapers go byte by
 * byte; the JavaScript one decodes UTF-8 beyond ASCII and asks IsPrintRune whether to keep a rune.
 * What out already holds is left alone.
 */
#include "lib/template/escape.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "lib/template/lex.hpp"

namespace velmora::tmpl::detail {

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r < 0xa1) return false;  // C1 controls and the no-break space
  if (r == 0xad || r == 0x1680 || r == 0x180e || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces and zero-width marks
  if (r >= 0x2028 && r <= 0x202f) return false;  // line/paragraph separators, bidi controls
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r >= 0xd800 && r <= 0xf8ff) return false;  // surrogates, private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;  // tags
  if (r >= 0xf0000) return false;                  // private-use planes
  return true;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  // Bytes of multi-byte UTF-8 sequences are 0x80 or above, so none is mistaken for a markup
  // character. Escaping twice changes the text again: "<" becomes "&lt;", then "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
}

void AppendJsEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Unsigned, so that a byte of 0x80 or above does not turn negative and pass for ASCII.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            hex::AppendByte(out, c, true);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t size;
    char32_t r = utf8::Decode(s, i, size);
    if (IsPrintRune(r)) {
      out.append(s.substr(i, size));
    } else {
      char buf[16];
      int n = 0;
      unsigned v = static_cast<unsigned>(r);
      // \uXXXX with at least four hex digits.
      char digits[8];
      do {
        digits[n++] = hex::kUpper[v & 0xf];
        v >>= 4;
      } while (v != 0);
      while (n < 4) digits[n++] = '0';
      int k = 0;
      buf[k++] = '\\';
      buf[k++] = 'u';
      while (n > 0) buf[k++] = digits[--n];
      out.append(buf, static_cast<size_t>(k));
    }
    // The loop moves on by what Decode reports, so size must be at least 1.
    i += size;
  }
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A plus sign is escaped too, as %2B, which keeps it apart from a blank. Characters beyond
      // ASCII give one escape per byte: é becomes %C3%A9.
      out += '%';
      hex::AppendByte(out, c, true);
    }
  }
}

}  // namespace velmora::tmpl::detail
