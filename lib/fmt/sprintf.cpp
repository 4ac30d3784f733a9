// printf-style formatting with the rules users of the template language and
// the system's messages expect: verbs, flags, widths, precisions, argument
// indexes and the error forms (%!d(string=x), %!v(MISSING), %!(EXTRA ...),
// %!v(BADINDEX), %!(BADWIDTH), %!(BADPREC), %!(NOVERB)). The rules follow
// the reference formatter of the template language exactly; the table test
// in tests/unit/fmt_reference compares the two on thousands of cases.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "lib/fmt/fmt.hpp"
#include "lib/fmt/quote.hpp"
#include "base/utf8.hpp"

namespace velmora::fmt {

namespace {

// Index 16 holds the letter of the "0x" or "0X" prefix, so one pointer selects the case of both
// digits and prefix.
constexpr const char* kLowerHex = "0123456789abcdefx";
constexpr const char* kUpperHex = "0123456789ABCDEFX";
// Widths and precisions beyond this are refused (a typo, not a layout).
constexpr int kMaxWidth = 1000000;

bool tooLarge(int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

// State of one directive, reset at each '%'. For %v, Printf moves '+' and '#' into plusV and
// sharpV, so that numbers inside the value do not pick up signs or 0x prefixes from them.
struct Flags {
  bool widPresent = false, precPresent = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  int wid = 0, prec = 0;
};

// Formats into a string it refers to but does not own. Printf parses a directive into f_ and calls
// printValue, which picks a formatter by kind; the formatters read f_ instead of taking flags as
// arguments, so a method that changes f_ for a nested call has to put it back.
class Printer {
 public:
  explicit Printer(std::string& out) : buf_(out) {}

  void Printf(std::string_view format, std::span<const Value> a);

 private:
  // --- padding ---
  void writePadding(int n) {
    // Text already at or beyond the width gives n <= 0 and is never cut.
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void pad(std::string_view s) {
    if (!f_.widPresent || f_.wid == 0) {
      buf_ += s;
      return;
    }
    // Width counts runes, not bytes: "é" in width 3 gets two blanks though it takes two bytes.
    const int width = f_.wid - static_cast<int>(utf8::RuneCount(s));
    if (!f_.minus) {
      writePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      writePadding(width);
    }
  }
  // Runs fn with blank padding, then restores the flag, because later elements of the same list or
  // record still need it.
  template <typename F>
  void withoutZero(F fn) {
    const bool old = f_.zero;
    f_.zero = false;
    fn();
    f_.zero = old;
  }

  // --- the basic kinds ---
  void fmtBoolean(bool v) { pad(v ? "true" : "false"); }

  void fmtUnicode(uint64_t u) {
    std::string s = "U+";
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, u, 16);
    std::string hex(digits, r.ptr);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t prec = 4;
    // Four digits are the minimum and a precision can just raise it: 0x41 gives U+0041, and with
    // '#' U+0041 'A'.
    if (f_.precPresent && f_.prec > 4) prec = static_cast<size_t>(f_.prec);
    if (hex.size() < prec) s.append(prec - hex.size(), '0');
    s += hex;
    if (f_.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
      s += " '";
      utf8::Append(s, static_cast<char32_t>(u));
      s += '\'';
    }
    withoutZero([&] { pad(s); });
  }

  // Takes signed values as their two's complement bits in u, with isSigned telling how to read
  // them. The text is built inside out: digits, leading zeros, base prefix, sign, then padding.
  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
    const bool negative = isSigned && static_cast<int64_t>(u) < 0;
    // Unsigned negation is defined for the smallest int64 too, giving 2^63, where negating the
    // signed value would overflow.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f_.precPresent) {
      prec = f_.prec;
      // An explicit precision of zero prints the value zero as no digits, just the padding.
      if (prec == 0 && u == 0) {
        withoutZero([&] { writePadding(f_.wid); });
        return;
      }
    } else if (f_.zero && f_.widPresent) {
      // Zero padding is turned into a digit count so the zeros land after the sign: %06d of -42
      // gives prec 5, "00042", then "-00042". A base prefix is not counted, so %#06x of 255 is
      // 0x0000ff, eight wide.
      prec = f_.wid;
      if (negative || f_.plus || f_.space) prec--;  // room for the sign
    }
    std::string s;
    if (u == 0) {
      s = "0";
    } else {
      // Base 2 needs up to 64 digits.
      char tmp[72];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, u, base);
      s.assign(tmp, r.ptr);
      // Compares the pointers, so callers must pass one of the two shared tables rather than a
      // copy.
      if (digits == kUpperHex) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    if (prec > static_cast<int>(s.size())) s.insert(0, static_cast<size_t>(prec) - s.size(), '0');
    std::string prefix;
    if (f_.sharp) {
      switch (base) {
        case 2:
          prefix = "0b";
          break;
        case 8:
          // A leading zero already put there by the precision, or the value zero itself, serves as
          // the octal mark.
          if (s[0] != '0') prefix = "0";
          break;
        case 16:
          prefix = std::string("0") + digits[16];
          break;
        default:
          break;
      }
    }
    if (verb == 'O') prefix = "0o" + prefix;
    // The sign goes in last so that it stands before the base prefix, as in -0xff; '+' wins over
    // the blank.
    if (negative) {
      prefix.insert(0, 1, '-');
    } else if (f_.plus) {
      prefix.insert(0, 1, '+');
    } else if (f_.space) {
      prefix.insert(0, 1, ' ');
    }
    // Zeros asked for are already among the digits; more in front would come before the sign.
    withoutZero([&] { pad(prefix + s); });
  }

