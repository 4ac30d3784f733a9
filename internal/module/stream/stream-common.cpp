/*
 * Runs byte streams over non-blocking descriptors. Blocking happens in one poll helper, which
 * watches the descriptor together with up to two wakers, so that closing a stream or ending the
 * module interrupts a wait. Reads, writes, accepts and dials are built on it as retry loops, and
 * each turns the poll result into its own outcome or error text. On top sits the client loop: it
 * obtains a stream, decodes what arrives, hands the messages to the router, drops the stream when
 * reading ends and starts over. Senders share that stream with the loop through a mutex-guarded
 * pointer, and a second mutex keeps openings one at a time.
 */
#include "internal/module/stream/stream-common.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::module::stream {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kClosedSocket = "use of closed network connection";
constexpr std::string_view kClosedPort = "file already closed";

Result<Endpoint> sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return Error::New(Reason(errno));
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

// With op "listen" and syscall "bind" the text reads "listen tcp ADDR: bind: REASON"; an empty
// syscall leaves out the middle part. Callers pass errno straight after the failing call, before
// anything else can overwrite it.
Error opError(std::string_view op, const std::string& addr, std::string_view syscall, int err) {
  std::string m;
  m.append(op).append(" tcp ").append(addr).append(": ");
  if (!syscall.empty()) m.append(syscall).append(": ");
  m += Reason(err);
  return Error::New(std::move(m));
}

// Latency matters more than packet count for control messages.
void setNoDelay(int fd) {
  // The result is ignored: if the option cannot be set the connection still works, only with small
  // writes possibly delayed.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

enum class WaitOutcome { Ready, Timeout, Woken, Failed };

// A waker without a descriptor (the system had none left) is looked at this
// often instead.
constexpr std::chrono::milliseconds kWakerCheck{200};

// Waits for events on fd, or for any of the wakers; timeout < 0 waits
// without limit.
WaitOutcome waitFd(int fd, short events, std::chrono::milliseconds timeout, const Waker* a, const Waker* b) {
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = pollfd{.fd = fd, .events = events, .revents = 0};
  bool blind = false;
  for (const Waker* w : {a, b}) {
    if (!w) continue;
    // poll skips entries with a negative descriptor, so such a waker can only be noticed through
    // its flag at the top of the loop.
    if (w->Get() < 0) blind = true;
    fds[n++] = pollfd{.fd = w->Get(), .events = POLLIN, .revents = 0};
  }
  auto woken = [&] { return (a && a->Signalled()) || (b && b->Signalled()); };
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (woken()) return WaitOutcome::Woken;
    int ms = -1;
    if (timeout.count() >= 0) {
      // Recomputed on each pass, so interrupted or sliced polls do not stretch the total wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      ms = left > 0 ? static_cast<int>(left) : 0;
    }
    // With a blind waker and 5000 ms left, poll gets 200 ms and an empty result only means another
    // look at the flags. Once 200 ms or less remain the wait is no longer sliced, and an empty
    // result is the real timeout.
    const bool sliced = blind && (ms < 0 || ms > kWakerCheck.count());
    if (sliced) ms = static_cast<int>(kWakerCheck.count());
    int rc = ::poll(fds, n, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    // Wakers start at index 1. They are looked at before the descriptor's own result, so a stream
    // that keeps delivering data cannot hide a close.
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents) return WaitOutcome::Woken;
    }
    if (rc == 0) {
      if (sliced) continue;
      return WaitOutcome::Timeout;
    }
    // Errors and hang-ups are reported by the read or write that follows.
    return WaitOutcome::Ready;
  }
}

}  // namespace

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::Signal() {
  // The flag is set before the descriptor becomes readable, so a task woken by poll already finds
  // Signalled() true. Later calls return here, which leaves a single write per waker. If there is
  // no descriptor the write fails without effect and the flag alone carries the signal.
  if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  // Never read back, so it stays readable for every later poll.
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

// The callback holds its own reference to the waker, so the waker exists for as long as the
// callback can run.
WakeOnDone::WakeOnDone(const Context& ctx, std::shared_ptr<Waker> waker)
    : handle_(ctx.OnDone([waker] { waker->Signal(); })) {}

Result<Endpoint> ResolveTCP(std::string_view hostPort) { return net::Resolve(hostPort, SOCK_STREAM); }

Stream::Stream(Fd fd, Kind kind, std::string name, std::shared_ptr<Waker> moduleWaker)
    : fd_(std::move(fd)), kind_(kind), name_(std::move(name)), moduleWaker_(std::move(moduleWaker)) {}

// Waits first and reads once, so one call returns at most one chunk. Only Data sets length; Eof,
// Reset and Failed carry an error, while Timeout and Closed leave it empty.
ReadResult Stream::Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) {
  ReadResult r;
  for (;;) {
    if (closed_.Signalled() || (moduleWaker_ && moduleWaker_->Signalled())) {
      r.outcome = ReadOutcome::Closed;
      return r;
    }
    switch (waitFd(fd_.Get(), POLLIN, timeout, moduleWaker_.get(), &closed_)) {
      case WaitOutcome::Timeout:
        r.outcome = ReadOutcome::Timeout;
        return r;
      case WaitOutcome::Woken:
        r.outcome = ReadOutcome::Closed;
        return r;
      case WaitOutcome::Failed:
        r.outcome = ReadOutcome::Failed;
        r.error = Error::New("read " + name_ + ": poll: " + Reason(errno));
        return r;
      case WaitOutcome::Ready:
        break;
    }
    ssize_t n = ::read(fd_.Get(), buffer.data(), buffer.size());
    if (n > 0) {
      r.outcome = ReadOutcome::Data;
      r.length = static_cast<size_t>(n);
      return r;
    }
    if (n == 0) {
      // A serial port with nothing to say wakes poll without data only when
      // its other side is gone; either way the stream has ended.
      r.outcome = ReadOutcome::Eof;
      r.error = Error::New("EOF");
      return r;
    }
    // Readiness can be gone by the time of the read; the loop then waits again with the full
    // timeout.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Building the message below may change errno, so it is kept first.
    const int err = errno;
    r.outcome = err == ECONNRESET ? ReadOutcome::Reset : ReadOutcome::Failed;
    r.error = Error::New("read " + name_ + ": " + (kind_ == Kind::Socket ? "read: " : "") + Reason(err));
    return r;
  }
}

