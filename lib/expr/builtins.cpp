// The built-in functions. Each checks its arguments' kinds itself and words
// its failures "NAME: ..."; the evaluator adds the position.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lib/expr/eval.hpp"
#include "lib/fmt/fmt.hpp"
#include "base/utf8.hpp"
#include "lib/json/json.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::expr::detail {
namespace {

using Args = std::span<const Value>;

// Counts the arguments written in the call, not those of the signature. A lone argument needs no
// number; otherwise index 1 reads "argument 2".
std::string argName(const Node& n, size_t i) {
  if (n.kids.size() == 1) return "argument";
  return "argument " + std::to_string(i + 1);
}

// Records the failure and returns a null Value, so a built-in can fail with a single return
// statement. The helpers below ignore that value and signal failure through their own result.
Value wrongKind(Evaluator& ev, const Node& n, size_t i, const Value& got, std::string_view want) {
  ev.Fail(n, n.name + ": " + argName(n, i) + " is " + std::string(got.TypeName()) + ", want " + std::string(want));
  return Value();
}

// A null result means the failure is already recorded and the caller only has to return. The
// pointer refers into args, so it must not outlive them. args[i] is read without a bounds check;
// optional arguments need a size test first, as in fnTrim.
const std::string* stringArg(Evaluator& ev, const Node& n, Args args, size_t i) {
  if (args[i].Is(Kind::String)) return &args[i].AsString();
  wrongKind(ev, n, i, args[i], "string");
  return nullptr;
}

// Accepts every list representation, so callers should go through ListSize and ListAt instead of
// assuming a plain List.
bool listArg(Evaluator& ev, const Node& n, Args args, size_t i) {
  if (args[i].IsListLike()) return true;
  wrongKind(ev, n, i, args[i], "list");
  return false;
}

// On success out holds the number in a common form, either integer (i) or floating point (f), told
// apart by isFloat.
bool numArg(Evaluator& ev, const Node& n, Args args, size_t i, Num& out) {
  if (ToNum(args[i], out)) return true;
  wrongKind(ev, n, i, args[i], "number");
  return false;
}

// ---- case mapping: Latin, Greek and Cyrillic letters ----

char32_t toUpper(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r < 0x80) return r;
  // Has to come before the even/odd pairs below, which would turn 0x131 into 0x130, the capital
  // with a dot.
  if (r == 0x131) return 'I';  // dotless i
  // 0xF7 is the division sign, not a letter; subtracting 32 would make it the multiplication sign
  // 0xD7.
  if ((r >= 0xE0 && r <= 0xFE && r != 0xF7)) return r - 32;
  // The capital of this letter lies outside the Latin-1 block, so no fixed offset fits.
  if (r == 0xFF) return 0x178;
  // In these ranges the capital is even and its small letter the next odd number, so clearing the
  // low bit maps 0x101 to 0x100 and leaves 0x100 alone.
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r & ~char32_t{1};
  // Here the pairing is reversed, with the capital odd: 0x13A becomes 0x139. Applying the rule
  // above would join letters of different pairs.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r : r - 1;
  // Final sigma shares its capital with the ordinary sigma. The offset of the next line would give
  // 0x3A2, which is not assigned.
  if (r == 0x3C2) return 0x3A3;
  if (r >= 0x3B1 && r <= 0x3C9) return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  // The second Cyrillic row is 80 away from its capitals, not 32: 0x450 becomes 0x400.
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  return r;
}

// Counterpart of toUpper over the same ranges, but not an exact inverse: final sigma goes up to
// 0x3A3 and comes back as the ordinary 0x3C3. A new range has to be added to both functions.
char32_t toLower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // Tested before the pairs, since setting the low bit of 0x130 would yield the dotless i.
  if (r == 0x130) return 'i';  // capital I with dot
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r == 0x178) return 0xFF;
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
  // 0x3A2 is an unassigned gap; adding 32 would turn it into final sigma.
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

// Maps one character at a time through f. No mapping lengthens a character's encoding, so the
// reserve of the input size is enough, while the memory charge adds half as much again: 10 bytes
// are charged as 15. Both charges come before any output is built.
Value mapCase(Evaluator& ev, const Node& n, Args args, char32_t (*f)(char32_t)) {
  const std::string* s = stringArg(ev, n, args, 0);
  if (!s || !ev.Alloc(n, s->size() + s->size() / 2) || !ev.Scan(n, s->size())) return Value();
  std::string out;
  out.reserve(s->size());
  for (size_t i = 0; i < s->size();) {
    const unsigned char c = static_cast<unsigned char>((*s)[i]);
    // ASCII is mapped without decoding; f keeps ASCII input within ASCII, so the cast back to char
    // loses nothing.
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    size_t size = 1;
    const char32_t r = utf8::Decode(*s, i, size);
    // Both conditions are needed: a replacement character truly present in the text decodes to the
    // same value but takes three bytes. Only size 1 marks an invalid byte.
    if (r == utf8::kRuneError && size == 1) {
      out += (*s)[i];  // stray bytes pass through untouched
    } else {
      utf8::Append(out, f(r));
    }
    i += size;
  }
  return Value::OfString(std::move(out));
}

Value fnUpper(Evaluator& ev, const Node& n, Args a) { return mapCase(ev, n, a, toUpper); }
Value fnLower(Evaluator& ev, const Node& n, Args a) { return mapCase(ev, n, a, toLower); }

