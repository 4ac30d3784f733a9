// Text escapers of the built-in functions html, js and urlquery, and the
// character tests they share. Internal to lib/template.
#pragma once

#include <string>
#include <string_view>

namespace velmora::tmpl::detail {

// " ' & < > become entities, NUL becomes U+FFFD.
void AppendHtmlEscaped(std::string& out, std::string_view s);
// Backslash, quotes, < > & = and control characters become JavaScript
// escapes; non-printable runes become \uXXXX.
void AppendJsEscaped(std::string& out, std::string_view s);
// Query-component escaping: blank as +, everything but letters, digits and
// - _ . ~ as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s);

// Whether a rune is a printable character: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. Beyond ASCII this is decided by
// blocks (control, format, separator, private-use and non-character ranges
// are not printable); unassigned code points count as printable.
bool IsPrintRune(char32_t r);

}  // namespace velmora::tmpl::detail
