// An embedded NATS server: the core client protocol (INFO, CONNECT, PUB,
// HPUB, SUB with queue groups, UNSUB with a maximum, MSG, HMSG, PING/PONG,
// +OK/-ERR) on one event loop thread. Each client's outbound data is
// bounded: a client that stops reading is cut as a slow consumer, and
// nobody else waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace natsd {

struct Options {
  std::string host = "0.0.0.0";
  int port = 4222;  // 0: a free port chosen by the system
  int64_t maxPayload = 1024 * 1024;
  size_t maxPending = 64 * 1024 * 1024;  // unsent bytes per client before it is cut
  size_t maxSubscriptions = 4096;        // per client
  size_t maxControlLine = 4096;
  size_t maxConnections = 64 * 1024;
};

struct Stats {
  uint64_t connections = 0;  // accepted since start
  uint64_t clients = 0;      // connected now
  uint64_t slowConsumers = 0;
  uint64_t inMsgs = 0;
  uint64_t outMsgs = 0;
  uint64_t subscriptions = 0;
};

// The protocol version announced in INFO: clients decide what they may use
// (headers, no-responders) from it, and this is the level implemented.
inline constexpr const char* kProtocolVersion = "2.2.0";

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // shuts down
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the event loop, which binds and listens in its own thread.
  void Start();
  // Waits until the server listens (true) or failed to (false).
  bool ReadyForConnections(std::chrono::milliseconds limit);
  // Why the start failed, when it did.
  std::string StartError() const;
  // "nats://HOST:PORT" with the port actually bound.
  std::string ClientURL() const;
  uint16_t Port() const;
  // Closes every connection and the listener; safe from any thread, more
  // than once.
  void Shutdown();
  Stats GetStats() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace natsd
