/*
 * Checks the configuration in its three forms: the Config structs, the JSON text from ToJSON, and
 * the generic Value that ToValue builds and FromValue reads. An absent list and an empty list must
 * stay distinct when written, and empty params are left out. Reading checks the kind of what it
 * finds and names the place of a mismatch, so the expected messages double as a description of the
 * path format.
 */
#include <gtest/gtest.h>

#include "internal/config/config.hpp"
#include "lib/json/json.hpp"

namespace velmora::config {
namespace {

TEST(ConfigJson, AbsentListsAreNullEmptyListsAreEmptyParamsLeftOut) {
  Config c;
  c.Api = ApiConfig{true, 8080};
  EXPECT_EQ(ToJSON(c), R"({"api":{"enabled":true,"port":8080},"modules":null,"routes":null})");

  // The first module has empty Params and so gets no "params" key at all, unlike absent lists,
  // which are written as null.
  c.Modules = std::vector<ModuleConfig>{{"a", "net.udp.server", Params()},
                                        {"b", "net.udp.client", Params(Map{{"port", Value::OfFloat64(9000)}})}};
  // An optional holding an empty vector is written as [], and one holding nothing as null.
  c.Routes = std::vector<RouteConfig>{{"a", std::vector<ProcessorConfig>{}}, {"b", std::nullopt}};
  EXPECT_EQ(ToJSON(c),
            R"({"api":{"enabled":true,"port":8080},"modules":[{"id":"a","type":"net.udp.server"},)"
            R"({"id":"b","type":"net.udp.client","params":{"port":9000}}],)"
            R"("routes":[{"input":"a","processors":[]},{"input":"b","processors":null}]})");
}

TEST(ConfigJson, ErrorsRecords) {
  // The record carries the rejected module's own config beside its index, so the text shows what
  // was refused as well as where.
  std::vector<ModuleError> errs{{1, ModuleConfig{"x", "nope", Params()}, "module type not defined"}};
  EXPECT_EQ(ToJSON(errs), R"([{"index":1,"config":{"id":"x","type":"nope"},"error":"module type not defined"}])");
}

TEST(ConfigFromValue, RoundTripAndKindErrors) {
  auto v = json::Decode(R"({"api":{"enabled":false,"port":8080},"modules":[{"id":"m","type":"t","params":{"k":1}}],
                           "routes":[{"input":"m","processors":[{"type":"p"}]}]})");
  ASSERT_TRUE(v.ok());
  auto c = FromValue(*v);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Api.Port, 8080);
  ASSERT_TRUE(c->Modules);
  // Params keep the decoded value as it is, and decoded JSON numbers are float64 even when written
  // as 1. Port, a struct field, is converted to an integer.
  EXPECT_EQ((*c->Modules)[0].Params.Find("k")->AsFloat64(), 1);
  ASSERT_TRUE(c->Routes);
  EXPECT_EQ((*(*c->Routes)[0].Processors)[0].Type, "p");

  // An empty object is a valid config: a missing list leaves its optional empty and is not an
  // error.
  auto empty = FromValue(Value::OfMap({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Modules);

  auto bad = FromValue(*json::Decode(R"({"modules":[{"id":5}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("modules[0].id"), std::string::npos);
}

TEST(ConfigFromValue, KindErrorsNameThePlace) {
  // Paths start at "config", join fields with dots and count list elements from zero. Each message
  // gives the kind found and then the kind wanted. Note the null inside modules: as a list element
  // it is an error, although a null field counts as absent.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "json: cannot unmarshal array into field config of type object"},
      {R"({"api":true})", "json: cannot unmarshal bool into field config.api of type object"},
      {R"({"api":{"enabled":1}})", "json: cannot unmarshal number into field config.api.enabled of type bool"},
      {R"({"api":{"port":"80"}})", "json: cannot unmarshal string into field config.api.port of type int"},
      {R"({"modules":{}})", "json: cannot unmarshal object into field config.modules of type array"},
      {R"({"modules":[{"id":"a"},null]})", "json: cannot unmarshal null into field config.modules[1] of type object"},
      {R"({"modules":[{"id":"a","type":"t","params":[1]}]})",
       "json: cannot unmarshal array into field config.modules[0].params of type object"},
      {R"({"routes":[{"input":"a","processors":[{"type":2}]}]})",
       "json: cannot unmarshal number into field config.routes[0].processors[0].type of type string"},
      {R"({"routes":[{"processors":["x"]}]})",
       "json: cannot unmarshal string into field config.routes[0].processors[0] of type object"},
  };
  for (const auto& [text, want] : cases) {
    auto v = json::Decode(text);
    ASSERT_TRUE(v.ok()) << text;
    auto c = FromValue(*v);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().Message(), want) << text;
  }
  // Null stands for absent at every level.
  auto c = FromValue(*json::Decode(R"({"api":null,"modules":[{"id":null,"params":null}],"routes":null})"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(c->Modules);
  // Id is a plain string, so a null reads as empty text, while Routes is optional and ends up with
  // no value.
  EXPECT_EQ((*c->Modules)[0].Id, "");
  EXPECT_FALSE(c->Routes);
}

TEST(ConfigValue, GenericFormMatchesTheJSON) {
  Config c;
  c.Api = ApiConfig{false, 9};
  c.Modules = std::vector<ModuleConfig>{{"a", "t", Params(Map{{"k", Value::OfString("v")}})}, {"b", "u", Params()}};
  c.Routes = std::vector<RouteConfig>{{"a", std::nullopt}};
  // The two texts cannot be compared directly, since ToJSON writes struct order (id, type, params)
  // and generic maps are encoded with sorted keys (id, params, type). Decoding and encoding again
  // brings both to sorted order.
  auto fromJSON = json::Decode(ToJSON(c));
  ASSERT_TRUE(fromJSON.ok());
  auto generic = json::Encode(ToValue(c));
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(*generic, *json::Encode(*fromJSON));
  EXPECT_EQ(*generic, R"({"api":{"enabled":false,"port":9},"modules":[{"id":"a","params":{"k":"v"},"type":"t"},)"
                      R"({"id":"b","type":"u"}],"routes":[{"input":"a","processors":null}]})");
  RouteError e{2, RouteConfig{"a", std::vector<ProcessorConfig>{{"p", Params()}}}, "bad"};
  // The same record in both orders: sorted keys here, and index, config, error from ToJSON below.
  EXPECT_EQ(*json::Encode(ToValue(e)),
            R"({"config":{"input":"a","processors":[{"type":"p"}]},"error":"bad","index":2})");
  EXPECT_EQ(ToJSON(std::vector<RouteError>{e}),
            R"([{"index":2,"config":{"input":"a","processors":[{"type":"p"}]},"error":"bad"}])");
}

}  // namespace
}  // namespace velmora::config