// ---- texts ----

Value fnLen(Evaluator& ev, const Node& n, Args a) {
  const Value& v = a[0];
  if (v.Is(Kind::String)) {
    // Length is counted in characters, which means walking the whole text, so the work is charged
    // first. A two-byte letter counts as 1.
    if (!ev.Scan(n, v.AsString().size())) return Value();
    return Value::OfInt(static_cast<int64_t>(RuneLen(v.AsString())));
  }
  if (v.IsListLike()) return Value::OfInt(static_cast<int64_t>(v.ListSize()));
  if (v.Is(Kind::Map)) return Value::OfInt(static_cast<int64_t>(v.AsMap().size()));
  ev.Fail(n, "len: cannot take the length of " + std::string(v.TypeName()));
  return Value();
}

// Only these six ASCII characters count; a no-break space or other Unicode space is not trimmed by
// default.
bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == '\v' || r == '\f'; }

// Trims white space, or any character found in the second argument, which is a set and not a text
// to match: trimming "xyhixx" with "xy" gives "hi". An empty set trims nothing.
Value fnTrim(Evaluator& ev, const Node& n, Args a) {
  const std::string* s = stringArg(ev, n, a, 0);
  if (!s) return Value();
  const std::string* cut = nullptr;
  // The size test guards the access to a[1]; cut stays null when the argument is absent, which
  // later selects isSpace.
  if (a.size() > 1 && !(cut = stringArg(ev, n, a, 1))) return Value();
  if (!ev.Scan(n, s->size() + (cut ? cut->size() : 0))) return Value();
  std::vector<char32_t> set;
  if (cut) {
    for (size_t i = 0; i < cut->size();) {
      size_t size = 1;
      set.push_back(utf8::Decode(*cut, i, size));
      i += size;
    }
  }
  auto trimmed = [&](char32_t r) {
    return cut ? std::find(set.begin(), set.end(), r) != set.end() : isSpace(r);
  };
  struct Char {
    size_t at, size;
    char32_t r;
  };
  // Decoding the whole text into offsets first lets the end be trimmed by whole characters,
  // without looking for character starts backwards.
  std::vector<Char> chars;
  for (size_t i = 0; i < s->size();) {
    size_t size = 1;
    const char32_t r = utf8::Decode(*s, i, size);
    chars.push_back({i, size, r});
    i += size;
  }
  size_t lo = 0;
  size_t hi = chars.size();
  while (lo < hi && trimmed(chars[lo].r)) ++lo;
  while (hi > lo && trimmed(chars[hi - 1].r)) --hi;
  // For "  hi " lo is 2 and hi is 4, giving bytes 2 to 4. When everything is trimmed, lo equals
  // hi, begin falls to the end of the text and the result is empty.
  const size_t begin = lo < chars.size() ? chars[lo].at : s->size();
  const size_t end = hi > lo ? chars[hi - 1].at + chars[hi - 1].size : begin;
  if (!ev.Alloc(n, end - begin)) return Value();
  return Value::OfString(s->substr(begin, end - begin));
}

// Removes at most one occurrence: the prefix "a" taken from "aab" leaves "ab". Without a match the
// text comes back unchanged, and an empty affix matches but removes nothing.
Value fnTrimAffix(Evaluator& ev, const Node& n, Args a, bool prefix) {
  const std::string* s = stringArg(ev, n, a, 0);
  const std::string* p = s ? stringArg(ev, n, a, 1) : nullptr;
  if (!p) return Value();
  std::string_view v = *s;
  if (prefix ? v.starts_with(*p) : v.ends_with(*p)) {
    v = prefix ? v.substr(p->size()) : v.substr(0, v.size() - p->size());
  }
  if (!ev.Alloc(n, v.size())) return Value();
  return Value::OfString(std::string(v));
}
Value fnTrimPrefix(Evaluator& ev, const Node& n, Args a) { return fnTrimAffix(ev, n, a, true); }
Value fnTrimSuffix(Evaluator& ev, const Node& n, Args a) { return fnTrimAffix(ev, n, a, false); }

// A non-empty separator gives one part more than it has matches, so "a,,b," split at "," yields
// "a", "", "b" and "", and an empty text yields one empty part. An empty separator yields the
// single characters, and for an empty text an empty list.
Value fnSplit(Evaluator& ev, const Node& n, Args a) {
  const std::string* s = stringArg(ev, n, a, 0);
  const std::string* sep = s ? stringArg(ev, n, a, 1) : nullptr;
  if (!sep || !ev.Scan(n, s->size())) return Value();
  // Views into the argument's text, so that no part is copied until the totals have been charged.
  std::vector<std::string_view> parts;
  if (sep->empty()) {
    for (size_t i = 0; i < s->size();) {
      size_t size = 1;
      // Called only for the size it reports; the decoded character is not needed.
      utf8::Decode(*s, i, size);
      parts.push_back(std::string_view(*s).substr(i, size));
      i += size;
    }
  } else {
    size_t from = 0;
    for (;;) {
      const size_t at = s->find(*sep, from);
      if (at == std::string::npos) break;
      parts.push_back(std::string_view(*s).substr(from, at - from));
      // Continues behind the separator, so matches never overlap: "aaa" split at "aa" gives "" and
      // "a".
      from = at + sep->size();
    }
    parts.push_back(std::string_view(*s).substr(from));
  }
  if (!ev.AllocList(n, parts.size()) || !ev.Alloc(n, s->size()) || !ev.Steps(n, parts.size())) return Value();
  List out;
  out.reserve(parts.size());
  for (auto p : parts) out.push_back(Value::OfString(std::string(p)));
  return Value::OfList(std::move(out));
}

