// The event bus.
#include <chrono>
#include <optional>

#include "velmora/router.hpp"

namespace velmora {

namespace {
// Events waiting for the publisher; more are dropped (and counted).
constexpr size_t kEventQueueLimit = 65536;
constexpr auto kEventDropLogInterval = std::chrono::seconds(1);
}  // namespace

// The publisher thread starts with the first destination. The check and the start share the queue
// mutex, so two concurrent calls cannot start two threads, and none starts once events are
// stopped.
void Router::AddEventDestination(std::shared_ptr<EventDestination> destination) {
  {
    std::lock_guard lock(eventQueueMu_);
    if (!eventsStopped_ && !eventPublisher_.joinable()) eventPublisher_ = std::thread([this] { publishEvents(); });
  }
  std::lock_guard lock(eventDestinationsMu_);
  // The list is copied, changed and swapped in, not edited in place, because the publisher walks
  // its own snapshot without holding this mutex.
  auto next = std::make_shared<std::vector<std::shared_ptr<EventDestination>>>(*eventDestinations_);
  next->push_back(std::move(destination));
  eventDestinationCount_.store(next->size(), std::memory_order_release);
  eventDestinations_ = std::move(next);
}

// A publisher still working through a batch keeps the older list, so the removed destination may
// get events, and stays alive, until that batch ends.
void Router::RemoveEventDestination(const EventDestination* destination) {
  std::lock_guard lock(eventDestinationsMu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<EventDestination>>>(*eventDestinations_);
  for (auto it = next->begin(); it != next->end(); ++it) {
    if ((*it)->Is(destination)) {
      next->erase(it);
      break;
    }
  }
  eventDestinationCount_.store(next->size(), std::memory_order_release);
  eventDestinations_ = std::move(next);
}

void Router::broadcastEvent(const Event& event) {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(eventQueueMu_);
    if (eventsStopped_) return;
    if (eventQueue_.size() < kEventQueueLimit) {
      eventQueue_.push_back(event);
      // Only the step from empty to one needs a wake-up: the publisher takes the whole queue at
      // once, so a longer queue already has one due.
      if (eventQueue_.size() == 1) eventQueueCv_.notify_one();
      return;
    }
    ++eventsDropped_;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastEventDropLog_ < kEventDropLogInterval) return;
    lastEventDropLog_ = now;
    dropped = eventsDropped_;
  }
  logger_.Warn("event clients are behind, dropping events", {{"total", dropped}});
}

void Router::publishEvents() {
  std::vector<Event> batch;
  std::unique_lock lock(eventQueueMu_);
  for (;;) {
    eventQueueCv_.wait(lock, [&] { return eventsStopped_ || !eventQueue_.empty(); });
    if (eventsStopped_) break;
    // The swap leaves the empty batch vector as the new queue, so producers are held up only
    // briefly. Setting publishing_ under the same lock keeps FlushEvents from mistaking events in
    // hand for delivered ones.
    batch.swap(eventQueue_);
    publishing_ = true;
    lock.unlock();
    std::shared_ptr<const std::vector<std::shared_ptr<EventDestination>>> destinations;
    {
      std::lock_guard dlock(eventDestinationsMu_);
      destinations = eventDestinations_;
    }
    for (const Event& event : batch) {
      if (destinations->empty()) break;
      // One text for all: a client costs a queue push, not a serialization.
      auto json = event.ToJSON();
      for (const auto& d : *destinations) {
        // Without a JSON text each destination gets the event itself through Send.
        Error err = json ? d->SendJSON(event, *json) : d->Send(event);
        if (!err) continue;
        // A client that stopped reading fails every event until it is gone:
        // the first line, then one per interval with the count left out.
        std::optional<uint64_t> left = limitedLog_.Admit("\x01events", err.Message());
        // Failures with the same text share one entry: of five in quick succession the first logs
        // with 0 and four return nothing; the next after the interval logs suppressed 4.
        if (left && *left == 0) {
          logger_.Error("failed to send event", {{"error", err}});
        } else if (left) {
          logger_.Error("failed to send event", {{"error", err}, {"suppressed", *left}});
        }
      }
    }
    batch.clear();
    lock.lock();
    publishing_ = false;
    eventFlushCv_.notify_all();
  }
  publishing_ = false;
  eventFlushCv_.notify_all();
}

// Must not be called from a destination's send: that runs on the publisher thread, which clears
// publishing_ only after the batch.
void Router::FlushEvents() {
  std::unique_lock lock(eventQueueMu_);
  eventFlushCv_.wait(lock, [&] { return eventsStopped_ || (eventQueue_.empty() && !publishing_); });
}

void Router::stopEventPublisher() {
  {
    std::lock_guard lock(eventQueueMu_);
    eventsStopped_ = true;
    eventQueue_.clear();
  }
  eventQueueCv_.notify_all();
  // Joined without the mutex, which the publisher needs to see the stop. A batch in hand is still
  // sent; queued events are discarded.
  if (eventPublisher_.joinable()) eventPublisher_.join();
}

// Sends on the caller's thread, past the queue, so a pong can overtake queued events.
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
