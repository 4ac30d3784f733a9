/*
 * Parses text into integers and floating-point numbers and reports failures as errors that name
 * the public function and quote the input. Both integer parsers share parseUint, which returns a
 * value and a Fail code; ParseInt strips the sign first and applies the signed limits afterwards.
 * ParseFloat tries the special words, then has readFloat check the grammar and build a plain digit
 * string, which convert hands to std::from_chars. failError turns the Fail codes into errors.
 * Calls share nothing but the two constant errors.
 */
#include "lib/strconv/strconv.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "lib/fmt/fmt.hpp"

namespace velmora::strconv {

const Error& ErrSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

namespace {

// Which condition a parse ran into; the public functions turn it into an
// error naming themselves.
enum class Fail { None, Syntax, Range, Base, BitSize };

Error numError(std::string_view fn, std::string_view text, const Error& cause) {
  std::string prefix = "strconv.";
  prefix += fn;
  prefix += ": parsing ";
  prefix += fmt::Quote(text);
  // Error::Wrap places the cause at the first "%w"; quoted input may hold one.
  if (prefix.find("%w") != std::string::npos) return Error::New(prefix + ": " + cause.Message());
  return Error::Wrap(prefix, cause);
}

Error failError(Fail f, std::string_view fn, std::string_view text, int base, int bitSize) {
  switch (f) {
    case Fail::Syntax:
      return numError(fn, text, ErrSyntax());
    case Fail::Range:
      return numError(fn, text, ErrRange());
    case Fail::Base:
      return numError(fn, text, Error::New("invalid base " + std::to_string(base)));
    case Fail::BitSize:
      return numError(fn, text, Error::New("invalid bit size " + std::to_string(bitSize)));
    case Fail::None:
      break;
  }
  return Error();
}

// Sets the bit that separates upper from lower case in ASCII. Digits keep their value, but other
// characters may change, so compare the result with letters only.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. So "1_000" and "0x_1" pass, while "_1",
  // "1__0", "1_.5" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintResult {
  uint64_t value = 0;
  Fail fail = Fail::None;
};

// Reads a number that carries no sign. On Range the value is the largest that bitSize allows; on
// the other failures it is 0.
UintResult parseUint(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, Fail::Syntax};
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it; "0x" alone falls to the octal case and
      // fails at 'x'. A lone "0" loses its zero there too and comes out as 0 because the loop has
      // nothing to read.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, Fail::Base};
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return {0, Fail::BitSize};
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t maxVal = bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return {0, Fail::Syntax};
    }
    if (d >= static_cast<unsigned>(base)) return {0, Fail::Syntax};
    if (n >= cutoff) return {maxVal, Fail::Range};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // n1 < n catches the addition wrapping round, the second test the narrower bit size: with 8
    // bits "256" reaches 25, then 256 > 255.
    if (n1 < n || n1 > maxVal) return {maxVal, Fail::Range};
    n = n1;
  }
  // Placement is checked on the text with its prefix, since an underscore may follow 0x directly.
  if (underscores && !underscoreOK(s0)) return {0, Fail::Syntax};
  return {n, Fail::None};
}

// Case-insensitive length of the common prefix of s and word.
size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) ++n;
  return n;
}

