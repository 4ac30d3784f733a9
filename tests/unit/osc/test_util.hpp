// Small helpers shared by the OSC tests: hex text, message building and a
// readable form of a message for failure output.
#pragma once

#include <bit>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/osc/osc.hpp"

namespace osc::testing {

using velmora::Bytes;
using velmora::Kind;
using velmora::Value;

// "2F 61 00 00" or "2f610000"; anything but hex digits is ignored, and a
// quoted run such as 'abc' stands for its ASCII bytes.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  // The first digit of a pair that is still waiting for its second, or -1. It lasts across ignored
  // characters, so "2 F" also gives the byte 2F. A digit left over at the end is dropped.
  int hi = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      for (size_t j = i + 1; j < end; ++j) out.push_back(static_cast<uint8_t>(text[j]));
      // Lands on the closing quote, which the loop's increment then steps over.
      i = end;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // For "2F" this is 2 * 16 + 15 = 47.
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // The space goes before each byte but the first, so there is none at the end: 2F and 61 give
    // "2F 61".
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Takes the type tag first, as tests read best in wire order, while OSCArg itself starts with the
// value.
inline OSCArg Arg(std::string type, Value v) { return OSCArg{std::move(v), std::move(type)}; }

inline Value Blob(std::string_view hex) { return Value::OfBytes(Hex(hex)); }

// Equal kinds and values; floats compare by bits so NaN payloads count.
inline bool SameValue(const Value& a, const Value& b) {
  // The kind has to match first: an Int32 and an Int64 that both hold 7 are different here.
  if (a.kind() != b.kind()) return false;
  // Comparing with == would call two identical NaNs different and 0.0 and -0.0 equal; comparing
  // bits does the reverse.
  if (a.Is(Kind::Float32)) return std::bit_cast<uint32_t>(a.AsFloat32()) == std::bit_cast<uint32_t>(b.AsFloat32());
  if (a.Is(Kind::Float64)) return std::bit_cast<uint64_t>(a.AsFloat64()) == std::bit_cast<uint64_t>(b.AsFloat64());
  return velmora::DeepEqual(a, b);
}

// Compares address, type tags and values in order. It does not look at ArgsPresent, so an absent
// argument list equals an empty one.
inline bool SameMessage(const OSCMessage& a, const OSCMessage& b) {
  if (a.Address != b.Address || a.Args.size() != b.Args.size()) return false;
  for (size_t i = 0; i < a.Args.size(); ++i) {
    if (a.Args[i].Type != b.Args[i].Type || !SameValue(a.Args[i].Value, b.Args[i].Value)) return false;
  }
  return true;
}

// Writes the kind's name with the value in parentheses, so that a failure caused by the kind alone
// can be seen.
inline std::string Describe(const Value& v) {
  std::string out(velmora::KindTypeName(v.kind()));
  out += '(';
  switch (v.kind()) {
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      out += std::to_string(v.AsInt());
      break;
    case Kind::Uint:
    case Kind::Uint8:
      out += std::to_string(v.AsUint());
      break;
    case Kind::Float32:
      out += std::to_string(v.AsFloat32());
      break;
    case Kind::Float64:
      out += std::to_string(v.AsFloat64());
      break;
    case Kind::String:
      out += '"' + v.AsString() + '"';
      break;
    case Kind::Bytes:
      out += ToHex(v.AsBytes());
      break;
    case Kind::Record:
      // Records are told apart by trying each known type in turn. Another record shows its type
      // name only.
      if (const auto* c = v.As<OSCColor>()) {
        out += "color " + std::to_string(c->R()) + "," + std::to_string(c->G()) + "," + std::to_string(c->B()) +
               "," + std::to_string(c->A());
      } else if (const auto* t = v.As<OSCTimeTag>()) {
        out += "timetag " + std::to_string(t->Seconds()) + "." + std::to_string(t->FractionalSeconds());
      } else {
        out += std::string(v.TypeName());
      }
      break;
    // Other kinds, such as null, print the name with empty parentheses.
    default:
      break;
  }
  return out + ')';
}

inline std::string Describe(const OSCMessage& m) {
  std::string out = m.Address + " [";
  for (size_t i = 0; i < m.Args.size(); ++i) {
    if (i) out += ", ";
    out += m.Args[i].Type + ":" + Describe(m.Args[i].Value);
  }
  return out + "]";
}

}  // namespace osc::testing
