/*
 * Writes values as JSON text and reads JSON text back into values. Encoding walks a Value
 * recursively and appends to one string, with AppendString and AppendFloat handling escapes and
 * number forms. Decoding copies the text into a padded buffer, has simdjson parse it and lets
 * Convert build the Value from the parsed tree, with numbers as float64. The parser, the buffer
 * and the stack of pending object fields belong to the thread and are reused, so a parsed tree has
 * to be converted before the same thread parses again.
 */
#include "lib/json/json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>
#include <simdjson.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::json {

namespace {

// Bounds the recursion of Encode and Convert. The root is at depth 0, so a value 10000 levels
// below it still passes and the next level is an error.
constexpr size_t kMaxDepth = 10000;

// Uses an exponent below 1e-6 and from 1e21 up, plain digits otherwise, and plain digits for zero.
// NaN and the infinities have no JSON form; their error leaves out untouched.
Error AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    std::string text;
    fmt::AppendShortestFloat(text, v, bits);
    return Error::New("json: unsupported value: " + text);
  }
  double a = std::fabs(v);
  bool exponent = false;
  if (a != 0) {
    if (bits == 64) {
      exponent = a < 1e-6 || a >= 1e21;
    } else {
      // Compared as a float, so that a 32-bit value is held against the bounds as 32 bits round
      // them.
      auto f = static_cast<float>(a);
      exponent = f < 1e-6f || f >= 1e21f;
    }
  }
  size_t start = out.size();
  fmt::AppendShortestFloat(out, v, bits, exponent ? -1000 : 1000);
  if (exponent) {
    // e-07 becomes e-7, as the usual encoders write it.
    size_t n = out.size() - start;
    // In 1e-07 the last four characters are e-07 and the erase takes the 0 before the 7; 1e-10 has
    // a 1 in that place and stays. The length test keeps the look-back inside what this call
    // appended.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' && out[out.size() - 2] == '0') {
      out.erase(out.size() - 2, 1);
    }
  }
  return Error();
}

// Decides what omitEmpty leaves out. A record never counts as empty, even if all its fields do; -0
// counts as zero.
bool IsEmptyValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      return true;
    case Kind::Bool:
      return !v.AsBool();
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      return v.AsInt() == 0;
    case Kind::Uint:
    case Kind::Uint8:
      return v.AsUint() == 0;
    case Kind::Float32:
      return v.AsFloat32() == 0;
    case Kind::Float64:
      return v.AsFloat64() == 0;
    case Kind::String:
      return v.AsString().empty();
    case Kind::Bytes:
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
      return v.ListSize() == 0;
    case Kind::Map:
      return v.AsMap().empty();
    case Kind::Record:
      return false;
  }
  return false;
}

// Depth grows by one for each list, map or record entered. String and integer lists hold no nested
// values, so they are written without recursion.
Error Encode(std::string& out, const Value& v, size_t depth) {
  if (depth > kMaxDepth) return Error::New("json: nesting too deep");
  switch (v.kind()) {
    case Kind::Nil:
      out += "null";
      return Error();
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return Error();
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      out += std::to_string(v.AsInt());
      return Error();
    case Kind::Uint:
    case Kind::Uint8:
      out += std::to_string(v.AsUint());
      return Error();
    case Kind::Float32:
      return AppendFloat(out, v.AsFloat32(), 32);
    case Kind::Float64:
      return AppendFloat(out, v.AsFloat64(), 64);
    case Kind::String:
      AppendString(out, v.AsString());
      return Error();
    case Kind::Bytes:
      out += '"';
      base64::Append(out, v.AsBytes());
      out += '"';
      return Error();
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (auto err = Encode(out, e, depth + 1)) return err;
      }
      out += ']';
      return Error();
    }
    case Kind::StringList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsStringList()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, e);
      }
      out += ']';
      return Error();
    }
    case Kind::IntList: {
      out += '[';
      bool first = true;
      for (auto e : v.AsIntList()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(e);
      }
      out += ']';
      return Error();
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        if (auto err = Encode(out, e, depth + 1)) return err;
      }
      out += '}';
      return Error();
    }
    case Kind::Record: {
      const Record& r = v.AsRecord();
      const RecordType& t = r.Type();
      // The record's own form is appended as it is, with no quotes or escapes added, so jsonForm
      // has to return complete JSON.
      if (t.jsonForm) {
        auto text = t.jsonForm(r);
        if (!text) return text.error();
        out += *text;
        return Error();
      }
      // Fields by their JSON names, in declaration order, like the usual
      // struct encoders.
      out += '{';
      bool first = true;
      for (const auto& f : t.fields) {
        if (!f.exported || f.jsonSkip) continue;
        Value fv = f.get(r);
        // Tested before the comma is written, so an omitted field leaves no stray comma even when
        // it comes first.
        if (f.omitEmpty && IsEmptyValue(fv)) continue;
        if (!first) out += ',';
        first = false;
        AppendString(out, f.jsonName.empty() ? f.name : f.jsonName);
        out += ':';
        if (auto err = Encode(out, fv, depth + 1)) return err;
      }
      out += '}';
      return Error();
    }
  }
  return Error();
}

