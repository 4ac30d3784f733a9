/*
 * Opens, reads and writes UDP sockets through Linux system calls and turns their failures into
 * Error values. For receiving, Listen or ListenMulticast returns a bound socket with a read
 * deadline, PrepareReceive sizes its queue and turns on drop counting, and ReadDatagram or
 * BatchReader then reads from it. A batch slot goes through Read, Result, Take and Reclaim in that
 * order, and must be reclaimed before the next Read because Take shrinks the bytes that Read
 * fills. DropReport turns the socket's running drop counter into spaced log lines. For sending,
 * Dial or DialMulticast yields a Connection that Sender guards with a lock, while SendTo answers
 * from a listening socket.
 */
#include "internal/module/net/udp-socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/common/coerce.hpp"

namespace velmora::module::udp {

namespace {

Error opError(std::string_view op, const std::string& addr, std::string_view syscall, int err) {
  std::string m;
  m.append(op).append(" udp ").append(addr).append(": ");
  if (!syscall.empty()) m.append(syscall).append(": ");
  m += net::Reason(err);
  return Error::New(std::move(m));
}

Error setReadDeadline(int fd) {
  timeval tv{};
  // The option wants whole seconds and the rest in microseconds: 200 ms gives tv_sec 0 and tv_usec
  // 200000. Both being zero would mean no deadline at all, and a quiet socket would then keep its
  // loop from testing the context.
  tv.tv_sec = kReadDeadline.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((kReadDeadline.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::New(net::Reason(errno));
  return Error();
}

// Joins on one interface (0: the default one); 0 or the errno.
int joinGroup(int fd, const Endpoint& group, unsigned ifindex) {
  int rc;
  if (group.Family() == AF_INET) {
    ip_mreqn mreq{};
    mreq.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group.Sockaddr())->sin_addr;
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    // The index alone picks the interface, since the address above is left unspecified; with both
    // unset the system chooses.
    mreq.imr_ifindex = static_cast<int>(ifindex);
    rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  } else {
    ipv6_mreq mreq{};
    mreq.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group.Sockaddr())->sin6_addr;
    mreq.ipv6mr_interface = ifindex;
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
  }
  return rc == 0 ? 0 : errno;
}

struct Candidate {
  unsigned index;
  std::string name;
};

// Interfaces that are up and carry an address of the group's family:
// multicast-capable ones first, loopback last (it takes joins without
// announcing multicast).
std::vector<Candidate> fallbackInterfaces(int family) {
  std::vector<Candidate> first, last;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return first;
  // Frees the list on return, so names are copied into the candidates rather than pointed at.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  auto seen = [&](unsigned index) {
    for (const auto& c : first)
      if (c.index == index) return true;
    for (const auto& c : last)
      if (c.index == index) return true;
    return false;
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address, so the null test has to come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != family || !(i->ifa_flags & IFF_UP)) continue;
    unsigned index = if_nametoindex(i->ifa_name);
    // The list has one entry per address, so an interface with two addresses of the family turns
    // up twice; it is kept once. Index 0 means the name no longer resolves, and passing it on
    // would ask for the default interface again.
    if (index == 0 || seen(index)) continue;
    if (i->ifa_flags & IFF_LOOPBACK) {
      last.push_back({index, i->ifa_name});
    } else if (i->ifa_flags & IFF_MULTICAST) {
      // An interface that is neither loopback nor multicast-capable is left out altogether.
      first.push_back({index, i->ifa_name});
    }
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

}  // namespace

Result<Endpoint> Resolve(std::string_view hostPort) { return net::Resolve(hostPort, SOCK_DGRAM); }

void Sender::Open(Connection connection) {
  std::unique_lock lock(mu_);
  conn_ = std::move(connection);
  opened_ = true;
}

Error Sender::Send(const Value& payload) {
  auto bytes = GetAnyAsByteSlice(payload);
  if (!bytes) return notBytes_;
  const Bytes& data = bytes->AsBytes();
  // Shared, so that routes can send at the same time, and held across the system call, so that
  // Close cannot release the descriptor while a send is using it.
  std::shared_lock lock(mu_);
  // opened_ stays true after Close, which is what tells a sender that was never set up from one
  // that has been closed.
  if (!opened_) return notSetUp_;
  const std::string_view closed = ": use of closed network connection";
  if (!conn_.socket.Valid()) {
    return Error::New("write udp " + conn_.local.String() + "->" + conn_.remote.String() + std::string(closed));
  }
  while (true) {
    ssize_t n = ::send(conn_.socket.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    // A datagram goes out whole or not at all, so there is no remainder to send; 0 is the success
    // of an empty payload.
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    return opError("write", conn_.local.String() + "->" + conn_.remote.String(), "write", errno);
  }
}

void Sender::Close() {
  std::unique_lock lock(mu_);
  // Only the socket goes: the two addresses stay, so a later Send can still name both ends in its
  // error and Local still answers.
  conn_.socket.Close();
}

Endpoint Sender::Local() {
  std::shared_lock lock(mu_);
  return conn_.local;
}

Value PayloadBuffer::Take(size_t length) {
  // length must not exceed the size of Space(), which holds for ReadResult::length. The payload
  // then shares these bytes with the buffer, so Space() must not be written to again until Reclaim
  // has run.
  bytes_->resize(length);
  return Value::OfBytes(std::shared_ptr<const Bytes>(bytes_));
}

void PayloadBuffer::Reclaim() {
#if !defined(__SANITIZE_THREAD__)
  // A count of one means that only this buffer still holds the bytes. The payload must already be
  // destroyed here, which is why the receive loops keep it in an inner scope; otherwise the count
  // is at least two and every datagram costs an allocation.
  if (bytes_.use_count() == 1) {
    // Whoever held the payload last released it before this: see its reads.
    std::atomic_thread_fence(std::memory_order_acquire);
    // Take cut the bytes to the last datagram: after one of 100 bytes in a 2048 byte buffer, the
    // next read would otherwise have room for only 100.
    bytes_->resize(size_);
    return;
  }
#endif
  // Still held (a backlog, a store): the next datagram gets bytes of its own.
  // Sanitized for threads, always: the race detector does not see fences.
  bytes_ = std::make_shared<Bytes>(size_);
}

namespace {
// The socket's count of datagrams dropped for a full buffer, when the read
// reported it (SO_RXQ_OVFL).
std::optional<uint32_t> droppedCount(const msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    // The length test makes sure that four bytes are there to copy. They are copied out because
    // the data need not be aligned for a direct read.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t n = 0;
      std::memcpy(&n, CMSG_DATA(c), sizeof n);
      return n;
    }
  }
  return std::nullopt;
}
}  // namespace

