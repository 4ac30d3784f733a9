/*
 * Runs small JSON documents through the schema functions to check which defaults are filled in,
 * which configurations are refused and where the report points. A module type registered during
 * static initialization supplies a parameter schema for the module entries. Its factory only
 * returns an error, as these tests validate documents and build no modules. The last test compares
 * the assembled schema with the module registry, which includes that type.
 */
#include <gtest/gtest.h>

#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/schema/schema.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

// A module type with a parameter schema, known only to this test.
const bool registered = [] {
  // The default of 9000 is there to be left alone: the defaults test expects "params":{} to stay
  // empty.
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.schema.module",
      .ParamsSchema = config::ParamsSchema({config::Param("port").Integer().Default(9000)}),
      .New = [](const config::ModuleConfig&) -> Result<std::shared_ptr<Module>> { return Error::New("unused"); }});
  return true;
}();

Value Doc(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return *v;
}

// ApplyDefaults changes the document in place and returns an error that is false on success.
// Encoded keys come out sorted, so "params" precedes "type" in the expected text whatever the
// input order.
TEST(Schema, DefaultsFillOnlyTheApiSection) {
  Value empty = Doc("{}");
  ASSERT_FALSE(schema::ApplyDefaults(empty));
  EXPECT_EQ(*json::Encode(empty), R"({"api":{"enabled":false,"port":8080}})");
  EXPECT_FALSE(schema::ValidateConfig(empty));

  Value partial = Doc(R"({"api":{"port":9000},"modules":[{"id":"m","type":"test.schema.module","params":{}}]})");
  ASSERT_FALSE(schema::ApplyDefaults(partial));
  EXPECT_EQ(*json::Encode(partial),
            R"({"api":{"enabled":false,"port":9000},"modules":[{"id":"m","params":{},"type":"test.schema.module"}]})");

  // An enabled API without a port does not get 8080 filled in, and Validation below expects this
  // same document to be refused over the port.
  Value noPort = Doc(R"({"api":{"enabled":true}})");
  ASSERT_FALSE(schema::ApplyDefaults(noPort));
  EXPECT_EQ(*json::Encode(noPort), R"({"api":{"enabled":true}})");
}

struct Case {
  const char* config;
  bool valid;
  const char* mentions;  // a fragment of the report for invalid ones
};

TEST(Schema, Validation) {
  // The documents are validated as written, without defaults. 8080.0 passes as an integer, while
  // 80 and 65536 fall outside the range for the API port. The module's own port has no range, so 1
  // is accepted there. A module must have "params" even if empty, whereas debug.log is valid
  // without it and refused with it.
  const Case cases[] = {
      {R"({"api":{"enabled":true,"port":8080.0}})", true, ""},
      {R"({"api":{"enabled":true}})", false, "port"},
      {R"({"api":{"enabled":true,"port":80}})", false, "/api/port"},
      {R"({"api":{"enabled":true,"port":65536}})", false, "/api/port"},
      {R"({"api":{"port":8080},"modul":[]})", false, "modul"},
      {R"({"api":{"port":8080},"modules":[{"id":"m","type":"test.schema.module","params":{},"extra":1}]})", false,
       "/modules/0"},
      {R"({"api":{"port":8080},"modules":[{"id":"m","type":"no.such.type"}]})", false, "/modules/0"},
      {R"({"api":{"port":8080},"modules":[{"id":"m","type":"test.schema.module"}]})", false, "/modules/0"},
      {R"({"api":{"port":8080},"modules":[{"id":"","type":"test.schema.module","params":{}}]})", false, "/modules/0"},
      {R"({"api":{"port":8080},"modules":[{"id":"m","type":"test.schema.module","params":{"port":"x"}}]})", false,
       "/modules/0"},
      {R"({"api":{"port":8080},"modules":[{"id":"m","type":"test.schema.module","params":{"port":1}}]})", true, ""},
      {R"({"api":{"port":8080},"routes":[{"input":"m","processors":[{"type":"debug.log","params":{}}]}]})", false,
       "/routes/0/processors/0"},
      {R"({"api":{"port":8080},"routes":[{"input":"m","processors":[{"type":"debug.log"}]}]})", true, ""},
      {R"({"api":{"port":8080},"routes":[{"input":"m","processors":[{"type":"router.output"}]}]})", false,
       "/routes/0/processors/0"},
      {R"({"api":{"port":8080},"routes":[{"input":"m","processors":[{"type":"router.output","params":{"module":"x"}}]}]})",
       true, ""},
      {R"({"api":{"port":8080},"routes":[{"input":""}]})", false, "/routes/0/input"},
      {R"({"api":{"port":8080},"routes":[{"input":"a"}]})", true, ""},
      {R"({"api":{"port":8080},"routes":{}})", false, "/routes"},
  };
  for (const auto& c : cases) {
    Error err = schema::ValidateConfig(Doc(c.config));
    // An error converts to true, so !err means the document was accepted.
    EXPECT_EQ(!err, c.valid) << c.config << "\n" << err.Message();
    if (err) {
      // Only a fragment is compared, usually the path of the offending element, so the rest of the
      // wording may change.
      EXPECT_NE(err.Message().find(c.mentions), std::string::npos) << c.config << "\n" << err.Message();
    }
  }
}

TEST(Schema, AssembledDocumentsListEveryType) {
  Value modules = schema::GetModulesSchema();
  size_t registeredModules = module::ListModules().size();
  // One alternative per registered module type. The count comes from the registry, so linking in
  // another module type does not break the test.
  EXPECT_EQ(modules.AsMap().Find("items")->AsMap().Find("oneOf")->AsList().size(), registeredModules);
  const Value& entry = modules.AsMap().Find("items")->AsMap().Find("oneOf")->AsList()[0];
  EXPECT_EQ(*json::Encode(*entry.AsMap().Find("required")), R"(["id","type","params"])");
  auto resolved = schema::GetResolvedConfigSchema();
  EXPECT_TRUE(resolved.ok()) << resolved.error().Message();
}

}  // namespace
}  // namespace velmora