// Fields of the objects being converted, innermost last; each object
// sorts its own range, so that its map is built in order.
struct PendingField {
  // Points into the parser's buffers, so it is valid only until this thread parses again.
  std::string_view key;
  simdjson::dom::element value;
  // Position within its own object. It orders equal keys, which std::sort alone would not keep in
  // place.
  uint32_t pos;
};
thread_local std::vector<PendingField> pendingFields;

// Byte order of keys, as maps keep them; keys are short, a loop beats memcmp.
inline bool keyLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII: é starts with 0xC3 and follows
    // z, which is 0x7A.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // One key is a prefix of the other here, and the shorter goes first: ab before abc.
  return a.size() < b.size();
}

// Builds the value of el; false when nested deeper than kMaxDepth.
bool Convert(simdjson::dom::element el, size_t depth, Value& out) {
  if (depth > kMaxDepth) return false;
  switch (el.type()) {
    case simdjson::dom::element_type::ARRAY: {
      List list;
      // value_unsafe skips the error check; el.type() has already settled the type, here and in
      // the cases below.
      simdjson::dom::array arr = el.get_array().value_unsafe();
      list.reserve(arr.size());
      for (auto child : arr) {
        // The child is built in place. Nested calls fill lists of their own, so the reference to
        // the last element stays valid.
        list.emplace_back();
        if (!Convert(child, depth + 1, list.back())) return false;
      }
      out = Value::OfList(std::move(list));
      return true;
    }
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object obj = el.get_object().value_unsafe();
      auto& pending = pendingFields;
      // Entries below base belong to enclosing objects still being converted. This call works only
      // above base and cuts the vector back to it on leaving.
      const size_t base = pending.size();
      bool sorted = true;
      uint32_t pos = 0;
      for (auto field : obj) {
        // Keys must rise strictly. An equal key also clears sorted, so the path without a sort
        // never meets a duplicate.
        if (sorted && pending.size() > base && !keyLess(pending.back().key, field.key)) sorted = false;
        pending.push_back(PendingField{field.key, field.value, pos++});
      }
      if (!sorted) {
        // By key, and among equal keys by position: the last one wins.
        std::sort(pending.begin() + static_cast<std::ptrdiff_t>(base), pending.end(),
                  [](const PendingField& a, const PendingField& b) {
                    if (keyLess(a.key, b.key)) return true;
                    return !keyLess(b.key, a.key) && a.pos < b.pos;
                  });
      }
      const size_t end = pending.size();
      Map map;
      map.reserve(end - base);
      for (size_t i = base; i < end; ++i) {
        // pending may grow (nested objects) and move: copy the field out.
        const PendingField f = pending[i];
        // {"b":1,"a":2,"b":3} sorts to a, b from position 0, b from position 2. The first b is
        // skipped because its neighbour has the same key, which leaves a = 2 and b = 3.
        if (!sorted && i + 1 < end && pending[i + 1].key == f.key) continue;
        Value v;
        if (!Convert(f.value, depth + 1, v)) {
          // The vector outlives this call, so a failed conversion has to take its fields off too.
          pending.resize(base);
          return false;
        }
        // AppendUnsorted gets the keys in rising order and without duplicates, which the steps
        // above ensure.
        map.AppendUnsorted(f.key, std::move(v));
      }
      pending.resize(base);
      out = Value::OfMap(std::move(map));
      return true;
    }
    case simdjson::dom::element_type::INT64:
      // Beyond 2^53 the cast rounds: 9007199254740993 becomes 9007199254740992.
      out = Value::OfFloat64(static_cast<double>(el.get_int64().value_unsafe()));
      return true;
    case simdjson::dom::element_type::UINT64:
      out = Value::OfFloat64(static_cast<double>(el.get_uint64().value_unsafe()));
      return true;
    case simdjson::dom::element_type::DOUBLE:
      out = Value::OfFloat64(el.get_double().value_unsafe());
      return true;
    case simdjson::dom::element_type::STRING:
      out = Value::OfStringView(el.get_string().value_unsafe());
      return true;
    case simdjson::dom::element_type::BOOL:
      out = Value::OfBool(el.get_bool().value_unsafe());
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      out = Value();
      return true;
  }
  return true;
}