// Works in two passes: the first checks each element and adds up the exact size, the second
// copies. A wrong element or a refused charge therefore ends the call before any output is built.
Value fnJoin(Evaluator& ev, const Node& n, Args a) {
  if (!listArg(ev, n, a, 0)) return Value();
  const std::string* sep = stringArg(ev, n, a, 1);
  if (!sep) return Value();
  const Value& l = a[0];
  const size_t count = l.ListSize();
  if (!ev.Steps(n, count)) return Value();
  // The test for 0 keeps count - 1 from wrapping around. Joining "a", "bb" and "c" with ", " gives
  // 2 * 2 for separators plus 4 for texts, 8 in all.
  size_t total = count > 0 ? sep->size() * (count - 1) : 0;
  for (size_t i = 0; i < count; ++i) {
    Value e = l.ListAt(i);
    if (!e.Is(Kind::String)) {
      ev.Fail(n, "join: element " + std::to_string(i) + " is " + std::string(e.TypeName()) + ", want string");
      return Value();
    }
    total += e.AsString().size();
  }
  if (!ev.Alloc(n, total)) return Value();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < count; ++i) {
    if (i) out += *sep;
    // Reads the stored strings directly instead of creating a Value again for each one. The first
    // pass has proved that every element is a string, so AsString holds for the plain list.
    out += l.Is(Kind::StringList) ? l.AsStringList()[i] : l.AsList()[i].AsString();
  }
  return Value::OfString(std::move(out));
}

Value fnReplace(Evaluator& ev, const Node& n, Args a) {
  const std::string* s = stringArg(ev, n, a, 0);
  const std::string* from = s ? stringArg(ev, n, a, 1) : nullptr;
  const std::string* to = from ? stringArg(ev, n, a, 2) : nullptr;
  if (!to || !ev.Scan(n, s->size())) return Value();
  // Count first so that the size is charged before anything is built.
  std::vector<size_t> at;
  if (from->empty()) {
    // An empty old text matches before every character and at the end.
    for (size_t i = 0; i <= s->size();) {
      at.push_back(i);
      // The end position is recorded once and then leaves the loop, since there is no character
      // left to decode there. For "ab" the matches are 0, 1 and 2, so inserting "-" gives "-a-b-".
      if (i == s->size()) break;
      size_t size = 1;
      utf8::Decode(*s, i, size);
      i += size;
    }
  } else {
    // Searching resumes behind each match, so matches do not overlap: "aa" is found once in "aaa".
    for (size_t i = s->find(*from); i != std::string::npos; i = s->find(*from, i + from->size())) at.push_back(i);
  }
  // Exact, because matches do not overlap and so never remove more than the text holds. Replacing
  // "-" by "--" in "a-b-c" gives 5 + 2 * 2 - 2 * 1 = 7.
  const size_t size = s->size() + at.size() * to->size() - at.size() * from->size();
  if (!ev.Alloc(n, size) || !ev.Steps(n, at.size())) return Value();
  std::string out;
  out.reserve(size);
  size_t last = 0;
  for (size_t i : at) {
    // Copies the stretch between the previous match and this one; last then skips the replaced
    // text. What follows the final match is added after the loop.
    out.append(*s, last, i - last);
    out += *to;
    last = i + from->size();
  }
  out.append(*s, last, std::string::npos);
  return Value::OfString(std::move(out));
}

// Shared by the three tests that follow; which is 0 for contains, 1 for startsWith and anything
// else for endsWith. Bytes are compared exactly, so case matters, and an empty second text passes
// all three.
Value textTest(Evaluator& ev, const Node& n, Args a, int which) {
  const std::string* s = stringArg(ev, n, a, 0);
  const std::string* sub = s ? stringArg(ev, n, a, 1) : nullptr;
  if (!sub || !ev.Scan(n, s->size())) return Value();
  std::string_view v = *s;
  switch (which) {
    case 0: return Value::OfBool(v.find(*sub) != std::string_view::npos);
    case 1: return Value::OfBool(v.starts_with(*sub));
    default: return Value::OfBool(v.ends_with(*sub));
  }
}
Value fnContains(Evaluator& ev, const Node& n, Args a) { return textTest(ev, n, a, 0); }
Value fnStartsWith(Evaluator& ev, const Node& n, Args a) { return textTest(ev, n, a, 1); }
Value fnEndsWith(Evaluator& ev, const Node& n, Args a) { return textTest(ev, n, a, 2); }

Value fnIndexOf(Evaluator& ev, const Node& n, Args a) {
  const std::string* s = stringArg(ev, n, a, 0);
  const std::string* sub = s ? stringArg(ev, n, a, 1) : nullptr;
  if (!sub || !ev.Scan(n, s->size())) return Value();
  const size_t at = s->find(*sub);
  if (at == std::string::npos) return Value::OfInt(-1);
  // find returns a byte offset, but callers count characters: when "a" follows one two-byte letter
  // it is found at byte 2 and reported as 1. An empty text is found at 0.
  return Value::OfInt(static_cast<int64_t>(RuneLen(std::string_view(*s).substr(0, at))));
}

