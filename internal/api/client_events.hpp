// What a WebSocket client sends in: events for the bus.
#pragma once

#include <string_view>

#include "internal/common/common.hpp"
#include "lib/log/log.hpp"

namespace velmora::api {

// RFC 6455 opcodes of data messages.
inline constexpr int kTextOpcode = 1;
inline constexpr int kBinaryOpcode = 2;

// A JSON object with "type", "data" and "error" (other keys ignored); null
// gives an empty event.
Result<Event> DecodeEvent(std::string_view text);

// One message from a client: a data message goes to the bus as an event
// from sender; undecodable and other messages are logged and dropped.
void HandleClientMessage(int opcode, std::string_view payload, EventRouter& events, EventDestination* sender,
                         const log::Logger& logger);

}  // namespace velmora::api
