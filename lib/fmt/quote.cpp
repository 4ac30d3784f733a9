/*
 * Escapes text and single runes for quoted output and decides which runes may print as themselves.
 * AppendQuotedWith decodes the text rune by rune and AppendQuotedRune takes one rune; both hand
 * valid runes to appendEscapedRune, which consults IsPrint. CanBackquote is a separate test for
 * callers that prefer a raw form without escapes.
 */
#include "lib/fmt/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace velmora::fmt {

namespace {

struct Range {
  uint32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "lib/fmt/printable.inc"
};

constexpr const char* kHex = "0123456789abcdef";

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Must come first: the quote and the backslash are printable and would otherwise go out bare.
  // The other kind of quote is not escaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range starting after r, so the one before it is the sole candidate. This needs
  // the table sorted by lo, without overlaps.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), static_cast<uint32_t>(r),
                             [](uint32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    char32_t r = utf8::Decode(s, i, sz);
    if (sz > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // A one-byte error rune marks invalid UTF-8; U+FFFD properly encoded takes three bytes and was
    // accepted above.
    if (r == utf8::kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out += quote;
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    char32_t r = utf8::Decode(s, i, sz);
    // The raw byte is kept visible: a stray 0xFF becomes \xff rather than a replacement character.
    if (sz == 1 && r == utf8::kRuneError) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    appendEscapedRune(out, r, quote, asciiOnly);
  }
  out += quote;
}

void AppendQuotedRune(std::string& out, char32_t r, bool asciiOnly) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  out += '\'';
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
}

}  // namespace velmora::fmt
