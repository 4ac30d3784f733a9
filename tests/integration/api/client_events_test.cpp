// Client messages on the event stream: decoding and what reaches the bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/client_events.hpp"

namespace velmora::api {
namespace {

using ::testing::HasSubstr;

// One row of the table. When ok is false the loop moves on before type, error and hasData are
// compared, so those rows leave them blank.
struct DecodeCase {
  std::string text;
  bool ok;
  std::string type;
  std::string error;
  bool hasData;
};

TEST(ClientEventsTest, Decode) {
  const std::vector<DecodeCase> cases = {
      {R"({"type":"ping"})", true, "ping", "", false},
      {R"({"type":"ping","data":{"a":1},"error":"e","extra":[1]})", true, "ping", "e", true},
      {R"({"type":null,"data":null})", true, "", "", false},
      {"null", true, "", "", false},
      {"{}", true, "", "", false},
      {"hello", false, "", "", false},
      {"", false, "", "", false},
      {"[]", false, "", "", false},
      {"42", false, "", "", false},
      {R"("ping")", false, "", "", false},
      {R"({"type":5})", false, "", "", false},
      {R"({"type":"ping","error":{}})", false, "", "", false},
      {R"({"type":"ping"} trailing)", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = DecodeEvent(c.text);
    // This has to be an ASSERT because the lines below read the decoded event, which exists only
    // on success. The message asks for error() only when decoding failed.
    ASSERT_EQ(e.ok(), c.ok) << (e.ok() ? "" : e.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(e->Type, c.type);
    EXPECT_EQ(e->Error, c.error);
    // A null data member counts the same as an absent one: the row with "data":null expects
    // hasData to be false.
    EXPECT_EQ(!e->Data.IsNil(), c.hasData);
  }
}

// Records what HandleClientMessage passes on. Both vectors grow by one per event, so the same
// index in each belongs to the same message.
class Bus : public EventRouter {
 public:
  void AddEventDestination(std::shared_ptr<EventDestination>) override {}
  void RemoveEventDestination(const EventDestination*) override {}
  void HandleEvent(const Event& e, EventDestination* sender) override {
    types.push_back(e.Type);
    senders.push_back(sender);
  }
  std::vector<std::string> types;
  std::vector<EventDestination*> senders;
};

class Nowhere : public EventDestination {
 public:
  Error Send(const Event&) override { return Error(); }
};

TEST(ClientEventsTest, OnlyDataMessagesThatDecodeReachTheBus) {
  std::string logged;
  log::SetSink([&](std::string_view line) { logged += line; });
  Bus bus;
  Nowhere sender;
  const auto logger = log::Default().With({{"component", "api"}});
  HandleClientMessage(kTextOpcode, R"({"type":"ping"})", bus, &sender, logger);
  HandleClientMessage(kBinaryOpcode, R"({"type":"status"})", bus, &sender, logger);
  HandleClientMessage(kTextOpcode, "hello", bus, &sender, logger);
  // The payload is valid JSON and would decode, so the opcode 9 alone keeps this message from the
  // bus.
  HandleClientMessage(9, R"({"type":"ping"})", bus, &sender, logger);
  // The sink writes to logged through a reference, so it is removed before that string goes out of
  // scope.
  log::SetSink(nullptr);
  EXPECT_EQ(bus.types, (std::vector<std::string>{"ping", "status"}));
  EXPECT_EQ(bus.senders, (std::vector<EventDestination*>{&sender, &sender}));
  EXPECT_THAT(logged, HasSubstr("level=ERROR msg=\"websocket message unmarshal error\" component=api error="));
  EXPECT_THAT(logged, HasSubstr("level=WARN msg=\"unsupported websocket message type\" component=api type=9"));
}

}  // namespace
}  // namespace velmora::api
