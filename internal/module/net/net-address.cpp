/*
 * Turns "host:port" texts into socket addresses and back. Resolve splits and checks the text,
 * tries the host as a numeric address and asks the system resolver only if that fails; the results
 * pass through the two builders into Endpoint::FromSockaddr, which copies the bytes. Endpoint
 * keeps the raw socket address in network byte order, and its methods convert on reading and
 * choose their case by address family. There is no shared mutable state.
 */
#include "internal/module/net/net-address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velmora::module::net {

namespace {

// The address is taken in network byte order as it is, while the port comes in host order and is
// swapped here.
Endpoint fromIPv4(in_addr ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = ip;
  sin.sin_port = htons(port);
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

Endpoint fromIPv6(const in6_addr& ip, uint16_t port, uint32_t scope) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = ip;
  sin6.sin6_port = htons(port);
  sin6.sin6_scope_id = scope;
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
}

}  // namespace

std::string Reason(int err) {
  char buf[256];
  // This is the GNU form of strerror_r, which returns the text and may leave buf unused, so the
  // return value is what must be read.
  std::string s = strerror_r(err, buf, sizeof buf);
  // Lowers the first letter only if a lower-case one follows: "Connection refused" becomes
  // "connection refused", while a text opening with an acronym keeps its capitals.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<Endpoint> LocalEndpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error::New(Reason(errno));
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // Bounds the copy to the storage. Bytes beyond len stay zero, so an endpoint made from an empty
  // address has family 0 and falls into the "other" branches below.
  if (len > sizeof e.addr_) len = sizeof e.addr_;
  std::memcpy(&e.addr_, sa, len);
  e.len_ = len;
  return e;
}

uint16_t Endpoint::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_port);
  return 0;
}

bool Endpoint::IsMulticast() const {
  if (Family() == AF_INET) {
    // IN_MULTICAST tests a host-order number, hence the ntohl; the IPv6 macro works on the address
    // bytes directly.
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_addr.s_addr));
  }
  if (Family() == AF_INET6) return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_addr);
  return false;
}

std::string Endpoint::String() const {
  // INET6_ADDRSTRLEN is large enough for either family's text.
  char ip[INET6_ADDRSTRLEN] = {0};
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr_)->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(Port());
  }
  if (Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(Port());
  }
  return "<nil>";
}

// Compares address and port field by field, because the raw structures also hold padding and other
// fields that can differ for the same peer. The IPv6 scope and flow label do not count.
bool Endpoint::operator==(const Endpoint& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.addr_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.addr_);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  // For other families only the lengths are compared, which makes two empty endpoints equal.
  return len_ == other.len_;
}

std::string HostPort(std::string_view host, int64_t port) {
  std::string s(host);
  s += ':';
  // The cast wraps rather than fails: 70000 becomes 4464. The host is inserted as it stands, so an
  // IPv6 address needs its brackets already for Resolve to accept the result.
  s += std::to_string(static_cast<uint16_t>(port));
  return s;
}

Result<Endpoint> Resolve(std::string_view hostPort, int socketType) {
  const std::string text(hostPort);
  std::string host;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6, "80".
    size_t close = text.find(']');
    if (close == std::string::npos) return Error::New("address " + text + ": missing ']' in address");
    if (close + 1 >= text.size() || text[close + 1] != ':') return Error::New("address " + text + ": missing port in address");
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return Error::New("address " + text + ": missing port in address");
    host = text.substr(0, colon);
    // An IPv6 address without brackets ends here, as its last colon could not be told from the
    // port separator.
    if (host.find(':') != std::string::npos) return Error::New("address " + text + ": too many colons in address");
    portText = text.substr(colon + 1);
  }
  // The order matters: the empty, length and digit checks come first so that std::stoul can
  // neither throw nor overflow. "99999" passes them and is stopped by the range check.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(portText) > 65535) {
    return Error::New("address " + text + ": invalid port");
  }
  const auto port = static_cast<uint16_t>(std::stoul(portText));

  if (host.empty()) return fromIPv4(in_addr{htonl(INADDR_ANY)}, port);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return fromIPv4(v4, port);
  in6_addr v6{};
  // A literal with a zone, such as "fe80::1%eth0", is not accepted by inet_pton and goes on to
  // getaddrinfo, which can supply the scope.
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return fromIPv6(v6, port, 0);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return Error::New("lookup " + host + ": no such host");
    // errno is meaningful only for EAI_SYSTEM; the other codes have their own texts.
    std::string why = rc == EAI_SYSTEM ? Reason(errno) : gai_strerror(rc);
    return Error::New("lookup " + host + ": " + why);
  }
  // Taken over only after success, when res is a valid list, and freed on every return below. pick
  // points into this list, so the builders copy the address out before it goes.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  const addrinfo* pick = nullptr;
  // The first IPv4 entry wins at once; the first IPv6 entry is only remembered in case no IPv4 one
  // follows.
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  if (!pick) return Error::New("lookup " + host + ": no such host");
  if (pick->ai_family == AF_INET) return fromIPv4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, port);
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
  return fromIPv6(sin6->sin6_addr, port, sin6->sin6_scope_id);
}

}  // namespace velmora::module::net