  void fmtC(uint64_t c) {
    // Negative integers arrive as huge unsigned values and so become U+FFFD as well.
    char32_t r = c > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(c);
    std::string s;
    utf8::Append(s, r);
    pad(s);
  }
  void fmtQc(uint64_t c) {
    char32_t r = c > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(c);
    std::string s;
    // '+' asks for ASCII output, with other runes escaped.
    AppendQuotedRune(s, r, f_.plus);
    pad(s);
  }

  void fmtFloat(double v, int size, char verb, int prec);

  // Cuts to the precision in runes, never inside one: precision 2 of "héllo" returns the three
  // bytes of "hé". The result is a view into s, so s must stay alive.
  std::string_view truncate(std::string_view s) const {
    if (!f_.precPresent) return s;
    int n = f_.prec;
    for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
      utf8::Decode(s, i, sz);
      if (--n < 0) return s.substr(0, i);
    }
    return s;
  }
  void fmtS(std::string_view s) { pad(truncate(s)); }

  // Hex dump of raw bytes. Precision here limits bytes, not runes, and the output width is
  // computed beforehand because the digits go straight to buf_ without passing through pad.
  void fmtSbx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    if (f_.precPresent && f_.prec < length) length = f_.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f_.space) {
        // With both flags each byte has its own prefix: three bytes take 3 * 4 digits and prefixes
        // plus 2 blanks, 14 in all, as in "0xab 0xcd 0xef".
        if (f_.sharp) width *= 2;
        width += length - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      // Nothing to dump: no prefix is written either, just the width.
      if (f_.widPresent) writePadding(f_.wid);
      return;
    }
    if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
    if (f_.sharp) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (int i = 0; i < length; i++) {
      if (f_.space && i > 0) {
        buf_ += ' ';
        if (f_.sharp) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      buf_ += digits[b >> 4];
      buf_ += digits[b & 0xF];
    }
    if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
  }

  void fmtQ(std::string_view s) {
    // Truncated before quoting, so the precision counts runes of the text and not quotes or
    // escapes.
    s = truncate(s);
    if (f_.sharp && CanBackquote(s)) {
      std::string q = "`";
      q += s;
      q += '`';
      pad(q);
      return;
    }
    std::string q;
    AppendQuotedWith(q, s, '"', f_.plus);
    pad(q);
  }

  // --- values ---
  void badVerb(char32_t verb, const Value* v);
  void fmtIntegerVerb(uint64_t v, bool isSigned, char32_t verb, const Value& value);
  void fmtFloatVerb(double v, int size, char32_t verb, const Value& value);
  void fmtString(std::string_view s, char32_t verb, const Value& value);
  void fmtBytes(std::span<const uint8_t> b, char32_t verb, std::string_view typeString, const Value& value, int depth);
  void printValue(const Value& v, char32_t verb, int depth);
  void printSeq(const Value& v, char32_t verb, int depth);
  void printRecord(const Value& v, char32_t verb, int depth);

  std::string& buf_;
  Flags f_;
};