// A pattern costs work in proportion to its length when compiled at run time.
constexpr uint64_t kPatternStepsPerByte = 16;

Value fnMatches(Evaluator& ev, const Node& n, Args a) {
  const std::string* s = stringArg(ev, n, a, 0);
  if (!s) return Value();
  // A literal pattern was compiled into the node beforehand, so neither the pattern argument nor
  // its compile cost is looked at here.
  if (n.hasRegex) {
    if (!ev.Scan(n, s->size())) return Value();
    return Value::OfBool(n.regex.Search(*s));
  }
  const std::string* pattern = stringArg(ev, n, a, 1);
  // Charged before compiling, so a long pattern is refused before it costs anything: 10 bytes take
  // 160 steps.
  if (!pattern || !ev.Steps(n, pattern->size() * kPatternStepsPerByte) || !ev.Scan(n, s->size())) return Value();
  auto re = Regex::Compile(*pattern);
  if (!re) {
    ev.FailWrap(n, "matches: ", re.error());
    return Value();
  }
  return Value::OfBool(re->Search(*s));
}

// ---- conversions ----

Value fnString(Evaluator& ev, const Node& n, Args a) {
  const Value& v = a[0];
  if (v.Is(Kind::String)) return v;
  // Bytes are copied as they are, without checking that they form valid UTF-8.
  if (v.Is(Kind::Bytes)) {
    if (!ev.Alloc(n, v.AsBytes().size())) return Value();
    return Value::OfString(std::string(v.AsBytes().begin(), v.AsBytes().end()));
  }
  // The length is known only after formatting, so this charge follows the work, unlike in the
  // other branches.
  std::string out = fmt::FormatValue(v);
  if (!ev.Alloc(n, out.size())) return Value();
  return Value::OfString(std::move(out));
}

// Bytes come back as they are and a string gives its raw bytes. A list must hold integers from 0
// to 255; one bad element fails the whole call.
Value fnBytes(Evaluator& ev, const Node& n, Args a) {
  const Value& v = a[0];
  if (v.Is(Kind::Bytes)) return v;
  if (v.Is(Kind::String)) {
    if (!ev.Alloc(n, v.AsString().size())) return Value();
    return Value::OfBytes(Bytes(v.AsString().begin(), v.AsString().end()));
  }
  if (v.Is(Kind::List) || v.Is(Kind::IntList)) {
    const size_t count = v.ListSize();
    if (!ev.Alloc(n, count) || !ev.Steps(n, count)) return Value();
    Bytes out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      Value e = v.ListAt(i);
      Num x;
      // A floating-point element is refused even when it is whole, so 65.0 is not accepted in
      // place of 65.
      if (!ToNum(e, x) || x.isFloat || x.i < 0 || x.i > 255) {
        ev.Fail(n, "bytes: element " + std::to_string(i) + " (" + fmt::FormatValue(e) + " of kind " +
                       std::string(e.TypeName()) + ") is not a byte");
        return Value();
      }
      out.push_back(static_cast<uint8_t>(x.i));
    }
    return Value::OfBytes(std::move(out));
  }
  return wrongKind(ev, n, 0, v, "string, bytes or a list of byte values");
}

Value fnType(Evaluator&, const Node&, Args a) { return Value::OfString(std::string(a[0].TypeName())); }

// The size of the text is unknown until it is encoded, so memory is charged afterwards. A value
// the encoder refuses fails the call with the encoder's error wrapped.
Value fnToJSON(Evaluator& ev, const Node& n, Args a) {
  auto text = json::Encode(a[0]);
  if (!text) {
    ev.FailWrap(n, "toJSON: ", text.error());
    return Value();
  }
  if (!ev.Alloc(n, text->size())) return Value();
  return Value::OfString(std::move(text).value());
}

Value fnFromJSON(Evaluator& ev, const Node& n, Args a) {
  const Value& v = a[0];
  std::string_view text;
  if (v.Is(Kind::String)) {
    text = v.AsString();
  } else if (v.Is(Kind::Bytes)) {
    // A view over the stored bytes avoids a copy; it is valid because the argument outlives the
    // call.
    text = std::string_view(reinterpret_cast<const char*>(v.AsBytes().data()), v.AsBytes().size());
  } else {
    return wrongKind(ev, n, 0, v, "string or bytes");
  }
  // Decoded values take several times the room of their text.
  if (!ev.Alloc(n, text.size() * 4) || !ev.Scan(n, text.size())) return Value();
  auto r = json::Decode(text);
  if (!r) {
    ev.FailWrap(n, "fromJSON: ", r.error());
    return Value();
  }
  return std::move(r).value();
}

