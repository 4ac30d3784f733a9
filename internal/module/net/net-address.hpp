// Socket addresses shared by the network modules: the endpoint record,
// "host:port" texts and their resolution, and the system's reason texts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/config/param-table.hpp"

namespace velmora::module::net {

// The system's reason text as the rest of our messages write it: lower case.
std::string Reason(int err);

// An IPv4 or IPv6 socket address.
class Endpoint {
 public:
  Endpoint() = default;
  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);

  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Length() const { return len_; }
  int Family() const { return addr_.ss_family; }
  uint16_t Port() const;
  bool IsMulticast() const;
  bool Empty() const { return len_ == 0; }
  // "192.0.2.1:9000", "[2001:db8::1]:9000".
  std::string String() const;
  bool operator==(const Endpoint& other) const;

 private:
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
};

// The local address of a socket.
Result<Endpoint> LocalEndpoint(int fd);

// "%s:%d" with the port as an unsigned 16-bit number (only its low bits
// count).
std::string HostPort(std::string_view host, int64_t port);

// Resolves "host:port" for sockets of socketType (SOCK_DGRAM, SOCK_STREAM);
// an IPv4 address is preferred when a name has both. An empty host is the
// unspecified address.
Result<Endpoint> Resolve(std::string_view hostPort, int socketType);

// The table step after a type's host and port rows: resolves them into addr
// once, when the type is made (a changed mapping is seen after the next
// reconfiguration). Resolution errors come back as they are.
template <typename S>
config::Rule<S> ResolveRule(std::string S::*host, int64_t S::*port, Endpoint S::*addr, int socketType) {
  return config::Rule<S>([=](S& s) -> Error {
    auto resolved = Resolve(HostPort(s.*host, s.*port), socketType);
    if (!resolved) return resolved.error();
    s.*addr = *resolved;
    return Error();
  });
}

}  // namespace velmora::module::net