// inf, infinity (optionally signed) and nan, in any case; the whole text.
bool special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    if (s.size() == 3 && commonPrefixLenIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  if (rest.empty() || lower(rest[0]) != 'i') return false;
  size_t n = commonPrefixLenIgnoreCase(rest, "infinity");
  // Only the full words count: "inf" gives 3 and "infinity" 8, while "infin" gives 5 and is
  // refused. A signed nan has already been refused at the test for 'i'.
  if ((n == 3 || n == 8) && n == rest.size()) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks the float grammar and produces the text std::from_chars reads:
// no sign, no underscores, no 0x prefix.
struct FloatText {
  std::string digits;  // mantissa and exponent as from_chars wants them
  bool neg = false;
  bool hex = false;
  // Decimal (or binary, for hex) position of the leading non-zero digit,
  // enough to tell overflow from underflow when the result is out of range.
  long magnitude = 0;
};

bool readFloat(std::string_view s, FloatText& ft) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ft.neg = s[i] == '-';
    ++i;
  }
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    ft.hex = true;
    i += 2;
  }
  const char expChar = ft.hex ? 'p' : 'e';
  bool sawDot = false, sawDigits = false, sawNonZero = false;
  long intDigits = 0, leadingZeros = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      ft.digits += '.';
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (ft.hex && lower(c) >= 'a' && lower(c) <= 'f');
    if (!digit) break;
    sawDigits = true;
    if (!sawDot) ++intDigits;
    if (c != '0') sawNonZero = true;
    // Zeros after the dot count too, which makes the magnitude of small numbers negative: "0.001"
    // has one integer digit and three leading zeros, so -2.
    if (!sawNonZero) ++leadingZeros;
    ft.digits += c;
  }
  if (!sawDigits) return false;
  long exp = 0;
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i >= s.size()) return false;
    char esign = '+';
    if (s[i] == '+' || s[i] == '-') esign = s[i++];
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    ft.digits += expChar;
    ft.digits += esign;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Stops growing once it reaches 100000, so a long exponent cannot overflow; the digits
      // themselves are still copied.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      ft.digits += s[i];
    }
    if (esign == '-') exp = -exp;
  } else if (ft.hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  if (i != s.size()) return false;
  if (underscores && !underscoreOK(s)) return false;
  const long unit = ft.hex ? 4 : 1;
  // One hex digit is worth four binary places, the unit of a p exponent.
  ft.magnitude = (intDigits - leadingZeros) * unit + exp;
  return true;
}

// F is the precision the text is rounded to, so a float32 result is rounded once, straight from
// the text.
template <typename F>
Fail convert(const FloatText& ft, double& out) {
  F v{};
  const char* first = ft.digits.data();
  const char* last = first + ft.digits.size();
  auto r = std::from_chars(first, last, v, ft.hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code; the magnitude tells them
    // apart: "1e400" gives 401 and fails, "1e-400" gives -399 and becomes a zero with the sign
    // kept.
    if (ft.magnitude > 0) {
      out = ft.neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return Fail::Range;
    }
    out = ft.neg ? -0.0 : 0.0;
    return Fail::None;
  }
  if (r.ec != std::errc() || r.ptr != last) return Fail::Syntax;
  out = static_cast<double>(ft.neg ? -v : v);
  return Fail::None;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  UintResult r = parseUint(s, base, bitSize);
  if (r.fail != Fail::None) return failError(r.fail, "ParseUint", s, base, bitSize);
  return r.value;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) return failError(Fail::Syntax, "ParseInt", s, base, bitSize);
  std::string_view digits = s;
  bool neg = false;
  if (s[0] == '+') {
    digits.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  UintResult r = parseUint(digits, base, bitSize);
  if (r.fail != Fail::None && r.fail != Fail::Range) return failError(r.fail, "ParseInt", s, base, bitSize);
  if (bitSize == 0) bitSize = 64;
  // The magnitude of the lowest value: for 8 bits 128, which "-128" may reach and "128" may not.
  // parseUint has checked bitSize by this point, so the shift stays within 0 to 63.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (r.fail == Fail::Range || (!neg && r.value >= cutoff) || (neg && r.value > cutoff)) {
    return failError(Fail::Range, "ParseInt", s, base, bitSize);
  }
  // Negates in unsigned arithmetic, because the lowest value has no positive counterpart in
  // int64_t.
  uint64_t u = neg ? ~r.value + 1 : r.value;
  return static_cast<int64_t>(u);
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
  double v = 0;
  if (special(s, v)) return v;
  FloatText ft;
  if (!readFloat(s, ft)) return failError(Fail::Syntax, "ParseFloat", s, 0, bitSize);
  Fail f = bitSize == 32 ? convert<float>(ft, v) : convert<double>(ft, v);
  if (f != Fail::None) return failError(f, "ParseFloat", s, 0, bitSize);
  return v;
}

}  // namespace velmora::strconv
