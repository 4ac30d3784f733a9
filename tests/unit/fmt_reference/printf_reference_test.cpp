// lib/fmt against the table the reference formatter wrote
// (tests/fixtures/fmt/printf_cases.jsonl; the generator beside it is run by
// hand when cases are added). Every line must give the same text.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string& field(const Map& m, std::string_view key) {
  static const std::string empty;
  const Value* v = m.Find(key);
  return v && v->Is(Kind::String) ? v->AsString() : empty;
}

double floatOf(const std::string& t) {
  if (t == "+Inf") return std::numeric_limits<double>::infinity();
  if (t == "-Inf") return -std::numeric_limits<double>::infinity();
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "-0") return -0.0;
  return std::strtod(t.c_str(), nullptr);
}

Value argOf(const Value& a) {
  const Map& m = a.AsMap();
  const std::string& k = field(m, "k");
  const std::string& v = field(m, "v");
  auto items = [&] {
    List out;
    if (const Value* it = m.Find("items")) {
      for (const auto& x : it->AsList()) out.push_back(argOf(x));
    }
    return out;
  };
  if (k == "int") return Value::OfInt(std::stoll(v));
  if (k == "int64") return Value::OfInt64(std::stoll(v));
  if (k == "int32") return Value::OfInt32(static_cast<int32_t>(std::stol(v)));
  if (k == "uint") return Value::OfUint(std::stoull(v));
  if (k == "uint8") return Value::OfUint8(static_cast<uint8_t>(std::stoul(v)));
  if (k == "float64") return Value::OfFloat64(floatOf(v));
  if (k == "float32") return Value::OfFloat32(static_cast<float>(floatOf(v)));
  if (k == "bool") return Value::OfBool(v == "true");
  if (k == "nil") return Value();
  if (k == "string") {
    Bytes b = unhex(field(m, "hex"));
    return Value::OfString(std::string(b.begin(), b.end()));
  }
  if (k == "bytes") return Value::OfBytes(unhex(field(m, "hex")));
  if (k == "list") return Value::OfList(items());
  if (k == "stringlist") {
    std::vector<std::string> out;
    for (const auto& x : items()) out.push_back(x.AsString());
    return Value::OfStringList(std::move(out));
  }
  if (k == "intlist") {
    std::vector<int64_t> out;
    for (const auto& x : items()) out.push_back(x.AsInt());
    return Value::OfIntList(std::move(out));
  }
  if (k == "map") {
    Map out;
    List vals = items();
    const auto& keys = m.Find("keys")->AsList();
    for (size_t i = 0; i < keys.size(); i++) out.Set(keys[i].AsString(), vals[i]);
    return Value::OfMap(std::move(out));
  }
  ADD_FAILURE() << "unknown kind " << k;
  return Value();
}

TEST(PrintfReference, EveryCaseGivesTheReferenceText) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/fmt/printf_cases.jsonl");
  ASSERT_TRUE(in) << "printf_cases.jsonl missing";
  std::string line;
  size_t cases = 0, failures = 0;
  while (std::getline(in, line)) {
    auto doc = json::Decode(line);
    ASSERT_TRUE(doc) << line;
    const Map& m = doc->AsMap();
    std::vector<Value> args;
    for (const auto& a : m.Find("a")->AsList()) args.push_back(argOf(a));
    const Bytes want = unhex(field(m, "w"));
    const std::string got = fmt::Sprintf(field(m, "f"), args);
    cases++;
    if (got != std::string(want.begin(), want.end())) {
      if (++failures <= 60) {
        ADD_FAILURE() << "format " << field(m, "f") << " args " << line.substr(line.find("\"a\""), 120) << "\n  want ["
                      << std::string(want.begin(), want.end()) << "]\n  got  [" << got << "]";
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << cases << " cases";
}

}  // namespace
}  // namespace velmora