// Writes the float in the reference formatter's forms: %b as mantissa "p"
// exponent, %x/%X with a hexadecimal mantissa and at least two exponent
// digits, the decimal forms as their shortest or rounded text.
std::string floatText(double v, char verb, int prec, int size) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (verb == 'b' || verb == 'x' || verb == 'X') {
    uint64_t bits, mant;
    int exp, mantbits, bias, expbits;
    bool neg;
    if (size == 32) {
      float fv = static_cast<float>(v);
      uint32_t b32;
      std::memcpy(&b32, &fv, sizeof b32);
      bits = b32;
      mantbits = 23;
      expbits = 8;
      bias = -127;
      neg = (b32 >> 31) != 0;
    } else {
      std::memcpy(&bits, &v, sizeof bits);
      mantbits = 52;
      expbits = 11;
      bias = -1023;
      neg = (bits >> 63) != 0;
    }
    // Splits the IEEE fields: the stored exponent, and below it the fraction without its implicit
    // leading one.
    exp = static_cast<int>((bits >> mantbits) & ((uint64_t{1} << expbits) - 1));
    mant = bits & ((uint64_t{1} << mantbits) - 1);
    // Subnormals have no implicit one and share the exponent of the smallest normal numbers, hence
    // 1 instead of 0.
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t{1} << mantbits;
    }
    exp += bias;
    std::string out;
    if (verb == 'b') {
      if (neg) out += '-';
      out += std::to_string(mant);
      out += 'p';
      // The mantissa is printed as an integer, so the exponent drops by its fraction bits: 1.0 as
      // a double is 4503599627370496p-52.
      exp -= mantbits;
      if (exp >= 0) out += '+';
      out += std::to_string(exp);
      return out;
    }
    // Zero would otherwise show the subnormal exponent.
    if (mant == 0) exp = 0;
    // Puts the leading one at bit 60, with 15 hex digits of fraction below it; the loop then
    // shifts subnormals up until they have one there too.
    mant <<= 60 - mantbits;
    while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
      mant <<= 1;
      exp--;
    }
    // Rounds to prec hex digits, ties to even. extra holds the dropped bits, and or-ing in the
    // lowest kept bit pushes an exact half over the limit when that bit is odd. With prec 0, 1.5
    // becomes 2, which the carry step below turns into 1 with the exponent raised by one: 0x1p+01.
    if (prec >= 0 && prec < 15) {
      const unsigned shift = static_cast<unsigned>(prec * 4);
      const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
      mant >>= 60 - shift;
      if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
      mant <<= 60 - shift;
      if (mant & (uint64_t{1} << 61)) {
        mant >>= 1;
        exp++;
      }
    }
    const char* hex = verb == 'X' ? kUpperHex : kLowerHex;
    if (neg) out += '-';
    out += '0';
    out += verb;
    out += static_cast<char>('0' + ((mant >> 60) & 1));
    // Moves the leading bit, just printed, off the top, so the next hex digit sits in bits 60 to
    // 63.
    mant <<= 4;
    // Shortest form stops once the remaining bits are zero: 1.5 gives 0x1.8p+00, and 1 has no
    // point at all.
    if (prec < 0 && mant != 0) {
      out += '.';
      while (mant != 0) {
        out += hex[(mant >> 60) & 15];
        mant <<= 4;
      }
    } else if (prec > 0) {
      out += '.';
      for (int i = 0; i < prec; i++) {
        out += hex[(mant >> 60) & 15];
        mant <<= 4;
      }
    }
    out += verb == 'X' ? 'P' : 'p';
    if (exp < 0) {
      out += '-';
      exp = -exp;
    } else {
      out += '+';
    }
    if (exp < 10) out += '0';
    out += std::to_string(exp);
    return out;
  }
  return FormatFloat(v, verb, prec, size);
}