Value fnInt(Evaluator& ev, const Node& n, Args a) {
  const Value& v = a[0];
  Num x;
  if (ToNum(v, x)) {
    if (x.isFloat) {
      // This is 2 to the 63rd, which a double holds exactly, whereas the largest int64 would be
      // rounded. Hence the upper bound is excluded by >= and the lower one, itself a valid int64,
      // stays allowed.
      constexpr double kTwo63 = 9223372036854775808.0;
      // The range is tested before the cast, since converting an out-of-range double to an integer
      // is undefined in C++. NaN and infinities fail isfinite.
      if (!std::isfinite(x.f) || std::trunc(x.f) >= kTwo63 || std::trunc(x.f) < -kTwo63) {
        ev.Fail(n, "int: " + fmt::FormatValue(v) + " out of range");
        return Value();
      }
      // Cuts toward zero, so 2.7 becomes 2 and -2.7 becomes -2.
      return Value::OfInt(static_cast<int64_t>(std::trunc(x.f)));
    }
    // An integer argument may be too large for the result type, so even whole numbers need this
    // test.
    if (!FitsInt(x.i)) {
      ev.Fail(n, "int: " + fmt::FormatValue(v) + " out of range");
      return Value();
    }
    return IntValue(x.i);
  }
  if (v.Is(Kind::String)) {
    // Texts are read as decimal 64-bit integers; the parser's own error is wrapped, so its reason
    // stays in the message.
    auto r = strconv::ParseInt(v.AsString(), 10, 64);
    if (!r) {
      ev.FailWrap(n, "int: ", r.error());
      return Value();
    }
    return Value::OfInt(*r);
  }
  return wrongKind(ev, n, 0, v, "number or string");
}

// Integers are converted too; beyond 2 to the 53rd a double cannot hold every integer, so large
// ones may be rounded.
Value fnFloat(Evaluator& ev, const Node& n, Args a) {
  const Value& v = a[0];
  Num x;
  if (ToNum(v, x)) return Value::OfFloat64(x.AsDouble());
  if (v.Is(Kind::String)) {
    auto r = strconv::ParseFloat(v.AsString(), 64);
    if (!r) {
      ev.FailWrap(n, "float: ", r.error());
      return Value();
    }
    return Value::OfFloat64(*r);
  }
  return wrongKind(ev, n, 0, v, "number or string");
}

Value fnAbs(Evaluator& ev, const Node& n, Args a) {
  Num x;
  if (!numArg(ev, n, a, 0, x)) return Value();
  if (x.isFloat) return Value::OfFloat64(std::fabs(x.f));
  const Int128 r = x.i < 0 ? -x.i : x.i;
  // Tested after negation, because a magnitude can be out of range although its argument was not:
  // the smallest int64 has no positive counterpart in int64.
  if (!FitsInt(r)) {
    ev.Fail(n, "abs: integer overflow: " + fmt::FormatValue(a[0]));
    return Value();
  }
  return IntValue(r);
}

// Only floating-point values are rounded, and they remain floating point: floor of 2.7 is 2.0, not
// the integer 2. Integers pass through once their range is checked.
Value rounding(Evaluator& ev, const Node& n, Args a, double (*f)(double)) {
  Num x;
  if (!numArg(ev, n, a, 0, x)) return Value();
  if (!x.isFloat) {
    if (!FitsInt(x.i)) {
      ev.Fail(n, n.name + ": " + fmt::FormatValue(a[0]) + " out of range");
      return Value();
    }
    return IntValue(x.i);
  }
  return Value::OfFloat64(f(x.f));
}
// std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
Value fnRound(Evaluator& ev, const Node& n, Args a) { return rounding(ev, n, a, [](double d) { return std::round(d); }); }
Value fnFloor(Evaluator& ev, const Node& n, Args a) { return rounding(ev, n, a, [](double d) { return std::floor(d); }); }
Value fnCeil(Evaluator& ev, const Node& n, Args a) { return rounding(ev, n, a, [](double d) { return std::ceil(d); }); }

// Sorting order: numbers by value with NaN after every number, or texts;
// never a mix.
struct SortKeys {
  // Selects which of the two vectors is in use. That one runs parallel to the values, so index i
  // means the same element in both.
  bool numeric = false;
  std::vector<Num> nums;
  // Points into the strings of the values given to sortKeys, which must therefore outlive the keys
  // and stay unmodified.
  std::vector<const std::string*> texts;
  bool less(size_t i, size_t j) const {
    // Texts are ordered by their bytes, so "Z" comes before "a".
    if (!numeric) return *texts[i] < *texts[j];
    const Num& a = nums[i];
    const Num& b = nums[j];
    const bool an = a.isFloat && std::isnan(a.f);
    const bool bn = b.isFloat && std::isnan(b.f);
    // A number is less than NaN, NaN is less than nothing, and two NaNs are equal. This keeps the
    // order consistent, as std::stable_sort requires; plain comparisons with NaN would not.
    if (an || bn) return !an && bn;
    return CompareNum(a, b) == -1;
  }
};

// Fills keys from values; fails when they are not all numbers or all texts.
bool sortKeys(Evaluator& ev, const Node& n, const std::vector<Value>& values, SortKeys& keys) {
  // With no values there is nothing to compare, so numeric can keep its default.
  if (values.empty()) return true;
  Num probe;
  // The first value decides the kind and the rest must follow: 1 and then "a" fails at the second.
  // If the first is neither number nor string, the loop fails on it at once.
  keys.numeric = ToNum(values[0], probe);
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    Num x;
    if (keys.numeric && ToNum(v, x)) {
      keys.nums.push_back(x);
    } else if (!keys.numeric && v.Is(Kind::String)) {
      keys.texts.push_back(&v.AsString());
    } else {
      ev.Fail(n, n.name + ": cannot order " + std::string(v.TypeName()) + " with " +
                     std::string(values[0].TypeName()) + " (only numbers or only strings)");
      return false;
    }
  }
  return true;
}

// Copies the elements out of any list representation, giving sortKeys a vector whose strings it
// can point to.
std::vector<Value> elements(const Value& l) {
  std::vector<Value> out;
  out.reserve(l.ListSize());
  for (size_t i = 0; i < l.ListSize(); ++i) out.push_back(l.ListAt(i));
  return out;
}

