// UDP sockets for the datagram modules (net.udp.*, psn.client): address
// resolution, owned descriptors, the deadline read and multicast joins.
// Error texts follow the usual "op udp addr: syscall: reason" shape.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/value.hpp"
#include "internal/common/context.hpp"
#include "internal/module/net/net-address.hpp"
#include "lib/log/log.hpp"

namespace velmora::module::udp {

// How long one read waits, so that a receive loop notices its end in time.
inline constexpr std::chrono::milliseconds kReadDeadline{200};

using net::Endpoint;
using net::HostPort;

// Resolves "host:port"; an IPv4 address is preferred when a name has both.
// An empty host is the unspecified address.
Result<Endpoint> Resolve(std::string_view hostPort);

// A socket connected to its one remote end.
struct Connection {
  Fd socket{};
  Endpoint local{};
  Endpoint remote{};
};

// The sending side of a module: route tasks send on it while the module
// task opens and closes it. A payload that is no bytes fails with the
// module's notBytes error, a send before Open with its notSetUp error, and
// one after Close with the closed-connection error, instead of reaching a
// descriptor number the system may have reused.
class Sender {
 public:
  Sender(Error notBytes, Error notSetUp) : notBytes_(std::move(notBytes)), notSetUp_(std::move(notSetUp)) {}
  void Open(Connection connection);
  Error Send(const Value& payload);
  void Close();
  // The local address while open (empty before).
  Endpoint Local();

 private:
  const Error notBytes_;
  const Error notSetUp_;
  std::shared_mutex mu_;
  bool opened_ = false;
  Connection conn_;
};

enum class ReadOutcome { Datagram, Timeout, Failed };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Timeout;
  size_t length = 0;      // bytes in the buffer
  size_t wireLength = 0;  // bytes the datagram had; more than length when cut
  Endpoint from{};
  Error error{};
  // The socket's count of datagrams the system dropped for a full receive
  // buffer, when it reports one (see CountDrops).
  std::optional<uint32_t> dropped{};
};

// Waits up to kReadDeadline for one datagram. A datagram longer than the
// buffer is cut to it (wireLength tells the original length). Without
// wantSender, from stays empty.
ReadResult ReadDatagram(const Fd& socket, std::span<uint8_t> buffer, const Endpoint& local, bool wantSender = true);

// The payloads of a receive loop: each datagram is read straight into the
// bytes that become its payload. When nothing kept the payload of the last
// datagram once its dispatch returned, its bytes take the next one;
// otherwise the next gets new bytes. A payload a route keeps never sees a
// later datagram, and the common case neither allocates nor copies.
class PayloadBuffer {
 public:
  explicit PayloadBuffer(size_t size) : size_(size), bytes_(std::make_shared<Bytes>(size)) {}
  std::span<uint8_t> Space() { return {bytes_->data(), bytes_->size()}; }
  // The datagram of length bytes just read into Space(), as a payload.
  Value Take(size_t length);
  // Once the payload of Take is dropped: readies Space() for the next one.
  void Reclaim();

 private:
  const size_t size_;
  std::shared_ptr<Bytes> bytes_;
};

// Up to kBatch datagrams per system call (recvmmsg), each read into a
// PayloadBuffer of its own: at tens of thousands of datagrams a second the
// calls, not the copies, are what a receiver spends its time on.
class BatchReader {
 public:
  static constexpr size_t kBatch = 16;
  explicit BatchReader(size_t bufferSize);
  // Waits for the first datagram (up to the socket's read deadline), then
  // takes what else is waiting, without waiting. Datagram: Count() > 0.
  ReadOutcome Read(const Fd& socket, const Endpoint& local, bool wantSender, Error& error);
  size_t Count() const { return count_; }
  // The i-th datagram of the last Read (its bytes are in Buffer(i)).
  ReadResult Result(size_t i) const;
  PayloadBuffer& Buffer(size_t i) { return buffers_[i]; }

 private:
  using Control = std::array<char, CMSG_SPACE(sizeof(uint32_t))>;
  std::vector<PayloadBuffer> buffers_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> froms_;
  std::vector<Control> controls_;
  size_t count_ = 0;
  bool wantSender_ = false;
};

// A socket bound to addr, reading with the deadline. share: SO_REUSEADDR
// and SO_REUSEPORT, so that programs which set either can bind the same
// port (see docs/artnet.md for who then gets which datagram).
Result<Fd> Listen(const Endpoint& addr, bool share = false);

// One datagram to `to` from a listening socket (local names it in errors).
Error SendTo(const Fd& socket, std::span<const uint8_t> data, const Endpoint& local, const Endpoint& to);

// Asks for a receive buffer of bytes (0: leave the system's default); the
// system caps it at its limit. Returns the size granted.
size_t SetReceiveBuffer(const Fd& socket, size_t bytes);
// Makes every read report the socket's count of dropped datagrams.
void CountDrops(const Fd& socket);

// The receive set-up of the listening modules: the buffer asked for (the
// granted size logged at debug level) and drop counting.
void PrepareReceive(const Fd& socket, size_t receiveBufferSize, const log::Logger& logger);

