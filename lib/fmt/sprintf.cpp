// printf-style formatting with the semantics users of the template language
// and the system's messages expect.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/hex.hpp"
#include "lib/fmt/fmt.hpp"
#include "base/utf8.hpp"

namespace velmora::fmt {

namespace {

struct Directive {
  bool plus = false, plusV = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

void Pad(std::string& out, std::string_view s, const Directive& sp, bool numeric = false) {
  auto n = static_cast<int>(utf8::RuneCount(s));
  if (sp.width <= n) {
    out += s;
    return;
  }
  auto fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out.append(s.substr(0, signLen));
    out.append(fill, '0');
    out.append(s.substr(signLen));
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

void BadVerb(std::string& out, const Value& v, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.IsNil()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    AppendValue(out, v);
  }
  out += ')';
}

std::string QuoteRune(char32_t r) {
  std::string s;
  utf8::Append(s, r);
  std::string q = Quote(s);
  if (s == "'") return "'\\''";
  if (s == "\"") return "'\"'";
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

void FormatInteger(std::string& out, bool negative, uint64_t mag, const Directive& sp, const Value& v) {
  std::string s;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'd':
    case 'v':
      base = 10;
      break;
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'c': {
      std::string r;
      utf8::Append(r, negative ? utf8::kRuneError : static_cast<char32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
      Pad(out, r, sp);
      return;
    }
    case 'q':
      Pad(out, QuoteRune(negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag)), sp);
      return;
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
      s = buf;
      if (sp.sharp && mag <= 0x10FFFF) {
        s += " '";
        utf8::Append(s, static_cast<char32_t>(mag));
        s += "'";
      }
      Pad(out, s, sp);
      return;
    }
    default:
      BadVerb(out, v, sp.verb);
      return;
  }
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  if (sp.verb == 'O') prefix = "0o";
  if (negative) {
    s = "-";
  } else if (sp.plus) {
    s = "+";
  } else if (sp.space) {
    s = " ";
  }
  s += prefix;
  s += digits;
  Directive p = sp;
  if (sp.prec >= 0) p.zero = false;
  Pad(out, s, p, true);
}

void FormatFloatVerb(std::string& out, double d, int bits, const Directive& sp, const Value& v) {
  char verb = sp.verb;
  std::string s;
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.prec < 0) {
        AppendShortestFloat(s, d, bits, 6);
        if (verb == 'G') {
          for (auto& c : s) {
            if (c == 'e') c = 'E';
          }
        }
      } else {
        s = FormatFloat(d, verb == 'v' ? 'g' : verb, sp.prec, bits);
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      s = FormatFloat(d, verb, sp.prec < 0 ? 6 : sp.prec, bits);
      break;
    case 'b':
    case 'x':
    case 'X': {
      char buf[64];
      std::snprintf(buf, sizeof buf, verb == 'X' ? "%A" : "%a", d);
      s = buf;
      break;
    }
    default:
      BadVerb(out, v, verb);
      return;
  }
  if (std::isinf(d) || std::isnan(d)) {
    if (std::isnan(d)) {
      s = sp.plus ? "+NaN" : (sp.space ? " NaN" : "NaN");
    } else if (d > 0) {
      s = sp.plus ? "+Inf" : (sp.space ? " Inf" : "Inf");
    }
    Directive p = sp;
    p.zero = false;
    Pad(out, s, p);
    return;
  }
  if (!s.empty() && s[0] != '-') {
    if (sp.plus) {
      s.insert(s.begin(), '+');
    } else if (sp.space) {
      s.insert(s.begin(), ' ');
    }
  }
  Pad(out, s, sp, true);
}

void FormatText(std::string& out, std::string_view text, const Directive& sp, const Value& v) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.prec >= 0) {
        size_t i = 0, sz = 0;
        for (int n = 0; i < text.size() && n < sp.prec; ++n, i += sz) utf8::Decode(text, i, sz);
        Pad(out, text.substr(0, i), sp);
      } else {
        Pad(out, text, sp);
      }
      return;
    }
    case 'q':
      Pad(out, Quote(text), sp);
      return;
    case 'x':
    case 'X': {
      std::string s;
      size_t n = text.size();
      if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
      for (size_t i = 0; i < n; ++i) {
        if (sp.space && i > 0) s += ' ';
        if (sp.sharp && (sp.space || i == 0)) s += sp.verb == 'X' ? "0X" : "0x";
        auto b = static_cast<unsigned char>(text[i]);
        hex::AppendByte(s, b, sp.verb == 'X');
      }
      Pad(out, s, sp);
      return;
    }
    default:
      BadVerb(out, v, sp.verb);
  }
}

