// Quoting with the reference formatter's rules: what prints as itself, what
// is escaped, and when a text can go between backquotes.
#pragma once

#include <string>
#include <string_view>

namespace velmora::fmt {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// No control characters but tab, no backquote, valid UTF-8, no U+FEFF.
bool CanBackquote(std::string_view s);
// s between `quote` characters with backslash escapes; asciiOnly escapes
// every rune above U+007F as well.
void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool asciiOnly);
// One rune between single quotes.
void AppendQuotedRune(std::string& out, char32_t r, bool asciiOnly);

}  // namespace velmora::fmt