// Socket system errors get the extra step, "write NAME: write: REASON". The timeout and closed
// texts do not come from a system call and go without it, as do errors of a port.
Error Stream::writeError(std::string_view why) const {
  std::string m = "write " + name_ + ": ";
  if (kind_ == Kind::Socket && why != kTimeout && why != kClosedSocket) m += "write: ";
  m.append(why);
  return Error::New(std::move(m));
}

Error Stream::Write(std::span<const uint8_t> data, std::chrono::milliseconds timeout) {
  // Held for the whole message, so that two senders never interleave their bytes. The time limit
  // starts after the lock is taken; waiting for another writer does not count against it.
  std::lock_guard lock(writeMu_);
  const auto until = Clock::now() + timeout;
  size_t done = 0;
  do {
    if (closed_.Signalled() || (moduleWaker_ && moduleWaker_->Signalled())) {
      return writeError(kind_ == Kind::Socket ? kClosedSocket : kClosedPort);
    }
    // Comes after the closed check, so an empty write still reports a closed stream.
    if (data.empty()) return Error();
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = kind_ == Kind::Socket ? ::send(fd_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL)
                                      : ::write(fd_.Get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      // In a do-while, continue goes to the condition. Of 3000 bytes with 1000 taken, done is
      // 1000, the condition holds and the next pass offers the remaining 2000.
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int err = errno;
      // Part of the message is already out, so nothing sent later could be framed correctly. With
      // nothing sent the stream stays open.
      if (done > 0) Close();
      return writeError(Reason(err));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // A remaining time of zero or less must not reach waitFd, where a negative value would wait
    // without limit. A Woken result needs no branch here: the next pass finds the signal at the
    // top and returns the closed error.
    WaitOutcome w = left.count() > 0 ? waitFd(fd_.Get(), POLLOUT, left, moduleWaker_.get(), &closed_)
                                     : WaitOutcome::Timeout;
    if (w == WaitOutcome::Timeout) {
      Close();
      return writeError(kTimeout);
    }
    if (w == WaitOutcome::Failed) return writeError(Reason(errno));
  } while (done < data.size());
  return Error();
}

// Takes no lock: it has to reach a writer that is blocked while holding writeMu_, and Write itself
// calls it with that mutex held. The flag goes up before the shutdown, so Closed() is already true
// when the peer's side or a local wait reacts.
void Stream::Close() {
  closed_.Signal();
  // Tells the peer at once; the descriptor itself closes with its last holder.
  if (kind_ == Kind::Socket) ::shutdown(fd_.Get(), SHUT_RDWR);
}

Result<Listener> Listener::Listen(const Endpoint& addr) {
  const std::string where = addr.String();
  Fd fd(::socket(addr.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return opError("listen", where, "socket", errno);
  // A restarted show must get its port back while old connections linger.
  int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), addr.Sockaddr(), addr.Length()) != 0) return opError("listen", where, "bind", errno);
  if (::listen(fd.Get(), SOMAXCONN) != 0) return opError("listen", where, "listen", errno);
  // Asks the system for the bound address, because with port 0 the kernel picks the port. If that
  // fails the requested address stands in.
  auto local = sockName(fd.Get(), false);
  Listener l;
  l.fd_ = std::move(fd);
  l.local_ = local ? *local : addr;
  return l;
}