// A single argument must be a list, so the maximum of one bare number is an error; two or more
// arguments are compared with each other. An empty list fails because it has no extreme to return.
Value extreme(Evaluator& ev, const Node& n, Args a, bool wantMax) {
  std::vector<Value> values;
  if (a.size() == 1) {
    if (!listArg(ev, n, a, 0)) return Value();
    if (a[0].ListSize() == 0) {
      ev.Fail(n, n.name + ": empty list");
      return Value();
    }
    if (!ev.Steps(n, a[0].ListSize()) || !ev.AllocList(n, a[0].ListSize())) return Value();
    values = elements(a[0]);
  } else {
    values.assign(a.begin(), a.end());
  }
  SortKeys keys;
  if (!sortKeys(ev, n, values, keys)) return Value();
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    // The comparison is strict, so the first of several equal values wins. As NaN sorts last, a
    // single NaN becomes the maximum, while the minimum is NaN only if all values are.
    if (wantMax ? keys.less(best, i) : keys.less(i, best)) best = i;
  }
  if (!keys.numeric) return values[best];
  return NumValue(keys.nums[best]);
}
Value fnMin(Evaluator& ev, const Node& n, Args a) { return extreme(ev, n, a, false); }
Value fnMax(Evaluator& ev, const Node& n, Args a) { return extreme(ev, n, a, true); }

// Adds in integers until the first floating-point element, then in doubles to the end. An empty
// list gives the integer 0.
Value fnSum(Evaluator& ev, const Node& n, Args a) {
  if (!listArg(ev, n, a, 0)) return Value();
  const Value& l = a[0];
  if (!ev.Steps(n, l.ListSize())) return Value();
  Int128 total = 0;
  double ftotal = 0;
  bool isFloat = false;
  for (size_t i = 0; i < l.ListSize(); ++i) {
    Value e = l.ListAt(i);
    Num x;
    if (!ToNum(e, x)) {
      ev.Fail(n, "sum: element " + std::to_string(i) + " is " + std::string(e.TypeName()) + ", want number");
      return Value();
    }
    // Carries the integer total over exactly once. For 1, 2 and 0.5 the total of 3 becomes 3.0 and
    // the result is 3.5.
    if (x.isFloat && !isFloat) {
      isFloat = true;
      ftotal = static_cast<double>(total);
    }
    if (isFloat) {
      ftotal += x.AsDouble();
    } else {
      total += x.i;
      // Checked after each addition, so a running total out of range fails even if later negative
      // elements would bring it back.
      if (!FitsInt(total)) {
        ev.Fail(n, "sum: integer overflow");
        return Value();
      }
    }
  }
  return isFloat ? Value::OfFloat64(ftotal) : IntValue(total);
}

// ---- lists and maps ----

Value fnFirst(Evaluator& ev, const Node& n, Args a) {
  if (!listArg(ev, n, a, 0)) return Value();
  // An empty list gives null here and in fnLast, not a failure as in fnMin and fnMax.
  if (a[0].ListSize() == 0) return Value();
  return a[0].ListAt(0);
}

Value fnLast(Evaluator& ev, const Node& n, Args a) {
  if (!listArg(ev, n, a, 0)) return Value();
  if (a[0].ListSize() == 0) return Value();
  // The empty case has returned above, so the subtraction cannot wrap around.
  return a[0].ListAt(a[0].ListSize() - 1);
}

// Runs the predicate of a list built-in on one element.
bool predicate(Evaluator& ev, const Node& n, const Node& lambda, const Value& e, bool& out) {
  Value r = ev.CallLambda(lambda, e);
  // Looked at before the kind of r, so that an error inside the lambda is not followed by a
  // misleading one about its result. The return value says whether the call worked; the
  // predicate's answer is in out.
  if (ev.Failed()) return false;
  if (!r.Is(Kind::Bool)) {
    ev.Fail(n, n.name + ": predicate returned " + std::string(r.TypeName()) + ", want bool");
    return false;
  }
  out = r.AsBool();
  return true;
}

// Keeps the elements whose predicate holds, in their original order. The number kept is not known
// in advance, so memory is charged for the full list.
Value fnFilter(Evaluator& ev, const Node& n, Args a) {
  if (!listArg(ev, n, a, 0)) return Value();
  const Value& l = a[0];
  // The lambda is taken from the syntax tree, not from the arguments, because it must run once per
  // element instead of being evaluated before the call.
  const Node& lambda = *n.kids[1];
  if (!ev.AllocList(n, l.ListSize())) return Value();
  List out;
  for (size_t i = 0; i < l.ListSize(); ++i) {
    Value e = l.ListAt(i);
    bool keep = false;
    if (!predicate(ev, n, lambda, e, keep)) return Value();
    if (keep) out.push_back(std::move(e));
  }
  return Value::OfList(std::move(out));
}

Value fnMap(Evaluator& ev, const Node& n, Args a) {
  if (!listArg(ev, n, a, 0)) return Value();
  const Value& l = a[0];
  const Node& lambda = *n.kids[1];
  if (!ev.AllocList(n, l.ListSize())) return Value();
  List out;
  out.reserve(l.ListSize());
  for (size_t i = 0; i < l.ListSize(); ++i) {
    out.push_back(ev.CallLambda(lambda, l.ListAt(i)));
    // Checked after every call, so one failing element ends the loop and the partly built list is
    // dropped.
    if (ev.Failed()) return Value();
  }
  return Value::OfList(std::move(out));
}

