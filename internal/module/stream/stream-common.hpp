// Byte streams for net.tcp.server, net.tcp.client and serial.client: TCP
// addresses, a wake-up that ends every blocked wait at once, a stream that
// reads, writes and closes safely from several tasks, the framing parameter
// and the reconnecting loop of the clients.
// Error texts follow the usual "op tcp addr: syscall: reason" shape.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "internal/common/context.hpp"
#include "internal/config/param-table.hpp"
#include "internal/framer/framer.hpp"
#include "internal/module/module.hpp"
#include "internal/module/net/net-address.hpp"
#include "lib/log/log.hpp"

namespace velmora::module::stream {

// Each read takes at most this many bytes.
inline constexpr size_t kReadSize = 1024;
// How long a server connection's read waits before it looks at quit again.
inline constexpr std::chrono::milliseconds kReadDeadline{200};
// The pause between failed dials or opens.
inline constexpr std::chrono::milliseconds kRetryPause{2000};
// A peer that stops reading must not hold a sender (and the server's
// connection list) forever.
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

using net::Reason;

// Once signalled, every wait that includes it returns; it stays signalled.
class Waker {
 public:
  Waker();
  void Signal();
  bool Signalled() const { return signalled_.load(std::memory_order_acquire); }
  int Get() const { return fd_.Get(); }

 private:
  Fd fd_;
  std::atomic<bool> signalled_{false};
};

// Signals the waker when ctx ends, for as long as the guard lives.
class WakeOnDone {
 public:
  WakeOnDone(const Context& ctx, std::shared_ptr<Waker> waker);

 private:
  std::shared_ptr<void> handle_;
};

using net::Endpoint;
using net::HostPort;

// Resolves "host:port" once; an IPv4 address is preferred when a name has
// both. An empty host is the unspecified address.
Result<Endpoint> ResolveTCP(std::string_view hostPort);

enum class ReadOutcome { Data, Timeout, Eof, Reset, Failed, Closed };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Timeout;
  size_t length = 0;
  Error error{};
};

// One connected descriptor (a TCP connection or an open serial port) shared
// by its reader and the senders. The descriptor stays open until the last
// holder lets go, so a sender never writes to a number the system has handed
// out again; Close only ends reads and writes.
class Stream {
 public:
  enum class Kind { Socket, Port };
  // name: "tcp 127.0.0.1:5000->127.0.0.1:9000" or the port's name.
  Stream(Fd fd, Kind kind, std::string name, std::shared_ptr<Waker> moduleWaker);

  // Waits up to timeout (negative: without limit) for data and reads what
  // is there, at most buffer.size() bytes. Closed: this stream or the module
  // was closed.
  ReadResult Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout);
  // Writes all of data, one writer at a time, within timeout. A write cut
  // short leaves a broken message on the wire, so it closes the stream.
  Error Write(std::span<const uint8_t> data, std::chrono::milliseconds timeout);
  void Close();
  bool Closed() const { return closed_.Signalled(); }

  const std::string& Name() const { return name_; }
  // The peer's address (sockets only).
  const Endpoint& Remote() const { return remote_; }
  void SetRemote(Endpoint remote) { remote_ = remote; }

 private:
  Error writeError(std::string_view why) const;

  Fd fd_;
  const Kind kind_;
  const std::string name_;
  Endpoint remote_;
  std::shared_ptr<Waker> moduleWaker_;
  Waker closed_;
  std::mutex writeMu_;
};

// A listening TCP socket.
class Listener {
 public:
  static Result<Listener> Listen(const Endpoint& addr);

  enum class Outcome { Accepted, Woken, Failed };
  struct Accepted {
    Outcome outcome = Outcome::Failed;
    Fd fd{};
    Endpoint local{};
    Endpoint remote{};
    Error error{};
    int errnum = 0;
  };
  // Waits for one connection or the waker.
  Accepted Accept(const Waker& waker) const;
  const Endpoint& Local() const { return local_; }

 private:
  Fd fd_;
  Endpoint local_;
};

// Connects to remote without a limit of its own; the waker ends the attempt
// with "operation was canceled".
Result<std::shared_ptr<Stream>> DialTCP(const Endpoint& remote, std::shared_ptr<Waker> waker);

// Wraps an accepted connection.
std::shared_ptr<Stream> AcceptedStream(Listener::Accepted accepted, std::shared_ptr<Waker> waker);

// The options every stream module's framer gets: the default bound, and a
// warning through the module's logger when a message is dropped for it
// (with the peer's address when there is one).
framer::Options FramerOptions(const log::Logger& logger, std::string remoteAddr = "");

// "TYPE unknown framing method: NAME".
Error UnknownFramingError(std::string_view type, std::string_view name);

std::vector<Value> FramingMethodNames();

// The "framing" parameter every stream module declares: a method name, read
// as the method.
template <typename S>
config::Row<S, framer::Method, std::string> Framing(std::string type, framer::Method S::*member) {
  auto parse = [type = std::move(type)](const std::string& name) -> Result<framer::Method> {
    auto method = framer::ParseMethod(name);
    if (!method) return UnknownFramingError(type, name);
    return *method;
  };
  return config::String("framing", member, std::move(parse))
      .Title("Framing Method")
      .Enum(FramingMethodNames())
      .Required();
}

// What the stream clients (net.tcp.client, serial.client) share: one stream
// at a time, read until it fails, then opened again. A message cut by the
// failure is not joined with what comes after, and a stream that fails
// within kRetryPause of opening is reopened only after the rest of the pause
// (a peer that closes at once would otherwise make this a busy loop); one
// that held for a while is reopened at once.
class StreamClient : public ModuleBase, public OutputModule {
 public:
  Error Start(const Context& parent, RouteIO* router) override;

 protected:
  StreamClient(config::ModuleConfig cfg, framer::Method framing);

  // A new stream that ends with waker_.
  virtual Result<std::shared_ptr<Stream>> open() = 0;
  virtual void logOpenError(const Error& err) const = 0;

  // The open stream, opened when there is none. Output and the start loop
  // may both ask; one open runs at a time and the other then uses its stream.
  Result<std::shared_ptr<Stream>> connect();
  // The stream as it is, null between a failure and the next open.
  std::shared_ptr<Stream> current();

  // Read and Clear only from the start loop; Encode from any route task.
  const std::unique_ptr<framer::Framer> framer_;
  // Ends a pending open or read when the module context ends.
  const std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

 private:
  std::shared_ptr<Stream> live();
  void readLoop(const Context& ctx, Stream& stream, std::vector<uint8_t>& buffer);
  // Forgets the stream unless another one has taken its place already.
  void drop(const std::shared_ptr<Stream>& stream);

  std::mutex openMu_;
  std::mutex streamMu_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace velmora::module::stream