// The outcome starts as Failed, so the error paths only fill in errnum and error. errnum lets the
// caller tell a shortage of descriptors or memory from other failures.
Listener::Accepted Listener::Accept(const Waker& waker) const {
  Accepted a;
  for (;;) {
    if (waker.Signalled()) {
      a.outcome = Outcome::Woken;
      return a;
    }
    WaitOutcome w = waitFd(fd_.Get(), POLLIN, std::chrono::milliseconds(-1), &waker, nullptr);
    if (w == WaitOutcome::Woken) {
      a.outcome = Outcome::Woken;
      return a;
    }
    if (w == WaitOutcome::Failed) {
      a.errnum = errno;
      a.error = opError("accept", local_.String(), "poll", a.errnum);
      return a;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A pending connection can vanish between poll and accept. The listening socket is
      // non-blocking, so this shows up as EAGAIN and not as a hang that the waker could not end.
      if (errno == EAGAIN || errno == EINTR) continue;
      a.errnum = errno;
      a.error = opError("accept", local_.String(), "accept", a.errnum);
      return a;
    }
    a.fd = Fd(fd);
    setNoDelay(fd);
    a.remote = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    // A listener on the unspecified address learns only here which local address the peer actually
    // reached.
    auto local = sockName(fd, false);
    a.local = local ? *local : local_;
    a.outcome = Outcome::Accepted;
    return a;
  }
}

std::shared_ptr<Stream> AcceptedStream(Listener::Accepted accepted, std::shared_ptr<Waker> waker) {
  auto s = std::make_shared<Stream>(std::move(accepted.fd), Stream::Kind::Socket,
                                    "tcp " + accepted.local.String() + "->" + accepted.remote.String(), std::move(waker));
  // Set before the stream is handed out, since Remote() is read without a lock.
  s->SetRemote(accepted.remote);
  return s;
}