void Printer::fmtFloat(double v, int size, char verb, int prec) {
  // A precision written in the directive overrides the default of the verb.
  if (f_.precPresent) prec = f_.prec;
  std::string num = floatText(v, verb, prec, size);
  // num gets a sign in front: '+' where the text has none.
  if (num[0] != '-' && num[0] != '+') num.insert(0, 1, '+');
  // From here num[0] is the sign and the digits start at index 1, which the code below relies on.
  // An unrequested '+' is dropped at the very end.
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // The first letter after the sign tells these apart from digits. NaN loses its sign unless a
  // flag asked for one, while an infinity keeps it, so it prints as +Inf without any flag.
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN do not look like numbers: no zero padding.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    withoutZero([&] { pad(num); });
    return;
  }
  // '#' keeps the decimal point and, for the g forms, trailing zeros. digits counts the
  // significant digits still owed: %#g of 1.5 starts at 6, uses two, and appends four zeros for
  // 1.50000.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool hasPoint = false, sawNonzero = false;
    for (size_t i = 1; i < num.size(); i++) {
      const char c = num[i];
      if (c == '.') {
        hasPoint = true;
        continue;
      }
      // The exponent is set aside so that the point and zeros go in before it: 1e+06 becomes
      // 1.00000e+06.
      if (c == 'p' || c == 'P') {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // In hexadecimal text 'e' is a digit, not the start of an exponent.
      if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // Leading zeros are not significant, so 0.0015 uses up two digits.
      if (c != '0') sawNonzero = true;
      if (sawNonzero) digits--;
    }
    if (!hasPoint) {
      // A lone zero counts as one digit although it is not significant above, giving 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      digits--;
    }
    num += tail;
  }
  // True when there is a sign to show: a requested plus, a minus or a blank.
  if (f_.plus || num[0] != '+') {
    // Zeros must follow the sign, so it is written first: %08.2f of -3.14159 gives "-3.14", three
    // zeros short of the width, and prints -0003.14.
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

// Writes the error form for a verb the value does not support. The value itself is printed with
// 'v', which each kind accepts, so this cannot recurse without end. A null v means there is no
// value to show.
void Printer::badVerb(char32_t verb, const Value* v) {
  buf_ += "%!";
  utf8::Append(buf_, verb);
  buf_ += '(';
  if (v && !v->IsNil()) {
    buf_ += v->TypeName();
    buf_ += '=';
    printValue(*v, 'v', 0);
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
}

void Printer::fmtIntegerVerb(uint64_t v, bool isSigned, char32_t verb, const Value& value) {
  switch (verb) {
    case 'v':
      // %#v shows unsigned numbers in hex and signed ones in decimal. Printf cleared sharp when it
      // set sharpV, so it is switched on here to get the 0x prefix, then restored.
      if (f_.sharpV && !isSigned) {
        const bool sharp = f_.sharp;
        f_.sharp = true;
        fmtInteger(v, 16, false, 'v', kLowerHex);
        f_.sharp = sharp;
      } else {
        fmtInteger(v, 10, isSigned, verb, kLowerHex);
      }
      return;
    case 'd':
      fmtInteger(v, 10, isSigned, verb, kLowerHex);
      return;
    case 'b':
      fmtInteger(v, 2, isSigned, verb, kLowerHex);
      return;
    case 'o':
    case 'O':
      fmtInteger(v, 8, isSigned, verb, kLowerHex);
      return;
    case 'x':
      fmtInteger(v, 16, isSigned, verb, kLowerHex);
      return;
    case 'X':
      fmtInteger(v, 16, isSigned, verb, kUpperHex);
      return;
    case 'c':
      fmtC(v);
      return;
    case 'q':
      fmtQc(v);
      return;
    case 'U':
      fmtUnicode(v);
      return;
    default:
      badVerb(verb, &value);
  }
}

// The precision passed on is the default of the verb, -1 for shortest or 6 decimals; size makes a
// 32-bit value shorten as a float.
void Printer::fmtFloatVerb(double v, int size, char32_t verb, const Value& value) {
  switch (verb) {
    case 'v':
      fmtFloat(v, size, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      fmtFloat(v, size, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
      fmtFloat(v, size, static_cast<char>(verb), 6);
      return;
    case 'F':
      fmtFloat(v, size, 'f', 6);
      return;
    default:
      badVerb(verb, &value);
  }
}

void Printer::fmtString(std::string_view s, char32_t verb, const Value& value) {
  switch (verb) {
    case 'v':
      // %#v quotes the string as source text would; plain %v is the same as %s.
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      return;
    case 's':
      fmtS(s);
      return;
    case 'x':
      fmtSbx(s, kLowerHex);
      return;
    case 'X':
      fmtSbx(s, kUpperHex);
      return;
    case 'q':
      fmtQ(s);
      return;
    default:
      badVerb(verb, &value);
  }
}

// Treats the bytes as text for s, x, X and q, and as a list of numbers for the other verbs.
// typeString is used for %#v alone.
void Printer::fmtBytes(std::span<const uint8_t> b, char32_t verb, std::string_view typeString, const Value& value,
                       int depth) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharpV) {
        buf_ += typeString;
        buf_ += '{';
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf_ += ", ";
          const bool sharp = f_.sharp;
          f_.sharp = true;
          fmtInteger(b[i], 16, false, 'v', kLowerHex);
          f_.sharp = sharp;
        }
        buf_ += '}';
      } else {
        buf_ += '[';
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf_ += ' ';
          // Width and flags apply to each number, not the list: %3d of bytes 1 and 2 gives "[  1
          // 2]".
          fmtInteger(b[i], 10, false, verb, kLowerHex);
        }
        buf_ += ']';
      }
      return;
    case 's':
      fmtS(s);
      return;
    case 'x':
      fmtSbx(s, kLowerHex);
      return;
    case 'X':
      fmtSbx(s, kUpperHex);
      return;
    case 'q':
      fmtQ(s);
      return;
    default:
      // Any other verb formats each byte as a number.
      buf_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i > 0) buf_ += ' ';
        // Each byte is wrapped as a value of its own, so an unsupported verb is reported once per
        // byte, inside the brackets.
        fmtIntegerVerb(b[i], false, verb, Value::OfUint8(b[i]));
      }
      buf_ += ']';
      (void)value;
      (void)depth;
  }
}

