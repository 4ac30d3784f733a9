/*
 * Writes the default text form of values and the text of single floats, appending to a string the
 * caller owns. AppendValue walks a value by its kind; lists, maps and records call back into the
 * same walk for their elements, handing the plus flag down unchanged. Floats get NaN and
 * infinities out of the way first, then have their shortest round-trip digits split from the
 * decimal exponent and laid out plainly or in exponent form. FormatFloat uses that layout for
 * shortest e and g text and snprintf when a precision is given.
 */
#include "lib/fmt/fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "lib/fmt/quote.hpp"

namespace velmora::fmt {

namespace {

// Splits the shortest scientific form into digits and decimal exponent.
void ShortestDigits(double v, int bitSize, std::string& digits, int& exp) {
  char buf[64];
  // Narrowing to float matters: 0.1f widened to double would need many more digits to read back
  // than the single "1" a float needs.
  std::to_chars_result r = bitSize == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // 1234.5 arrives as "1.2345e+03" and leaves as digits "12345" and exp 3, the point standing
  // after the first digit.
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // atoi needs a terminated string, which the view is not, and it accepts the leading '+'.
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

void AppendExponent(std::string& out, int exp) {
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits: e+06, e-10, e+100.
  if (a < 10) out += '0';
  out += std::to_string(a);
}

// True means the text is already written and the caller must stop; the digit code cannot handle
// these values.
bool HandleSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

}  // namespace

void AppendShortestFloat(std::string& out, double v, int bitSize, int expThreshold) {
  if (HandleSpecial(out, v)) return;
  // signbit also catches negative zero, which a comparison with 0 would miss, so it prints as
  // "-0".
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  std::string digits;
  int exp = 0;
  ShortestDigits(v, bitSize, digits, exp);
  // With threshold 6, 123456 (exp 5) stays plain and 1000000 (exp 6) becomes 1e+06; 0.0001 stays
  // plain and 0.00001 becomes 1e-05.
  bool exponent = expThreshold <= -1000 || (expThreshold < 1000 && (exp < -4 || exp >= expThreshold));
  if (exponent) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExponent(out, exp);
    return;
  }
  // 0.00012 has digits "12" and exp -4, so three zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // 1200 has digits "12" and exp 3, so two zeros fill up four integer digits; 12.5 has "125" and
  // exp 1, so the point goes after two.
  auto intDigits = static_cast<size_t>(exp + 1);
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

std::string FormatFloat(double v, char fmtChar, int prec, int bitSize) {
  std::string out;
  if (HandleSpecial(out, v)) return out;
  if (prec < 0) {
    if (fmtChar == 'g' || fmtChar == 'G') {
      AppendShortestFloat(out, v, bitSize, 6);
      if (fmtChar == 'G') {
        for (auto& c : out) {
          if (c == 'e') c = 'E';
        }
      }
      return out;
    }
    if (fmtChar == 'e' || fmtChar == 'E') {
      // -100 forces the exponent form, since an exponent is either below -4 or at least -100.
      AppendShortestFloat(out, v, bitSize, -100);
      if (fmtChar == 'E') {
        for (auto& c : out) {
          if (c == 'e') c = 'E';
        }
      }
      return out;
    }
    // 'f' shortest
    char buf[512];
    // Fixed notation of a double can run past 300 characters, at both ends of its range, hence the
    // large buffer.
    auto r = bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  char cfmt[8] = {'%', '.', '*', fmtChar, 0};
  if (fmtChar == 'F') cfmt[3] = 'f';
  // The first call measures, the second writes; the extra byte is for the terminator and is cut
  // off afterwards.
  int n = std::snprintf(nullptr, 0, cfmt, prec, v);
  out.resize(static_cast<size_t>(n) + 1);
  std::snprintf(out.data(), out.size(), cfmt, prec, v);
  out.resize(static_cast<size_t>(n));
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', false); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

void AppendInt(std::string& out, int64_t v) {
  // 64-bit integers take at most 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Declared ahead because records and values format each other recursively.
void AppendRecord(std::string& out, const Record& r, bool plus, bool top);

void AppendValueImpl(std::string& out, const Value& v, bool plus, bool top) {
  switch (v.kind()) {
    case Kind::Nil:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      AppendInt(out, v.AsInt());
      return;
    case Kind::Uint:
    case Kind::Uint8:
      AppendUint(out, v.AsUint());
      return;
    case Kind::Float32:
      AppendShortestFloat(out, v.AsFloat32(), 32);
      return;
    case Kind::Float64:
      AppendShortestFloat(out, v.AsFloat64(), 64);
      return;
    case Kind::String:
      out += v.AsString();
      return;
    // Bytes print as decimal numbers, so the text "hi" held as bytes gives [104 105].
    case Kind::Bytes: {
      out += '[';
      bool first = true;
      for (uint8_t b : v.AsBytes()) {
        if (!first) out += ' ';
        first = false;
        AppendUint(out, b);
      }
      out += ']';
      return;
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendValueImpl(out, e, plus, false);
      }
      out += ']';
      return;
    }
    case Kind::StringList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsStringList()) {
        if (!first) out += ' ';
        first = false;
        out += e;
      }
      out += ']';
      return;
    }
    case Kind::IntList: {
      out += '[';
      bool first = true;
      for (auto e : v.AsIntList()) {
        if (!first) out += ' ';
        first = false;
        AppendInt(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValueImpl(out, e, plus, false);
      }
      out += ']';
      return;
    }
    case Kind::Record:
      AppendRecord(out, v.AsRecord(), plus, top);
      return;
  }
}

void AppendRecord(std::string& out, const Record& r, bool plus, bool /*top*/) {
  const RecordType& t = r.Type();
  // A record's own text form replaces the field listing, whatever plus says.
  if (t.textForm) {
    out += t.textForm(r);
    return;
  }
  if (t.byReference) out += '&';
  out += '{';
  bool first = true;
  for (const auto& f : t.fields) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += f.name;
      out += ':';
    }
    AppendValueImpl(out, f.get(r), plus, false);
  }
  out += '}';
}

}  // namespace

void AppendValue(std::string& out, const Value& v, bool plus) { AppendValueImpl(out, v, plus, true); }

std::string FormatValue(const Value& v, bool plus) {
  std::string out;
  AppendValue(out, v, plus);
  return out;
}

}  // namespace velmora::fmt
