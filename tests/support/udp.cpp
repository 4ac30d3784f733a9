/*
 * Wraps a loopback UDP socket whose constructor opens and binds it and whose destructor closes it.
 * Sends of text and bytes share one path, as do the two receives, which wait in poll before they
 * read. SendUdp uses a temporary socket on a port the system picks.
 */
#include "tests/support/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace velmora::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

UdpSocket::UdpSocket(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  // Asks for 4 MiB; the kernel may grant less, and the socket works either way.
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // Set only after a successful bind, so port_ stays 0 and Bound() is false otherwise.
    port_ = ntohs(a.sin_port);
  }
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::SendTo(uint16_t port, std::string_view data) const {
  sockaddr_in a = loopback(port);
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

bool UdpSocket::SendTo(uint16_t port, std::span<const uint8_t> data) const {
  return SendTo(port, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<std::string> UdpSocket::Receive(std::chrono::milliseconds limit) const {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  // A negative timeout would make poll wait forever, so it is raised to 0.
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0))) != 1) return std::nullopt;
  // Larger than any UDP payload, so no datagram is cut off.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  // Zero is not an error: an empty datagram gives an empty string.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::vector<uint8_t>> UdpSocket::ReceiveBytes(std::chrono::milliseconds limit) const {
  auto got = Receive(limit);
  if (!got) return std::nullopt;
  return std::vector<uint8_t>(got->begin(), got->end());
}

bool SendUdp(uint16_t port, std::string_view data) {
  UdpSocket s;
  return s.SendTo(port, data);
}

}  // namespace velmora::testing