void FormatOne(std::string& out, const Value& v, const Directive& sp);

void FormatSeq(std::string& out, const Value& v, const Directive& sp) {
  out += '[';
  size_t n = v.ListSize();
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    FormatOne(out, v.ListAt(i), sp);
  }
  out += ']';
}

void FormatOne(std::string& out, const Value& v, const Directive& sp) {
  if (sp.verb == 'T') {
    Pad(out, v.TypeName(), sp);
    return;
  }
  switch (v.kind()) {
    case Kind::Nil:
      if (sp.verb == 'v') {
        Pad(out, "<nil>", sp);
      } else {
        BadVerb(out, v, sp.verb);
      }
      return;
    case Kind::Bool:
      if (sp.verb == 'v' || sp.verb == 't') {
        Pad(out, v.AsBool() ? "true" : "false", sp);
      } else {
        BadVerb(out, v, sp.verb);
      }
      return;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: {
      int64_t i = v.AsInt();
      uint64_t mag = i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      FormatInteger(out, i < 0, mag, sp, v);
      return;
    }
    case Kind::Uint:
    case Kind::Uint8:
      FormatInteger(out, false, v.AsUint(), sp, v);
      return;
    case Kind::Float32:
      FormatFloatVerb(out, v.AsFloat32(), 32, sp, v);
      return;
    case Kind::Float64:
      FormatFloatVerb(out, v.AsFloat64(), 64, sp, v);
      return;
    case Kind::String:
      FormatText(out, v.AsString(), sp, v);
      return;
    case Kind::Bytes: {
      if (sp.verb == 's' || sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
        const auto& b = v.AsBytes();
        FormatText(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), sp, v);
        return;
      }
      FormatSeq(out, v, sp);
      return;
    }
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
      FormatSeq(out, v, sp);
      return;
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        FormatOne(out, Value::OfString(k), sp);
        out += ':';
        FormatOne(out, e, sp);
      }
      out += ']';
      return;
    }
    case Kind::Record: {
      const Record& r = v.AsRecord();
      const RecordType& t = r.Type();
      if (t.textForm) {
        FormatText(out, t.textForm(r), sp.verb == 'd' ? Directive{} : sp, v);
        return;
      }
      if (t.byReference) out += '&';
      out += '{';
      bool first = true;
      for (const auto& f : t.fields) {
        if (!first) out += ' ';
        first = false;
        if (sp.plusV) {
          out += f.name;
          out += ':';
        }
        FormatOne(out, f.get(r), sp);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') {
        sp.plus = true;
      } else if (f == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (f == '#') {
        sp.sharp = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    auto readNumber = [&](int& target) -> bool {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (argi >= args.size()) {
          out += "%!(BADWIDTH)";
          return false;
        }
        const Value& a = args[argi++];
        if (!a.IsInteger()) {
          out += "%!(BADWIDTH)";
          return false;
        }
        int64_t n = a.Is(Kind::Uint) || a.Is(Kind::Uint8) ? static_cast<int64_t>(a.AsUint()) : a.AsInt();
        if (n > 1000000 || n < -1000000) {
          out += "%!(BADWIDTH)";
          return false;
        }
        target = static_cast<int>(n);
        return true;
      }
      int n = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (format[i] - '0');
        if (n > 1000000) n = 1000000;
        ++i;
      }
      if (n >= 0) target = n;
      return true;
    };
    readNumber(sp.width);
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      readNumber(sp.prec);
      if (sp.prec < 0) sp.prec = -1;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vsz = 0;
    char32_t verb = utf8::Decode(format, i, vsz);
    i += vsz;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      utf8::Append(out, verb);
      out += "(MISSING)";
      continue;
    }
    const Value& a = args[argi++];
    if (verb > 0x7F) {
      out += "%!";
      utf8::Append(out, verb);
      out += '(';
      out += a.TypeName();
      out += '=';
      AppendValue(out, a);
      out += ')';
      continue;
    }
    sp.verb = static_cast<char>(verb);
    // With %v the plus flag asks for field names, not signs.
    sp.plusV = sp.verb == 'v' && sp.plus;
    if (sp.plusV) sp.plus = false;
    FormatOne(out, a, sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].IsNil()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        AppendValue(out, args[k]);
      }
    }
    out += ')';
  }
  return out;
}

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool isString = args[i].Is(Kind::String);
    if (i > 0 && !isString && !args[i - 1].Is(Kind::String)) out += ' ';
    AppendValue(out, args[i]);
  }
  return out;
}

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
