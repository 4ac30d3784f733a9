/*
 * Turns a client's WebSocket message into an Event and hands it to the bus. HandleClientMessage
 * filters by opcode, DecodeEvent parses the JSON and TextField checks the kind of the string
 * members; a failure at any step ends in a log line, and nothing reaches the bus.
 */
#include "internal/api/client_events.hpp"

#include "lib/json/json.hpp"

namespace velmora::api {

namespace {

Error TextField(const Map& m, std::string_view key, std::string& out) {
  const Value* v = m.Find(key);
  // Absent and null are no error: out keeps what it had, which for a fresh Event is the empty
  // string.
  if (!v || v->IsNil()) return Error();
  if (!v->Is(Kind::String)) return Error::New("event field \"" + std::string(key) + "\" is not a string");
  out = v->AsString();
  return Error();
}

}  // namespace

Result<Event> DecodeEvent(std::string_view text) {
  auto decoded = json::Decode(text);
  if (!decoded) return decoded.error();
  Event event;
  if (decoded->IsNil()) return event;
  if (!decoded->Is(Kind::Map)) return Error::New("event is not a JSON object");
  const Map& m = decoded->AsMap();
  if (Error err = TextField(m, "type", event.Type)) return err;
  if (Error err = TextField(m, "error", event.Error)) return err;
  if (const Value* data = m.Find("data")) event.Data = *data;
  return event;
}

void HandleClientMessage(int opcode, std::string_view payload, EventRouter& events, EventDestination* sender,
                         const log::Logger& logger) {
  if (opcode != kTextOpcode && opcode != kBinaryOpcode) {
    logger.Warn("unsupported websocket message type", {{"type", opcode}});
    return;
  }
  auto event = DecodeEvent(payload);
  if (!event) {
    logger.Error("websocket message unmarshal error", {{"error", event.error()}});
    return;
  }
  events.HandleEvent(*event, sender);
}

}  // namespace velmora::api