// all, any, none and count: how many elements satisfy the predicate, with
// an early stop once the answer is known.
Value quantifier(Evaluator& ev, const Node& n, Args a, int which) {
  // which is 0 for all, 1 for any, 2 for none and 3 for count. An empty list skips the loop and
  // gives true, false, true and 0.
  if (!listArg(ev, n, a, 0)) return Value();
  const Value& l = a[0];
  const Node& lambda = *n.kids[1];
  int64_t count = 0;
  for (size_t i = 0; i < l.ListSize(); ++i) {
    bool r = false;
    if (!predicate(ev, n, lambda, l.ListAt(i), r)) return Value();
    // The first failure settles all, and the first success settles any or none. Later elements are
    // not run, so errors they would cause do not appear; count has no such exit.
    if (which == 0 && !r) return Value::OfBool(false);
    if (which == 1 && r) return Value::OfBool(true);
    if (which == 2 && r) return Value::OfBool(false);
    if (r) ++count;
  }
  switch (which) {
    case 0: return Value::OfBool(true);
    case 1: return Value::OfBool(false);
    case 2: return Value::OfBool(true);
    default: return Value::OfInt(count);
  }
}
Value fnAll(Evaluator& ev, const Node& n, Args a) { return quantifier(ev, n, a, 0); }
Value fnAny(Evaluator& ev, const Node& n, Args a) { return quantifier(ev, n, a, 1); }
Value fnNone(Evaluator& ev, const Node& n, Args a) { return quantifier(ev, n, a, 2); }
Value fnCount(Evaluator& ev, const Node& n, Args a) { return quantifier(ev, n, a, 3); }

// Sorts by the elements themselves or, given a lambda, by the key it returns, yet the result
// always holds the elements. The keys must be all numbers or all strings.
Value fnSort(Evaluator& ev, const Node& n, Args a) {
  if (!listArg(ev, n, a, 0)) return Value();
  const size_t count = a[0].ListSize();
  // Covers two lists of count entries, charged before the elements are copied.
  if (!ev.AllocList(n, 2 * count)) return Value();
  std::vector<Value> values = elements(a[0]);
  std::vector<Value> byKey;
  const bool keyed = n.kids.size() > 1;
  if (keyed) {
    byKey.reserve(count);
    for (const Value& v : values) {
      // Each key is computed once up front, not in every comparison, so a costly lambda runs only
      // count times.
      byKey.push_back(ev.CallLambda(*n.kids[1], v));
      if (ev.Failed()) return Value();
    }
  }
  // Charged before sorting: about n log n comparisons.
  const uint64_t logn = count > 1 ? static_cast<uint64_t>(std::log2(static_cast<double>(count))) + 1 : 1;
  // Eight elements give logn = 3 + 1 = 4 and cost 32 steps; one element costs 1 and an empty list
  // 0.
  if (!ev.Steps(n, count * logn)) return Value();
  SortKeys keys;
  // For texts the keys point into byKey or values, so neither vector may change from here on.
  if (!sortKeys(ev, n, keyed ? byKey : values, keys)) return Value();
  // Positions are sorted in place of values, since the keys are found by original index. For 3, 1,
  // 2 the order becomes 1, 2, 0, which reads out as 1, 2, 3.
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so elements with equal keys keep the order they had in the input.
  std::stable_sort(order.begin(), order.end(), [&keys](size_t i, size_t j) { return keys.less(i, j); });
  List out;
  out.reserve(count);
  for (size_t i : order) out.push_back(values[i]);
  return Value::OfList(std::move(out));
}

// A text is reversed by characters, since reversing its bytes would break multi-byte letters;
// combining marks still end up before their base letter. Any list representation comes back as a
// plain list.
Value fnReverse(Evaluator& ev, const Node& n, Args a) {
  const Value& v = a[0];
  if (v.Is(Kind::String)) {
    const std::string& s = v.AsString();
    if (!ev.Alloc(n, s.size()) || !ev.Scan(n, s.size())) return Value();
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < s.size();) {
      size_t size = 1;
      utf8::Decode(s, i, size);
      chars.push_back(std::string_view(s).substr(i, size));
      i += size;
    }
    std::string out;
    out.reserve(s.size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return Value::OfString(std::move(out));
  }
  if (v.Is(Kind::Bytes)) {
    if (!ev.Alloc(n, v.AsBytes().size())) return Value();
    return Value::OfBytes(Bytes(v.AsBytes().rbegin(), v.AsBytes().rend()));
  }
  if (!v.IsListLike()) return wrongKind(ev, n, 0, v, "list or string");
  if (!ev.AllocList(n, v.ListSize()) || !ev.Steps(n, v.ListSize())) return Value();
  List out;
  out.reserve(v.ListSize());
  // The index is unsigned, so it is tested before it is decremented; this visits size - 1 down to
  // 0 and skips an empty list.
  for (size_t i = v.ListSize(); i-- > 0;) out.push_back(v.ListAt(i));
  return Value::OfList(std::move(out));
}