// Hands verb and flags on to each element, so %02d of 1 and 2 gives [01 02]. The raised depth
// tells printValue that an empty element is not a bad argument.
void Printer::printSeq(const Value& v, char32_t verb, int depth) {
  const size_t n = v.ListSize();
  if (f_.sharpV) {
    buf_ += v.TypeName();
    buf_ += '{';
    for (size_t i = 0; i < n; i++) {
      if (i > 0) buf_ += ", ";
      printValue(v.ListAt(i), verb, depth + 1);
    }
    buf_ += '}';
    return;
  }
  buf_ += '[';
  for (size_t i = 0; i < n; i++) {
    if (i > 0) buf_ += ' ';
    printValue(v.ListAt(i), verb, depth + 1);
  }
  buf_ += ']';
}

void Printer::printRecord(const Value& v, char32_t verb, int depth) {
  const Record& r = v.AsRecord();
  const RecordType& t = r.Type();
  // %#v skips the text form and shows the fields.
  if (t.textForm && !f_.sharpV) {
    // A record with a text form prints as that text; %d shows it plain.
    const std::string text = t.textForm(r);
    if (verb == 'd') {
      // Flags are cleared so width and precision do not touch the text, then restored because an
      // enclosing list may have more elements to print.
      const Flags saved = f_;
      f_ = Flags{};
      fmtS(text);
      f_ = saved;
      return;
    }
    fmtString(text, verb, v);
    return;
  }
  std::string_view name = v.TypeName();
  if (f_.sharpV) {
    // The '&' stands in for the leading '*' of the type name: "*T" is written as &T{...}.
    if (t.byReference) {
      buf_ += '&';
      if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    }
    buf_ += name;
  } else if (t.byReference) {
    buf_ += '&';
  }
  buf_ += '{';
  bool first = true;
  for (const auto& field : t.fields) {
    if (!first) buf_ += f_.sharpV ? ", " : " ";
    first = false;
    if (f_.plusV || f_.sharpV) {
      buf_ += field.name;
      buf_ += ':';
    }
    // The verb applies to each field in turn, so %d on a record with a string field puts an error
    // form in that field's place.
    printValue(field.get(r), verb, depth + 1);
  }
  buf_ += '}';
}

