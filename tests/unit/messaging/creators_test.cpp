// mqtt.message.create and nats.message.create, and what their records show
// to templates, struct.method.get, JSON and the text form.
#include <gtest/gtest.h>

#include "internal/processor/messaging/messaging-records.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using testing::Build;
using testing::RunType;

const char* kMQTT = R"({"topic":"show/cue","qos":1,"retained":true,"payload":"go"})";

TEST(MQTTMessageCreate, MakesTheConfiguredMessageWhateverCameIn) {
  for (Value in : {Value::OfString("x"), Value(), Value::OfInt(3)}) {
    auto out = RunType("mqtt.message.create", kMQTT, in);
    ASSERT_FALSE(out.error) << out.error.Message();
    const auto* m = processor::AsMQTTMessage(out.payload);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Topic(), "show/cue");
    EXPECT_EQ(m->Qos(), 1);
    EXPECT_TRUE(m->Retained());
    EXPECT_EQ(m->Payload(), Bytes({'g', 'o'}));
    EXPECT_FALSE(m->Duplicate());
    EXPECT_EQ(m->MessageID(), 0);
  }
}

TEST(MQTTMessageCreate, QosKeepsItsLowEightBits) {
  struct Case {
    const char* qos;
    int want;
  } cases[] = {{"257", 1}, {"1.0", 1}, {"2", 2}, {"256", 0}};
  for (const auto& c : cases) {
    auto out = RunType("mqtt.message.create",
                       std::string(R"({"topic":"t","retained":false,"payload":"","qos":)") + c.qos + "}", Value());
    const auto* m = processor::AsMQTTMessage(out.payload);
    ASSERT_NE(m, nullptr) << c.qos;
    EXPECT_EQ(m->Qos(), c.want) << c.qos;
  }
}

TEST(MQTTMessageCreate, ParameterErrorsNameTheKey) {
  struct Case {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({"qos":1,"retained":true,"payload":"p"})", "mqtt.message.create topic error: not found"},
      {R"({"topic":5,"qos":1,"retained":true,"payload":"p"})", "mqtt.message.create topic error: not a string"},
      {R"({"topic":"t","retained":true,"payload":"p"})", "mqtt.message.create qos error: not found"},
      {R"({"topic":"t","qos":1.5,"retained":true,"payload":"p"})", "mqtt.message.create qos error: not a number"},
      {R"({"topic":"t","qos":1,"payload":"p"})", "mqtt.message.create retained error: not found"},
      {R"({"topic":"t","qos":1,"retained":"yes","payload":"p"})", "mqtt.message.create retained error: not a boolean"},
      {R"({"topic":"t","qos":1,"retained":true})", "mqtt.message.create payload error: not found"},
  };
  for (const auto& c : cases) {
    auto p = Build("mqtt.message.create", c.params);
    ASSERT_FALSE(p.ok()) << c.params;
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_TRUE(p.error().Cause()) << "the getter's error stays reachable";
  }
}

TEST(MQTTMessage, ShowsNoFieldsButItsOperations) {
  auto out = RunType("mqtt.message.create", kMQTT, Value());
  auto text = json::Encode(out.payload);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{}");
  const RecordType& t = out.payload.AsRecord().Type();
  for (const char* name : {"Duplicate", "Qos", "Retained", "Topic", "MessageID", "Payload", "Ack"}) {
    EXPECT_NE(t.Method(name), nullptr) << name;
  }
  EXPECT_EQ(fmt::Format("%v", out.payload), "{show/cue 1 [103 111] true}");

  auto tmpl = Build("string.create", R"({"template":"{{.Payload.Topic}} {{.Payload.Qos}} {{printf \"%s\" .Payload.Payload}}"})");
  ASSERT_TRUE(tmpl.ok()) << tmpl.error().Message();
  auto rendered = velmora::testing::Run(**tmpl, out.payload);
  ASSERT_FALSE(rendered.error) << rendered.error.Message();
  EXPECT_EQ(rendered.payload.AsString(), "show/cue 1 go");

  auto method = Build("struct.method.get", R"({"name":"Retained"})");
  ASSERT_TRUE(method.ok()) << method.error().Message();
  auto retained = velmora::testing::Run(**method, out.payload);
  ASSERT_TRUE(retained.payload.Is(Kind::Bool));
  EXPECT_TRUE(retained.payload.AsBool());
}

TEST(NATSMessageCreate, RendersSubjectAndPayloadFromTheEnvelope) {
  auto out = RunType("nats.message.create", R"({"subject":"show.{{.Source}}","payload":"cue {{.Payload}}"})",
                     Value::OfString("7"));
  ASSERT_FALSE(out.error) << out.error.Message();
  const auto* m = out.payload.As<processor::NATSMessage>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Subject, "show.src");
  EXPECT_EQ(m->Payload, Bytes({'c', 'u', 'e', ' ', '7'}));
  auto text = json::Encode(out.payload);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"Subject":"show.src","Payload":"Y3VlIDc="})");
}

TEST(NATSMessageCreate, ErrorsInTheirOrder) {
  struct Case {
    const char* params;
    const char* want;  // prefix of the error
  } cases[] = {
      {R"({"payload":"p"})", "nats.message.create subject error: not found"},
      {R"({"subject":1,"payload":"p"})", "nats.message.create subject error: not a string"},
      {R"({"subject":"{{","payload":"p"})", "template: subject:"},
      {R"({"subject":"s"})", "nats.message.create payload error: not found"},
      {R"({"subject":"s","payload":"{{end}}"})", "template: payload:"},
  };
  for (const auto& c : cases) {
    auto p = Build("nats.message.create", c.params);
    ASSERT_FALSE(p.ok()) << c.params;
    EXPECT_EQ(p.error().Message().rfind(c.want, 0), 0u) << p.error().Message();
  }
}

TEST(NATSMessageCreate, PayloadTemplateFailsFirst) {
  auto p = Build("nats.message.create", R"({"subject":"{{.Payload.Nope}}","payload":"{{index .Payload 5}}"})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto out = velmora::testing::Run(**p, Value::OfString("x"));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.end);
  EXPECT_NE(out.error.Message().find("payload"), std::string::npos) << out.error.Message();
}

}  // namespace
}  // namespace velmora
