// UDP on the loopback for tests: a socket that sends and receives under
// deadlines, and one-shot sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.hpp"

namespace velmora::testing {

// A UDP socket bound to 127.0.0.1 (port 0: the system picks one). Its
// receive buffer is large, so that a burst a test sends is not dropped
// before the test reads it.
class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Bound() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

  // Whether the whole datagram went out.
  bool SendTo(uint16_t port, std::string_view data) const;
  bool SendTo(uint16_t port, std::span<const uint8_t> data) const;
  // One datagram, or nothing within the limit.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = kDeadline) const;
  std::optional<std::vector<uint8_t>> ReceiveBytes(std::chrono::milliseconds limit = kDeadline) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends one datagram to 127.0.0.1:port from a socket of its own.
bool SendUdp(uint16_t port, std::string_view data);

// A UDP port on 127.0.0.1 that nothing was bound to a moment ago.
inline uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

}  // namespace velmora::testing
