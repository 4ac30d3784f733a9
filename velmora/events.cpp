// The event bus.
#include <chrono>

#include "velmora/router.hpp"

namespace velmora {

void Router::AddEventDestination(std::shared_ptr<EventDestination> destination) {
  std::lock_guard lock(eventDestinationsMu_);
  eventDestinations_.push_back(std::move(destination));
  eventDestinationCount_.store(eventDestinations_.size(), std::memory_order_release);
}

void Router::RemoveEventDestination(const EventDestination* destination) {
  std::lock_guard lock(eventDestinationsMu_);
  for (auto it = eventDestinations_.begin(); it != eventDestinations_.end(); ++it) {
    if ((*it)->Is(destination)) {
      eventDestinations_.erase(it);
      break;
    }
  }
  eventDestinationCount_.store(eventDestinations_.size(), std::memory_order_release);
}

void Router::broadcastEvent(const Event& event) {
  std::lock_guard lock(eventDestinationsMu_);
  for (const auto& d : eventDestinations_) {
    if (Error err = d->Send(event)) logger_.Error("failed to send event", {{"error", err}});
  }
}

void Router::unicastEvent(const Event& event, EventDestination* destination) {
  if (Error err = destination->Send(event)) logger_.Error("failed to send event", {{"error", err}});
}

void Router::HandleEvent(const Event& event, EventDestination* sender) {
  if (event.Type == "ping") {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    unicastEvent(Event{"pong", Value::OfMap(Map{{"timestamp", Value::OfInt(ms)}}), ""}, sender);
    return;
  }
  logger_.Warn("unknown event type", {{"eventType", event.Type}});
}

}  // namespace velmora
