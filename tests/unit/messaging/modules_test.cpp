// The broker and HTTP module types before any connection: the wording of
// their parameter errors and of the outputs they refuse.
#include <gtest/gtest.h>

#include "internal/module/module.hpp"
#include "internal/processor/http/http-records.hpp"
#include "internal/processor/messaging/messaging-records.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

Result<std::shared_ptr<Module>> newModule(const std::string& type, const std::string& paramsJson) {
  auto reg = module::FindModule(type);
  if (!reg) return Error::New("unregistered " + type);
  config::ModuleConfig cfg;
  cfg.Id = "m";
  cfg.Type = type;
  auto v = json::Decode(paramsJson);
  if (!v) return v.error();
  cfg.Params = config::Params(v->AsMap());
  return reg->New(cfg);
}

TEST(MessagingModules, ParameterErrors) {
  struct Case {
    const char* type;
    const char* params;
    const char* error;  // empty: built
    bool wrapped;       // the getter's error stays reachable
  };
  const Case cases[] = {
      {"mqtt.client", R"({"topic":"t","clientId":"c"})", "mqtt.client broker error: not found", true},
      {"mqtt.client", R"({"broker":"tcp://h:1883","topic":5,"clientId":"c"})", "mqtt.client topic error: not a string", true},
      {"mqtt.client", R"({"broker":"tcp://h:1883","topic":"t"})", "mqtt.client clientId error: not found", true},
      {"mqtt.client", R"({"broker":"tcp://h:1883","topic":"t","clientId":"c"})", "", false},
      // Joined texts, not wrapped errors.
      {"nats.client", R"({"subject":"s"})", "nats.client url error: not found", false},
      {"nats.client", R"({"url":"nats://h:4222","subject":[1]})", "nats.client subject error: not a string", false},
      {"nats.client", R"({"url":"nats://h:4222","subject":"s"})", "", false},
      {"nats.server", R"({})", "", false},
      {"nats.server", R"({"port":"4222"})", "nats.server port error: not a number", true},
      {"nats.server", R"({"ip":5})", "nats.server ip error: not a string", true},
      // A resolution error comes back unchanged.
      {"nats.server", R"({"ip":"a:b"})", "address a:b:4222: too many colons in address", false},
      {"http.server", R"({})", "http.server port error: not found", true},
      {"http.server", R"({"port":"80"})", "http.server port error: not a number", true},
      {"http.server", R"({"port":8080})", "", false},
  };
  for (const auto& c : cases) {
    auto m = newModule(c.type, c.params);
    EXPECT_EQ(m.ok() ? "" : m.error().Message(), c.error) << c.type << " " << c.params;
    if (!m.ok()) {
      EXPECT_EQ(static_cast<bool>(m.error().Cause()), c.wrapped) << c.type << " " << c.params;
    }
  }
}

TEST(MessagingModules, OutputBeforeStart) {
  const Value mqtt = processor::MakeMQTTMessage("t", 1, Bytes{'x'}, false);
  const Value nats = processor::MakeNATSMessage("s", Bytes{'x'});
  struct Case {
    const char* type;
    const char* params;
    Value payload;
    const char* error;
  };
  const Case cases[] = {
      {"mqtt.client", R"({"broker":"tcp://127.0.0.1:1","topic":"t","clientId":"c"})", Value::OfString("x"),
       "mqtt.client is only able to output a MQTTMessage"},
      {"mqtt.client", R"({"broker":"tcp://127.0.0.1:1","topic":"t","clientId":"c"})", nats,
       "mqtt.client is only able to output a MQTTMessage"},
      {"mqtt.client", R"({"broker":"tcp://127.0.0.1:1","topic":"t","clientId":"c"})", mqtt, "mqtt.client client is not setup"},
      {"nats.client", R"({"url":"nats://127.0.0.1:1","subject":"s"})", mqtt, "nats.client is only able to output NATSMessage"},
      {"nats.client", R"({"url":"nats://127.0.0.1:1","subject":"s"})", Value::OfBytes(Bytes{1}),
       "nats.client is only able to output NATSMessage"},
      {"nats.client", R"({"url":"nats://127.0.0.1:1","subject":"s"})", nats, "nats.client client is not setup"},
      // The context tells first: it holds no request to answer.
      {"http.server", R"({"port":8080})", processor::MakeHTTPResponse(200, {}),
       "http.server output must originate from an http.server input"},
      {"http.server", R"({"port":8080})", Value::OfString("x"), "http.server output must originate from an http.server input"},
  };
  for (const auto& c : cases) {
    auto m = newModule(c.type, c.params);
    ASSERT_TRUE(m.ok()) << c.type << ": " << m.error().Message();
    auto* out = dynamic_cast<OutputModule*>(m->get());
    ASSERT_NE(out, nullptr) << c.type;
    Error err = out->Output(Context::Background(), c.payload);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.type << " " << c.payload.TypeName();
  }
  auto server = newModule("nats.server", "{}");
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(dynamic_cast<OutputModule*>(server->get()), nullptr) << "nats.server takes no output";
}

}  // namespace
}  // namespace velmora