Result<std::shared_ptr<Stream>> DialTCP(const Endpoint& remote, std::shared_ptr<Waker> waker) {
  const std::string where = remote.String();
  // connect may succeed at once without reaching waitFd, so a cancelled dial is caught before it
  // starts.
  if (waker && waker->Signalled()) return Error::New("dial tcp " + where + ": operation was canceled");
  Fd fd(::socket(remote.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return opError("dial", where, "socket", errno);
  if (::connect(fd.Get(), remote.Sockaddr(), remote.Length()) != 0) {
    // After either code the connection attempt goes on in the background, so its end is awaited
    // below instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return opError("dial", where, "connect", errno);
    WaitOutcome w = waitFd(fd.Get(), POLLOUT, std::chrono::milliseconds(-1), waker.get(), nullptr);
    if (w == WaitOutcome::Woken) return Error::New("dial tcp " + where + ": operation was canceled");
    if (w == WaitOutcome::Failed) return opError("dial", where, "poll", errno);
    // Writable only means the attempt is over. SO_ERROR holds its result: 0 for connected,
    // otherwise the reason, such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return opError("dial", where, "connect", err);
  }
  setNoDelay(fd.Get());
  auto local = sockName(fd.Get(), false);
  std::string name = "tcp " + (local ? local->String() : std::string("<nil>")) + "->" + where;
  auto s = std::make_shared<Stream>(std::move(fd), Stream::Kind::Socket, std::move(name), std::move(waker));
  s->SetRemote(remote);
  return s;
}

framer::Options FramerOptions(const log::Logger& logger, std::string remoteAddr) {
  framer::Options o;
  // The logger and the address are captured by value, so the callback does not depend on the
  // arguments' lifetime.
  o.OnOverflow = [logger, remoteAddr = std::move(remoteAddr)](size_t buffered) {
    if (remoteAddr.empty()) {
      logger.Warn("message exceeds the framing buffer limit, dropping it",
                  {{"limit", static_cast<uint64_t>(framer::kDefaultMaxBuffer)}, {"buffered", static_cast<uint64_t>(buffered)}});
    } else {
      logger.Warn("message exceeds the framing buffer limit, dropping it",
                  {{"limit", static_cast<uint64_t>(framer::kDefaultMaxBuffer)},
                   {"buffered", static_cast<uint64_t>(buffered)},
                   {"remoteAddr", remoteAddr}});
    }
  };
  return o;
}

std::vector<Value> FramingMethodNames() {
  std::vector<Value> names;
  for (auto n : framer::kMethodNames) names.push_back(Value::OfStringView(n));
  return names;
}

Error UnknownFramingError(std::string_view type, std::string_view name) {
  std::string m(type);
  m += " unknown framing method: ";
  m.append(name);
  return Error::New(std::move(m));
}

// logger_ belongs to the base class, which is initialized before framer_ and can therefore be used
// here.
StreamClient::StreamClient(config::ModuleConfig cfg, framer::Method framing)
    : ModuleBase(std::move(cfg)), framer_(framer::New(framing, FramerOptions(logger_))) {}

Error StreamClient::Start(const Context& parent, RouteIO* router) {
  Context ctx = BeginStart(parent, router);
  WakeOnDone wake(ctx, waker_);
  std::vector<uint8_t> buffer(kReadSize);
  while (!ctx.Done()) {
    // May return a stream that a sender has opened in the meantime.
    auto stream = connect();
    if (!stream) {
      if (ctx.Done()) break;
      logOpenError(stream.error());
      ctx.WaitFor(kRetryPause);
      continue;
    }
    const auto since = Clock::now();
    readLoop(ctx, **stream, buffer);
    drop(*stream);
    framer_->Clear();
    if (ctx.Done()) break;
    const auto lived = Clock::now() - since;
    // A stream that lasted 300 ms is followed by a pause of 1700 ms; one that lasted 5 s by none.
    // Only this loop pauses: a sender calling connect() meanwhile opens a new stream right away.
    if (lived < kRetryPause) ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryPause - lived));
  }
  {
    // A sender may have opened another stream after the last drop, so what is stored now is closed
    // too.
    std::lock_guard lock(streamMu_);
    if (stream_) stream_->Close();
    stream_.reset();
  }
  EndStart();
  return Error();
}

std::shared_ptr<Stream> StreamClient::current() {
  std::lock_guard lock(streamMu_);
  return stream_;
}

// Unlike current(), passes over a stream that is closed but not yet dropped, as after a write that
// timed out, so that connect() replaces it.
std::shared_ptr<Stream> StreamClient::live() {
  std::lock_guard lock(streamMu_);
  if (stream_ && !stream_->Closed()) return stream_;
  return nullptr;
}

Result<std::shared_ptr<Stream>> StreamClient::connect() {
  if (auto s = live()) return s;
  std::lock_guard opening(openMu_);
  // Another task may have finished opening while this one waited for openMu_; without the second
  // look its stream would be replaced by a needless new one.
  if (auto s = live()) return s;
  // Runs without streamMu_, so current(), live() and drop() do not wait for a slow dial. Where
  // both mutexes are held, openMu_ is taken first.
  auto opened = open();
  std::lock_guard lock(streamMu_);
  if (opened) {
    stream_ = *opened;
  } else {
    stream_.reset();
  }
  return opened;
}

void StreamClient::drop(const std::shared_ptr<Stream>& stream) {
  // Senders may still hold this stream; closing it makes their writes fail instead of going to a
  // stream nobody reads.
  stream->Close();
  std::lock_guard lock(streamMu_);
  if (stream_ == stream) stream_.reset();
}

// Returns on the first outcome other than Data, since without a time limit that means the stream
// has ended or was closed. One read can complete no message or several. Each is handed over before
// the next read, so a slow HandleInput also slows down reading.
void StreamClient::readLoop(const Context& ctx, Stream& stream, std::vector<uint8_t>& buffer) {
  while (!ctx.Done()) {
    auto r = stream.Read(buffer, std::chrono::milliseconds(-1));
    if (r.outcome != ReadOutcome::Data) return;
    for (auto& message : framer_->Decode(std::span<const uint8_t>(buffer.data(), r.length))) {
      RouteIO* router = this->router();
      if (!router) {
        logger_.Error("input received but no router is configured");
        // Without a router the message is lost, but the connection stays up and reading goes on.
        continue;
      }
      router->HandleInput(ctx, Id(), Value::OfBytes(std::move(message)));
    }
  }
}

}  // namespace velmora::module::stream