BatchReader::BatchReader(size_t bufferSize)
    : msgs_(kBatch), iovs_(kBatch), froms_(kBatch), controls_(kBatch) {
  buffers_.reserve(kBatch);
  for (size_t i = 0; i < kBatch; i++) buffers_.emplace_back(bufferSize);
}

ReadOutcome BatchReader::Read(const Fd& socket, const Endpoint& local, bool wantSender, Error& error) {
  // Cleared first, so that a timeout or a failure does not leave the previous batch to be
  // delivered again.
  count_ = 0;
  wantSender_ = wantSender;
  for (size_t i = 0; i < kBatch; i++) {
    // A buffer still held by a route was replaced by Reclaim: point at the new one.
    std::span<uint8_t> space = buffers_[i].Space();
    iovs_[i] = iovec{space.data(), space.size()};
    msghdr& m = msgs_[i].msg_hdr;
    // The system writes the actual address and control lengths back into the header, so each one
    // is rebuilt before every read; a reused header would offer the shrunken sizes as its
    // capacity.
    m = msghdr{};
    if (wantSender) {
      m.msg_name = &froms_[i];
      m.msg_namelen = sizeof froms_[i];
    }
    m.msg_iov = &iovs_[i];
    m.msg_iovlen = 1;
    m.msg_control = controls_[i].data();
    m.msg_controllen = controls_[i].size();
    msgs_[i].msg_len = 0;
  }
  // MSG_WAITFORONE: the first waits (the socket's deadline), the rest not.
  // MSG_TRUNC makes each length the datagram's full length.
  const int n = ::recvmmsg(socket.Get(), msgs_.data(), static_cast<unsigned>(kBatch), MSG_WAITFORONE | MSG_TRUNC,
                           nullptr);
  if (n < 0) {
    const int err = errno;
    // A signal counts as a timeout too: the caller's loop tests its context and reads again. error
    // is set only for Failed.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return ReadOutcome::Timeout;
    error = opError("read", local.String(), "", err);
    return ReadOutcome::Failed;
  }
  if (n == 0) return ReadOutcome::Timeout;
  count_ = static_cast<size_t>(n);
  return ReadOutcome::Datagram;
}