// Keys and values both follow the map's own iteration order, so for the same map the two lists
// match position by position.
Value mapParts(Evaluator& ev, const Node& n, Args a, bool wantKeys) {
  if (!a[0].Is(Kind::Map)) return wrongKind(ev, n, 0, a[0], "map");
  const Map& m = a[0].AsMap();
  if (!ev.AllocList(n, m.size()) || !ev.Steps(n, m.size())) return Value();
  List out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(wantKeys ? Value::OfString(k) : v);
  return Value::OfList(std::move(out));
}
Value fnKeys(Evaluator& ev, const Node& n, Args a) { return mapParts(ev, n, a, true); }
Value fnValues(Evaluator& ev, const Node& n, Args a) { return mapParts(ev, n, a, false); }

// Sorted by name for lookup.
constexpr Builtin kBuiltins[] = {
    {.name = "abs", .minArgs = 1, .maxArgs = 1, .call = fnAbs},
    {.name = "all", .minArgs = 2, .maxArgs = 2, .lambdaArg = 1, .call = fnAll},
    {.name = "any", .minArgs = 2, .maxArgs = 2, .lambdaArg = 1, .call = fnAny},
    {.name = "bytes", .minArgs = 1, .maxArgs = 1, .call = fnBytes},
    {.name = "ceil", .minArgs = 1, .maxArgs = 1, .call = fnCeil},
    {.name = "contains", .minArgs = 2, .maxArgs = 2, .call = fnContains},
    {.name = "count", .minArgs = 2, .maxArgs = 2, .lambdaArg = 1, .call = fnCount},
    {.name = "endsWith", .minArgs = 2, .maxArgs = 2, .call = fnEndsWith},
    {.name = "filter", .minArgs = 2, .maxArgs = 2, .lambdaArg = 1, .call = fnFilter},
    {.name = "first", .minArgs = 1, .maxArgs = 1, .call = fnFirst},
    {.name = "float", .minArgs = 1, .maxArgs = 1, .call = fnFloat},
    {.name = "floor", .minArgs = 1, .maxArgs = 1, .call = fnFloor},
    {.name = "fromJSON", .minArgs = 1, .maxArgs = 1, .call = fnFromJSON},
    {.name = "indexOf", .minArgs = 2, .maxArgs = 2, .call = fnIndexOf},
    {.name = "int", .minArgs = 1, .maxArgs = 1, .call = fnInt},
    {.name = "join", .minArgs = 2, .maxArgs = 2, .call = fnJoin},
    {.name = "keys", .minArgs = 1, .maxArgs = 1, .call = fnKeys},
    {.name = "last", .minArgs = 1, .maxArgs = 1, .call = fnLast},
    {.name = "len", .minArgs = 1, .maxArgs = 1, .call = fnLen},
    {.name = "lower", .minArgs = 1, .maxArgs = 1, .call = fnLower},
    {.name = "map", .minArgs = 2, .maxArgs = 2, .lambdaArg = 1, .call = fnMap},
    {.name = "matches", .minArgs = 2, .maxArgs = 2, .call = fnMatches},
    {.name = "max", .minArgs = 1, .maxArgs = -1, .call = fnMax},
    {.name = "min", .minArgs = 1, .maxArgs = -1, .call = fnMin},
    {.name = "none", .minArgs = 2, .maxArgs = 2, .lambdaArg = 1, .call = fnNone},
    {.name = "replace", .minArgs = 3, .maxArgs = 3, .call = fnReplace},
    {.name = "reverse", .minArgs = 1, .maxArgs = 1, .call = fnReverse},
    {.name = "round", .minArgs = 1, .maxArgs = 1, .call = fnRound},
    {.name = "sort", .minArgs = 1, .maxArgs = 2, .lambdaArg = 1, .lambdaOptional = true, .call = fnSort},
    {.name = "split", .minArgs = 2, .maxArgs = 2, .call = fnSplit},
    {.name = "startsWith", .minArgs = 2, .maxArgs = 2, .call = fnStartsWith},
    {.name = "string", .minArgs = 1, .maxArgs = 1, .call = fnString},
    {.name = "sum", .minArgs = 1, .maxArgs = 1, .call = fnSum},
    {.name = "toJSON", .minArgs = 1, .maxArgs = 1, .call = fnToJSON},
    {.name = "trim", .minArgs = 1, .maxArgs = 2, .call = fnTrim},
    {.name = "trimPrefix", .minArgs = 2, .maxArgs = 2, .call = fnTrimPrefix},
    {.name = "trimSuffix", .minArgs = 2, .maxArgs = 2, .call = fnTrimSuffix},
    {.name = "type", .minArgs = 1, .maxArgs = 1, .call = fnType},
    {.name = "upper", .minArgs = 1, .maxArgs = 1, .call = fnUpper},
    {.name = "values", .minArgs = 1, .maxArgs = 1, .call = fnValues},
};

}  // namespace

// Binary search over the static table, so the returned pointer stays valid for the whole program.
// Entries must stay in byte order, where capitals precede small letters; one out of place could
// make lookups miss existing names. Unknown names give null.
const Builtin* FindBuiltin(std::string_view name) {
  const auto* end = std::end(kBuiltins);
  const auto* it = std::lower_bound(std::begin(kBuiltins), end, name,
                                    [](const Builtin& b, std::string_view k) { return b.name < k; });
  // lower_bound finds the first name not less than the one wanted, which need not be equal: "mod"
  // lands on "none". A name after "values" lands on the end, which must not be read.
  if (it == end || it->name != name) return nullptr;
  return it;
}

}  // namespace velmora::expr::detail