// Logs datagrams the system dropped for a full receive buffer, at most once
// per interval: how many since the last line and in all.
class DropReport {
 public:
  static constexpr std::chrono::seconds kInterval{1};
  // counter: the socket's count as a read reported it.
  void Seen(uint32_t counter, const log::Logger& logger);
  // A read without datagram: logs what is still unlogged once due.
  void Idle(const log::Logger& logger);

 private:
  uint32_t last_ = 0;       // counter at the last read
  uint64_t total_ = 0;      // dropped since the socket opened
  uint64_t unlogged_ = 0;   // dropped since the last line
  std::chrono::steady_clock::time_point lastLine_{};
};

// A socket connected to remote (the system picks the local address). It
// may send to broadcast addresses (an Art-Net or wake-on-LAN subnet).
Result<Connection> Dial(const Endpoint& remote);

struct MulticastMembership {
  Fd socket{};
  // 0: joined on the system's default multicast interface.
  unsigned interfaceIndex = 0;
  std::string interfaceName{};
};

// A socket bound to the group address and port and joined to the group on
// the system's default multicast interface. A machine without a route for
// the group (no default route, say) has no default interface; the group is
// then joined on the first interface that accepts it, loopback last.
// The port is always shared with SO_REUSEADDR; reusePort adds SO_REUSEPORT
// for programs that share with that one only.
Result<MulticastMembership> ListenMulticast(const Endpoint& group, const log::Logger& logger, bool reusePort = false);

// A socket connected to the group, sending on the interface the group was
// joined on, with loopback on so that other members on this machine hear it.
Result<Connection> DialMulticast(const Endpoint& group, unsigned interfaceIndex);

namespace detail {
// The loop shared by the receive loops below.
template <typename GetSpace, typename Deliver>
Error receiveLoop(const Context& ctx, const Fd& socket, const Endpoint& local, const log::Logger& logger,
                  bool wantSender, DropReport& drops, GetSpace&& space, Deliver&& deliver) {
  while (!ctx.Done()) {
    std::span<uint8_t> buffer = space();
    ReadResult r = ReadDatagram(socket, buffer, local, wantSender);
    if (r.outcome == ReadOutcome::Timeout) {
      drops.Idle(logger);
      continue;
    }
    if (r.outcome == ReadOutcome::Failed) return r.error;
    if (r.dropped) drops.Seen(*r.dropped, logger);
    if (r.wireLength > r.length) {
      logger.Warn("datagram truncated to buffer size",
                  {{"length", static_cast<uint64_t>(r.wireLength)}, {"bufferSize", static_cast<uint64_t>(buffer.size())}});
    }
    deliver(r);
  }
  return Error();
}
}  // namespace detail

// The loop of every receiving module: the context is tested before each
// read, each read waits at most kReadDeadline, timeouts are passes. Each
// datagram goes to onDatagram(bytes, from). Returns the read error that
// ended the loop, or no error when the context ended it.
template <typename OnDatagram>
Error ReceiveLoop(const Context& ctx, const Fd& socket, std::span<uint8_t> buffer, const Endpoint& local,
                  const log::Logger& logger, OnDatagram&& onDatagram) {
  DropReport drops;
  return detail::receiveLoop(
      ctx, socket, local, logger, true, drops, [&] { return buffer; },
      [&](const ReadResult& r) { onDatagram(std::span<const uint8_t>(buffer.data(), r.length), r.from); });
}

// The same loop handing each datagram as bytes of its own (see
// PayloadBuffer): onPayload(payload) where nobody needs the sender, and
// onPayloadFrom(payload, from) where a route may answer it.
// drops: the socket's drop count so far, where the socket outlives one loop.
template <typename OnPayload>
Error ReceivePayloadsFrom(const Context& ctx, const Fd& socket, size_t bufferSize, const Endpoint& local,
                          const log::Logger& logger, DropReport& drops, OnPayload&& onPayload) {
  BatchReader reader(bufferSize);
  while (!ctx.Done()) {
    Error error;
    const ReadOutcome outcome = reader.Read(socket, local, true, error);
    if (outcome == ReadOutcome::Timeout) {
      drops.Idle(logger);
      continue;
    }
    if (outcome == ReadOutcome::Failed) return error;
    for (size_t i = 0; i < reader.Count(); i++) {
      const ReadResult r = reader.Result(i);
      if (r.dropped) drops.Seen(*r.dropped, logger);
      if (r.wireLength > r.length) {
        logger.Warn("datagram truncated to buffer size",
                    {{"length", static_cast<uint64_t>(r.wireLength)}, {"bufferSize", static_cast<uint64_t>(bufferSize)}});
      }
      {
        const Value payload = reader.Buffer(i).Take(r.length);
        onPayload(payload, r.from);
      }
      reader.Buffer(i).Reclaim();
    }
  }
  return Error();
}

template <typename OnPayload>
Error ReceivePayloads(const Context& ctx, const Fd& socket, size_t bufferSize, const Endpoint& local,
                      const log::Logger& logger, OnPayload&& onPayload) {
  PayloadBuffer buffer(bufferSize);
  DropReport drops;
  return detail::receiveLoop(
      ctx, socket, local, logger, false, drops, [&] { return buffer.Space(); },
      [&](const ReadResult& r) {
        {
          const Value payload = buffer.Take(r.length);
          onPayload(payload);
        }
        buffer.Reclaim();
      });
}

}  // namespace velmora::module::udp
