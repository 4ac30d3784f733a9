// The default text form of values and printf-style formatting with the
// verbs of the system's messages and templates (%v %+v %T %s %d %q %x %#x
// %c %f %e %g %t %b %o %U %p, width, precision and flags).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace velmora::fmt {

// %v (plus=false) or %+v (plus=true).
void AppendValue(std::string& out, const Value& v, bool plus = false);
std::string FormatValue(const Value& v, bool plus = false);

// printf with the usual error forms for bad verbs and missing or extra
// arguments ("%!d(string=x)", "%!v(MISSING)", "%!(EXTRA int=1)").
std::string Sprintf(std::string_view format, std::span<const Value> args);
template <typename... V>
std::string Format(std::string_view format, const V&... args) {
  const Value values[] = {Value(), args...};
  return Sprintf(format, std::span<const Value>(values + 1, sizeof...(args)));
}
// print: blanks between operands when neither side is a string.
std::string Sprint(std::span<const Value> args);
// println: blanks between all operands and a final line feed.
std::string Sprintln(std::span<const Value> args);

// Shortest decimal text that reads back as the same value at bitSize (32 or
// 64), in exponent form when the exponent is < -4 or >= expThreshold.
// expThreshold 6 is the default text form; 1000 or more never uses the
// exponent form, -1000 or less always does.
void AppendShortestFloat(std::string& out, double v, int bitSize, int expThreshold = 6);
// strconv-style: fmtChar in e E f g G, prec -1 for shortest.
std::string FormatFloat(double v, char fmtChar, int prec, int bitSize);

// A double-quoted text with backslash escapes; invalid UTF-8 bytes as \x.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace velmora::fmt
