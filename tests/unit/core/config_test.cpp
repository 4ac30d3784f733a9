#include <gtest/gtest.h>

#include "internal/config/config.hpp"
#include "lib/json/json.hpp"

namespace velmora::config {
namespace {

TEST(ConfigJson, AbsentListsAreNullEmptyListsAreEmptyParamsLeftOut) {
  Config c;
  c.Api = ApiConfig{true, 8080};
  EXPECT_EQ(ToJSON(c), R"({"api":{"enabled":true,"port":8080},"modules":null,"routes":null})");

  c.Modules = std::vector<ModuleConfig>{{"a", "net.udp.server", Params()},
                                        {"b", "net.udp.client", Params(Map{{"port", Value::OfFloat64(9000)}})}};
  c.Routes = std::vector<RouteConfig>{{"a", std::vector<ProcessorConfig>{}}, {"b", std::nullopt}};
  EXPECT_EQ(ToJSON(c),
            R"({"api":{"enabled":true,"port":8080},"modules":[{"id":"a","type":"net.udp.server"},)"
            R"({"id":"b","type":"net.udp.client","params":{"port":9000}}],)"
            R"("routes":[{"input":"a","processors":[]},{"input":"b","processors":null}]})");
}

TEST(ConfigJson, ErrorsRecords) {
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
  EXPECT_EQ((*c->Modules)[0].Params.Find("k")->AsFloat64(), 1);
  ASSERT_TRUE(c->Routes);
  EXPECT_EQ((*(*c->Routes)[0].Processors)[0].Type, "p");

  auto empty = FromValue(Value::OfMap({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Modules);

  auto bad = FromValue(*json::Decode(R"({"modules":[{"id":5}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("modules[0].id"), std::string::npos);
}

}  // namespace
}  // namespace velmora::config
