// The parameter schemas of the types that existed when the snapshot was
// taken are served byte for byte as they were: moving a type to another
// way of declaring its parameters must not change what clients see.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/schema/schema.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

std::map<std::string, std::string> entriesById(const Value& doc) {
  std::map<std::string, std::string> out;
  const Value* items = doc.AsMap().Find("items");
  if (!items) return out;
  const Value* oneOf = items->AsMap().Find("oneOf");
  if (!oneOf) return out;
  for (const Value& entry : oneOf->AsList()) {
    const Value* id = entry.AsMap().Find("$id");
    auto text = json::Encode(entry);
    if (id && text) out[std::string(id->AsString())] = *text;
  }
  return out;
}

Value readFixture(const std::string& name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/schema/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::Decode(ss.str());
  EXPECT_TRUE(v) << name;
  return v ? *v : Value();
}

void expectUnchanged(const std::string& fixture, const Value& served) {
  auto want = entriesById(readFixture(fixture));
  auto got = entriesById(served);
  ASSERT_FALSE(want.empty());
  for (const auto& [id, text] : want) {
    auto it = got.find(id);
    ASSERT_NE(it, got.end()) << id << " is no longer registered";
    EXPECT_EQ(it->second, text) << id;
  }
}

TEST(SchemaSnapshot, ModuleParameterSchemasUnchanged) {
  expectUnchanged("modules.schema.json", schema::GetModulesSchema());
}

TEST(SchemaSnapshot, ProcessorParameterSchemasUnchanged) {
  expectUnchanged("processors.schema.json", schema::GetProcessorsSchema());
}

}  // namespace
}  // namespace velmora
