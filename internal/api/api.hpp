// The control API: configuration, health and schemas over HTTP, and the
// WebSocket event stream. Off unless the configuration enables it; it has
// no authentication and its answers allow any web origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/common/common.hpp"
#include "internal/config/config.hpp"
#include "velmora/router.hpp"

namespace velmora::api {

// A request's header must arrive within this, counted from the accept (from
// its first byte on a kept-alive connection).
inline constexpr std::chrono::milliseconds kHeaderReadTimeout{5000};
// A body must arrive within this of its header.
inline constexpr std::chrono::milliseconds kBodyReadTimeout{10000};
// A kept-alive connection without a request for this long is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout{60000};
// Stop waits at most this long for the serving thread to end.
inline constexpr std::chrono::milliseconds kStopTimeout{5000};
// Larger request headers get 431, larger bodies "Bad request".
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
inline constexpr size_t kMaxBodyBytes = 32 << 20;
// With this many open, a new connection closes the oldest idle one.
inline constexpr size_t kMaxConnections = 512;
// Publishing never waits for a client: events that find its queue full are
// dropped and counted for it. A frame that takes longer than this to write
// gives the client up.
inline constexpr std::chrono::milliseconds kEventSendTimeout{1000};
inline constexpr size_t kMaxQueuedEvents = 256;
// A WebSocket peer silent this long is pinged; silent twice as long, dropped.
inline constexpr std::chrono::milliseconds kWebsocketIdleTimeout{20000};
// Clients only send small control events.
inline constexpr size_t kMaxWebsocketMessageBytes = 1 << 20;

// The router as the API reads and replaces its configuration.
class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual config::Config GetRunningConfig() = 0;
  virtual Router::UpdateResult UpdateConfig(config::Config cfg, bool writeBack) = 0;
};

// Knobs for tests; the defaults are the named limits above.
struct Options {
  std::chrono::milliseconds headerReadTimeout = kHeaderReadTimeout;
  std::chrono::milliseconds bodyReadTimeout = kBodyReadTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  size_t maxConnections = kMaxConnections;
  std::chrono::milliseconds eventSendTimeout = kEventSendTimeout;
  std::chrono::milliseconds websocketIdleTimeout = kWebsocketIdleTimeout;
  size_t maxQueuedEvents = kMaxQueuedEvents;
  // Empty: all local addresses.
  std::string listenAddress = "";
};

class ApiServer : public ApiServerControl {
 public:
  ApiServer(std::shared_ptr<Configurable> configurable, EventRouter& events, Options options = {});
  // Ends every connection, WebSocket ones included.
  ~ApiServer() override;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Listens when enabled and returns at once; port 0 lets the system choose.
  void Start(const config::ApiConfig& api) override;
  // Closes the listener and idle connections; requests in progress finish
  // on their own connections, WebSocket connections stay.
  void Stop() override;
  // The port listened on, 0 when not serving.
  uint16_t Port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::api