void Printer::printValue(const Value& v, char32_t verb, int depth) {
  // Handled before the kind is looked at, since %T works for all of them. Width applies, and
  // precision cuts the type name like a string.
  if (verb == 'T') {
    if (v.IsNil()) {
      pad("<nil>");
    } else {
      fmtS(v.TypeName());
    }
    return;
  }
  switch (v.kind()) {
    case Kind::Nil:
      // Inside a container nil is accepted under any verb and is not padded; at the top level it
      // is an error for verbs other than v and T.
      if (depth > 0) {
        // An empty element of a list or map.
        buf_ += f_.sharpV ? "interface {}(nil)" : "<nil>";
      } else if (verb == 'v') {
        pad("<nil>");
      } else {
        badVerb(verb, nullptr);
      }
      return;
    case Kind::Bool:
      if (verb == 't' || verb == 'v') {
        fmtBoolean(v.AsBool());
      } else {
        badVerb(verb, &v);
      }
      return;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      // The cast keeps the bits of a negative number; the true argument lets fmtInteger find the
      // sign again.
      fmtIntegerVerb(static_cast<uint64_t>(v.AsInt()), true, verb, v);
      return;
    case Kind::Uint:
    case Kind::Uint8:
      fmtIntegerVerb(v.AsUint(), false, verb, v);
      return;
    case Kind::Float32:
      fmtFloatVerb(v.AsFloat32(), 32, verb, v);
      return;
    case Kind::Float64:
      fmtFloatVerb(v.AsFloat64(), 64, verb, v);
      return;
    case Kind::String:
      fmtString(v.AsString(), verb, v);
      return;
    case Kind::Bytes:
      fmtBytes(v.AsBytes(), verb, depth == 0 ? "[]byte" : v.TypeName(), v, depth);
      return;
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
      printSeq(v, verb, depth);
      return;
    case Kind::Map: {
      if (f_.sharpV) {
        buf_ += v.TypeName();
        buf_ += '{';
      } else {
        buf_ += "map[";
      }
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) buf_ += f_.sharpV ? ", " : " ";
        first = false;
        // Keys go through the same verb as the elements, so %d on a map reports an error for each
        // of its text keys.
        printValue(Value::OfStringView(k), verb, depth + 1);
        buf_ += ':';
        printValue(e, verb, depth + 1);
      }
      buf_ += f_.sharpV ? '}' : ']';
      return;
    }
    case Kind::Record:
      printRecord(v, verb, depth);
      return;
  }
}