ReadResult BatchReader::Result(size_t i) const {
  ReadResult r;
  const msghdr& m = msgs_[i].msg_hdr;
  r.outcome = ReadOutcome::Datagram;
  r.wireLength = msgs_[i].msg_len;
  // A datagram of 3000 bytes read into 2048 gives wireLength 3000 and length 2048, and the receive
  // loop logs the cut by comparing the two.
  r.length = std::min(r.wireLength, iovs_[i].iov_len);
  // Without wantSender the address slot was not filled by this read, so it is not looked at.
  if (wantSender_) r.from = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&froms_[i]), m.msg_namelen);
  r.dropped = droppedCount(m);
  return r;
}

ReadResult ReadDatagram(const Fd& socket, std::span<uint8_t> buffer, const Endpoint& local, bool wantSender) {
  ReadResult r;
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr msg{};
  if (wantSender) {
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC makes the call return the datagram's full length.
  ssize_t n = ::recvmsg(socket.Get(), &msg, MSG_TRUNC);
  if (n < 0) {
    int err = errno;
    // r still has its initial outcome, Timeout.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return r;
    r.outcome = ReadOutcome::Failed;
    r.error = opError("read", local.String(), "", err);
    return r;
  }
  r.outcome = ReadOutcome::Datagram;
  r.wireLength = static_cast<size_t>(n);
  r.length = std::min(r.wireLength, buffer.size());
  if (wantSender) r.from = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
  r.dropped = droppedCount(msg);
  return r;
}

size_t SetReceiveBuffer(const Fd& socket, size_t bytes) {
  if (bytes > 0) {
    // The system doubles what it is asked for (its own bookkeeping) and
    // caps the request at net.core.rmem_max.
    int asked = static_cast<int>(std::min<size_t>(bytes, static_cast<size_t>(INT32_MAX / 2)));
    // The clamp is 1073741823, which still fits an int once doubled. The result is not checked,
    // because the size read back below shows what took effect: a request for 4194304 under the cap
    // reads back as 8388608.
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
  return static_cast<size_t>(granted);
}

void CountDrops(const Fd& socket) {
  int on = 1;
  // Best effort: if the option is refused, reads carry no counter and droppedCount finds nothing
  // to report.
  setsockopt(socket.Get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

void PrepareReceive(const Fd& socket, size_t receiveBufferSize, const log::Logger& logger) {
  size_t granted = SetReceiveBuffer(socket, receiveBufferSize);
  logger.Debug("receive buffer size", {{"requested", static_cast<uint64_t>(receiveBufferSize)},
                                       {"granted", static_cast<uint64_t>(granted)}});
  CountDrops(socket);
}

void DropReport::Seen(uint32_t counter, const log::Logger& logger) {
  // Unsigned subtraction stays right across the wrap: from 4294967290 to 5 the delta is 11. It
  // also needs last_ to belong to the same socket, so a report has to travel with a socket that is
  // handed over.
  uint32_t delta = counter - last_;  // the counter wraps
  last_ = counter;
  total_ += delta;
  unlogged_ += delta;
  Idle(logger);
}

void DropReport::Idle(const log::Logger& logger) {
  if (unlogged_ == 0) return;
  auto now = std::chrono::steady_clock::now();
  // What is held back stays in unlogged_. If 5 drops are logged and 3 more follow 0.4 s later, the
  // first Seen or Idle after the full second logs dropped 3, total 8.
  if (now - lastLine_ < kInterval) return;
  logger.Warn("datagrams dropped by the system, receive buffer full",
              {{"dropped", unlogged_}, {"total", total_}});
  unlogged_ = 0;
  lastLine_ = now;
}

Result<Fd> Listen(const Endpoint& addr, bool share) {
  const std::string where = addr.String();
  Fd s(::socket(addr.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return opError("listen", where, "socket", errno);
  // Set before bind, which is where the system decides whether the port may be shared.
  if (share) {
    int on = 1;
    for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
      if (setsockopt(s.Get(), SOL_SOCKET, option, &on, sizeof on) != 0) {
        return opError("listen", where, "setsockopt", errno);
      }
    }
  }
  if (::bind(s.Get(), addr.Sockaddr(), addr.Length()) != 0) return opError("listen", where, "bind", errno);
  if (Error err = setReadDeadline(s.Get())) return Error::New("listen udp " + where + ": setsockopt: " + err.Message());
  return s;
}

Error SendTo(const Fd& socket, std::span<const uint8_t> data, const Endpoint& local, const Endpoint& to) {
  while (true) {
    ssize_t n = ::sendto(socket.Get(), data.data(), data.size(), MSG_NOSIGNAL, to.Sockaddr(), to.Length());
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    return opError("write", local.String() + "->" + to.String(), "sendto", errno);
  }
}

Result<Connection> Dial(const Endpoint& remote) {
  const std::string where = remote.String();
  Fd s(::socket(remote.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return opError("dial", where, "socket", errno);
  // Without it, connecting to a broadcast address fails with EACCES.
  if (remote.Family() == AF_INET) {
    int on = 1;
    if (setsockopt(s.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      return opError("dial", where, "setsockopt", errno);
    }
  }
  // Connecting a UDP socket sends nothing; it fixes the destination, so that Sender can use plain
  // send, and makes the system choose the local address read next.
  if (::connect(s.Get(), remote.Sockaddr(), remote.Length()) != 0) return opError("dial", where, "connect", errno);
  auto local = net::LocalEndpoint(s.Get());
  if (!local) return Error::New("dial udp " + where + ": getsockname: " + local.error().Message());
  return Connection{std::move(s), *local, remote};
}

Result<MulticastMembership> ListenMulticast(const Endpoint& group, const log::Logger& logger, bool reusePort) {
  const std::string where = group.String();
  MulticastMembership m;
  m.socket = Fd(::socket(group.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Borrowed: m.socket owns the descriptor and closes it on each early return.
  const int fd = m.socket.Get();
  if (fd < 0) return opError("listen", where, "socket", errno);
  // Other members on this machine (another instance, a monitor) share the port.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return opError("listen", where, "setsockopt", errno);
  if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return opError("listen", where, "setsockopt", errno);
  }
  // Binding to the group address rather than the unspecified one keeps out datagrams sent to other
  // addresses on the same port.
  if (::bind(fd, group.Sockaddr(), group.Length()) != 0) return opError("listen", where, "bind", errno);
  // err keeps the reason of this first attempt. It is the one reported if every fallback fails
  // too, and the one logged when a fallback succeeds.
  if (int err = joinGroup(fd, group, 0); err != 0) {
    bool joined = false;
    for (const auto& c : fallbackInterfaces(group.Family())) {
      if (joinGroup(fd, group, c.index) == 0) {
        // Kept for DialMulticast, so that sending can use the interface that accepted the join; it
        // stays 0 after a default join.
        m.interfaceIndex = c.index;
        m.interfaceName = c.name;
        joined = true;
        break;
      }
    }
    if (!joined) return opError("listen", where, "setsockopt", err);
    logger.Info("joined multicast group on fallback interface",
                {{"group", where}, {"interface", m.interfaceName}, {"error", Error::New(net::Reason(err))}});
  }
  if (Error err = setReadDeadline(fd)) return Error::New("listen udp " + where + ": setsockopt: " + err.Message());
  return m;
}

Result<Connection> DialMulticast(const Endpoint& group, unsigned interfaceIndex) {
  const std::string where = group.String();
  Fd s(::socket(group.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return opError("dial", where, "socket", errno);
  const int fd = s.Get();
  int on = 1;
  int rc;
  if (group.Family() == AF_INET) {
    rc = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    // Index 0 leaves the choice of interface to the system, matching a default join. IPv4 takes
    // the index inside a structure, IPv6 takes the bare number.
    if (rc == 0 && interfaceIndex != 0) {
      ip_mreqn mreq{};
      mreq.imr_ifindex = static_cast<int>(interfaceIndex);
      rc = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
    }
  } else {
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
    if (rc == 0 && interfaceIndex != 0) rc = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex, sizeof interfaceIndex);
  }
  if (rc != 0) return opError("dial", where, "setsockopt", errno);
  // Connecting comes after the interface is set, because the system picks the route and the local
  // address at this point.
  if (::connect(fd, group.Sockaddr(), group.Length()) != 0) return opError("dial", where, "connect", errno);
  auto local = net::LocalEndpoint(fd);
  if (!local) return Error::New("dial udp " + where + ": getsockname: " + local.error().Message());
  return Connection{std::move(s), *local, group};
}

}  // namespace velmora::module::udp
