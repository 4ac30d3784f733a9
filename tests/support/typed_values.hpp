// The typed values of the reference tables (tests/fixtures/fmt,
// tests/fixtures/template): each argument is {"k": kind, "v": text} or, for
// texts and bytes, {"hex": ...}, with "items" (and "keys") for lists and
// maps, as the generators beside those tables write them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace velmora::testing {

inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A text field of a table entry; empty when absent.
inline const std::string& TextField(const Map& m, std::string_view key) {
  static const std::string empty;
  const Value* v = m.Find(key);
  return v && v->Is(Kind::String) ? v->AsString() : empty;
}

inline double ReferenceFloat(const std::string& t) {
  if (t == "+Inf") return std::numeric_limits<double>::infinity();
  if (t == "-Inf") return -std::numeric_limits<double>::infinity();
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "-0") return -0.0;
  return std::strtod(t.c_str(), nullptr);
}

// Kinds a table has beyond the value kinds: (kind, entry, its items) →
// true with the value set, or false for an unknown kind.
using ExtraKind = std::function<bool(const std::string&, const Map&, const List&, Value&)>;

inline Value TypedValue(const Value& a, const ExtraKind& extra = {}) {
  const Map& m = a.AsMap();
  const std::string& k = TextField(m, "k");
  const std::string& v = TextField(m, "v");
  List items;
  if (const Value* it = m.Find("items")) {
    for (const auto& x : it->AsList()) items.push_back(TypedValue(x, extra));
  }
  if (k == "int") return Value::OfInt(std::stoll(v));
  if (k == "int64") return Value::OfInt64(std::stoll(v));
  if (k == "int32") return Value::OfInt32(static_cast<int32_t>(std::stol(v)));
  if (k == "uint") return Value::OfUint(std::stoull(v));
  if (k == "uint8") return Value::OfUint8(static_cast<uint8_t>(std::stoul(v)));
  if (k == "float64") return Value::OfFloat64(ReferenceFloat(v));
  if (k == "float32") return Value::OfFloat32(static_cast<float>(ReferenceFloat(v)));
  if (k == "bool") return Value::OfBool(v == "true");
  if (k == "nil") return Value();
  if (k == "string") return Value::OfString(Unhex(TextField(m, "hex")));
  if (k == "bytes") {
    std::string b = Unhex(TextField(m, "hex"));
    return Value::OfBytes(Bytes(b.begin(), b.end()));
  }
  if (k == "list") return Value::OfList(std::move(items));
  if (k == "stringlist") {
    std::vector<std::string> out;
    for (const auto& x : items) out.push_back(x.AsString());
    return Value::OfStringList(std::move(out));
  }
  if (k == "intlist") {
    std::vector<int64_t> out;
    for (const auto& x : items) out.push_back(x.AsInt());
    return Value::OfIntList(std::move(out));
  }
  if (k == "map") {
    Map out;
    if (const Value* keys = m.Find("keys")) {
      for (size_t i = 0; i < keys->ListSize(); i++) out.Set(keys->ListAt(i).AsString(), items[i]);
    }
    return Value::OfMap(std::move(out));
  }
  Value out;
  if (extra && extra(k, m, items, out)) return out;
  ADD_FAILURE() << "unknown kind " << k;
  return Value();
}

}  // namespace velmora::testing