// Reads "[n]" at format[i]: the zero-based index, the bytes it takes, and
// whether it parsed.
struct ArgNumber {
  // Is -1 after "[0]", which Printf rejects.
  int index = 0;
  // Bytes to step over even when parsing failed; 1 skips just the '[' when no ']' follows.
  size_t width = 1;
  bool ok = false;
};

// parsenum: digits at s[start, end); on an absurdly long number the rest of
// the directive is consumed.
struct Num {
  int num = 0;
  bool isNum = false;
  // First position after the digits, or start if there were none.
  size_t next = 0;
};
Num parsenum(std::string_view s, size_t start, size_t end) {
  Num n;
  n.next = start;
  if (start >= end) {
    n.next = end;
    return n;
  }
  for (; n.next < end && s[n.next] >= '0' && s[n.next] <= '9'; n.next++) {
    // Checked before each further digit, so num cannot pass 10000009 and the multiplication stays
    // within int.
    if (tooLarge(n.num)) return Num{0, false, end};
    n.num = n.num * 10 + (s[n.next] - '0');
    n.isNum = true;
  }
  return n;
}

ArgNumber parseArgNumber(std::string_view format) {
  // The shortest valid form, "[1]", has three bytes.
  if (format.size() < 3) return {0, 1, false};
  for (size_t i = 1; i < format.size(); i++) {
    if (format[i] == ']') {
      Num n = parsenum(format, 1, i);
      // The digits must fill the brackets: "[2x]" fails, yet its width still covers the ']' so
      // parsing resumes behind it. "[3]" gives index 2 and width 3.
      if (!n.isNum || n.next != i) return {0, i + 1, false};
      return {n.num - 1, i + 1, true};
    }
  }
  return {0, 1, false};
}

struct IntArg {
  int num = 0;
  bool isInt = false;
};
// Reads a '*' argument. Wrong kinds and numbers beyond the limit give 0 and false, so callers may
// store num without testing isInt first.
IntArg intFromArg(const Value& a) {
  IntArg r;
  if (a.Is(Kind::Int) || a.Is(Kind::Int32) || a.Is(Kind::Int64)) {
    // Clamping changes a value that does not fit in an int, and the comparison on the next line
    // then reports it.
    r.num = static_cast<int>(std::clamp<int64_t>(a.AsInt(), INT32_MIN, INT32_MAX));
    r.isInt = a.AsInt() == r.num;
  } else if (a.Is(Kind::Uint) || a.Is(Kind::Uint8)) {
    if (a.AsUint() <= static_cast<uint64_t>(INT32_MAX)) {
      r.num = static_cast<int>(a.AsUint());
      r.isInt = true;
    }
  }
  if (tooLarge(r.num) || !r.isInt) return IntArg{};
  return r;
}