Result<Value> Convert(simdjson::dom::element root) {
  Value v;
  if (!Convert(root, 0, v)) return Error::New("json: nesting too deep");
  return v;
}

// Empty or all-whitespace text is reported as ended input whatever the code. The text is the
// caller's own, even when it was the widened copy that failed to parse.
std::string DescribeError(simdjson::error_code code, std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
  }
  if (blank || code == simdjson::EMPTY) return "unexpected end of JSON input";
  switch (code) {
    case simdjson::TAPE_ERROR:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::UNCLOSED_STRING:
      return "invalid JSON: unexpected end or structure error";
    case simdjson::UTF8_ERROR:
      return "invalid JSON: invalid UTF-8";
    case simdjson::NUMBER_ERROR:
      return "invalid JSON: invalid number";
    case simdjson::STRING_ERROR:
      return "invalid JSON: invalid string";
    case simdjson::DEPTH_ERROR:
      return "invalid JSON: nesting too deep";
    default:
      return std::string("invalid JSON: ") + simdjson::error_message(code);
  }
}

// Every number decodes as a float64. The parser reads integers as 64-bit
// integers instead: it refuses those outside the int64 and uint64 ranges
// and reads -0 as 0. Numbers that it cannot read as floats itself get a
// fraction, so that it rounds them correctly as floats; NeedsFloatNumbers
// tells whether a text holds any (a false alarm costs a second parse only).
bool IntegerNeedsFraction(bool negative, size_t digits, bool zero) {
  // Any 18 digits fit in an int64, but 19 may not, as its largest value is 9223372036854775807.
  // The count alone decides, so some integers that would fit get a fraction too.
  return digits >= 19 || (negative && zero);
}

bool NeedsFloatNumbers(std::string_view text) {
  // A hit is a -0 not followed by a fraction or exponent, as in [-0]; -0.5 is passed over. Strings
  // are not told apart, so "2024-01-02" is a hit as well.
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const size_t next = at + 2;
    if (next >= text.size() || (text[next] != '.' && text[next] != 'e' && text[next] != 'E')) return true;
  }
  return false;
}

std::string WidenIntegers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      // Copies the escaped character together with its backslash, so that an escaped quote does
      // not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const bool negative = c == '-';
      size_t j = i + (negative ? 1 : 0);
      size_t digits = 0;
      bool zero = true;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        zero = zero && text[j] == '0';
        ++j;
        ++digits;
      }
      bool integer = j >= text.size() || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
      out.append(text.substr(i, j - i));
      if (integer && digits > 0 && IntegerNeedsFraction(negative, digits, zero)) out += ".0";
      // j is just past the digits and the loop adds one. After a lone minus j is i + 1, so the
      // scan still moves on.
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Appends s in quotes, escaping what JSON requires and also <, >, &, U+2028 and U+2029. Other
// valid UTF-8 is copied through unchanged.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        out += static_cast<char>(b);
      } else {
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            out += "\\u00";
            hex::AppendByte(out, b);
        }
      }
      ++i;
      continue;
    }
    size_t sz = 0;
    char32_t r = utf8::Decode(s, i, sz);
    if (r == utf8::kRuneError && sz == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, sz));
    }
    i += sz;
  }
  out += '"';
}

// After an error out still holds what was written before it, so the caller has to discard that
// part.
Error AppendEncoded(std::string& out, const Value& v) { return Encode(out, v, 0); }

Result<std::string> Encode(const Value& v) {
  std::string out;
  if (auto err = Encode(out, v, 0)) return err;
  return out;
}

Result<Value> Decode(std::string_view text) {
  // One parser per thread: it keeps its buffers between calls.
  thread_local simdjson::dom::parser parser;
  // And one padded copy of the text, grown as needed.
  thread_local std::vector<char> padded;
  // The buffer never shrinks, so bytes of an earlier, longer text may follow this one. The parser
  // is given the length, and the padding is there for its reads past the end.
  if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::copy(text.begin(), text.end(), padded.begin());
  simdjson::dom::element root;
  // The false says that the padding is already in place, so the parser makes no copy of its own.
  auto code = parser.parse(padded.data(), text.size(), false).get(root);
  // Parses again if a number was refused, or if the first parse passed but may have lost the sign
  // of a zero: [-0] is widened to [-0.0].
  if (code == simdjson::NUMBER_ERROR || (!code && NeedsFloatNumbers(text))) {
    simdjson::padded_string widened(WidenIntegers(text));
    // Reuses the parser, which ends the first tree; root must be read only as set here.
    code = parser.parse(widened).get(root);
    if (code) return Error::New(DescribeError(code, text));
    return Convert(root);
  }
  if (code) return Error::New(DescribeError(code, text));
  return Convert(root);
}

}  // namespace velmora::json