// Copies plain text and handles directives left to right in a fixed order: flags, index, width,
// precision, index, verb. Errors are written into the output where they occur, and formatting goes
// on after them.
void Printer::Printf(std::string_view format, std::span<const Value> a) {
  const size_t end = format.size();
  // Next argument to use. An explicit index moves it, and counting continues from there: after
  // %[2]d a plain %d takes the third.
  size_t argNum = 0;
  // True while an index has been read that no '*' has used up.
  bool afterIndex = false;
  // Set by the first index and never cleared; it turns off the check for extra arguments, as
  // skipped ones may be intended.
  bool reordered = false;
  bool goodArgNum = true;

  // An explicit "[n]" at format[i]: sets argNum and afterIndex.
  auto argNumber = [&](size_t i) -> size_t {
    if (i >= end || format[i] != '[') {
      afterIndex = false;
      return i;
    }
    reordered = true;
    ArgNumber n = parseArgNumber(format.substr(i));
    if (n.ok && n.index >= 0 && static_cast<size_t>(n.index) < a.size()) {
      argNum = static_cast<size_t>(n.index);
      afterIndex = true;
      return i + n.width;
    }
    goodArgNum = false;
    // A well-formed index out of range still counts as read, so no second one is looked for before
    // the verb.
    afterIndex = n.ok;
    return i + n.width;
  };

  for (size_t i = 0; i < end;) {
    goodArgNum = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // the '%'
    f_ = Flags{};
    for (; i < end; i++) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // '-' wins in either order: %-05d and %0-5d both pad with blanks on the right.
        f_.zero = !f_.minus;  // zeros pad on the left only
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    i = argNumber(i);

    if (i < end && format[i] == '*') {
      i++;
      IntArg w;
      // The width takes its argument before the verb does: %*d with 5 and 42 prints 42 in five
      // columns. With no argument left, w stays unset and is reported below.
      if (argNum < a.size()) w = intFromArg(a[argNum++]);
      f_.wid = w.num;
      f_.widPresent = w.isInt;
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
      // A negative width means left alignment; the limit in intFromArg rules out overflow when
      // negating.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index belonged to the '*', so the verb may have its own, as in %[2]*[1]d.
      afterIndex = false;
    } else {
      Num n = parsenum(format, i, end);
      f_.wid = n.num;
      f_.widPresent = n.isNum;
      i = n.next;
      if (afterIndex && f_.widPresent) goodArgNum = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum = false;  // "%[3].2d"
      i = argNumber(i);
      if (i < end && format[i] == '*') {
        i++;
        IntArg p;
        if (argNum < a.size()) p = intFromArg(a[argNum++]);
        f_.prec = p.num;
        f_.precPresent = p.isInt;
        // Treated as no precision at all, and reported.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        Num n = parsenum(format, i, end);
        f_.prec = n.num;
        f_.precPresent = n.isNum;
        i = n.next;
        // A point without digits means precision zero, so %.f rounds to a whole number.
        if (!f_.precPresent) {
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    if (!afterIndex) i = argNumber(i);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    size_t size = 1;
    char32_t verb = static_cast<unsigned char>(format[i]);
    // A multi-byte verb is decoded whole, so the error form can echo it intact.
    if (verb >= 0x80) verb = utf8::Decode(format, i, size);
    i += size;

    if (verb == '%') {
      buf_ += '%';  // takes no argument and ignores width and precision
    } else if (!goodArgNum) {
      buf_ += "%!";
      utf8::Append(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= a.size()) {
      buf_ += "%!";
      utf8::Append(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        // Happens before any formatting, so %+v of a record shows field names while the numbers in
        // it get no plus sign.
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      printValue(a[argNum], verb, 0);
      argNum++;
    }
  }

  if (!reordered && argNum < a.size()) {
    // Drops the flags of the last directive, which would otherwise shape the leftovers: "%d" with
    // 1 and 2 gives 1%!(EXTRA int=2).
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = argNum; k < a.size(); k++) {
      if (k > argNum) buf_ += ", ";
      if (a[k].IsNil()) {
        buf_ += "<nil>";
      } else {
        buf_ += a[k].TypeName();
        buf_ += '=';
        printValue(a[k], 'v', 0);
      }
    }
    buf_ += ')';
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  out.reserve(format.size() + 16);
  Printer(out).Printf(format, args);
  return out;
}

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool isString = args[i].Is(Kind::String);
    // Strings bring their own spacing: 1, 2, "a", 3 comes out as "1 2a3".
    if (i > 0 && !isString && !args[i - 1].Is(Kind::String)) out += ' ';
    AppendValue(out, args[i]);
  }
  return out;
}

// Unlike Sprint, separates strings as well; without arguments the result is a lone line feed.
std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

}  // namespace velmora::fmt
