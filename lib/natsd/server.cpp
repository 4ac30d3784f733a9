/*
 * Runs a NATS server on one background thread: an epoll loop accepts TCP clients, feeds their
 * bytes to a parser per client, and routes each published message to the matching subscribers. The
 * parser calls back into the client object, which hands the work to the server; output is appended
 * to per-client buffers, and buffers marked dirty are sent later in a batch. Closed clients and
 * removed subscriptions stay allocated until the loop turn ends, because callers and match results
 * may still point at them. Outside callers read atomics or mutex-guarded state, and stop the loop
 * through an eventfd.
 */
#include "lib/natsd/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/json/json.hpp"
#include "lib/natsd/parser.hpp"
#include "lib/natsd/sublist.hpp"

namespace natsd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 64 * 1024;
// With full reads of 64 KiB, one client takes at most 256 KiB per event. Epoll is level-triggered,
// so what is left is reported again.
constexpr int kReadsPerEvent = 4;  // then the other clients get their turn
// How long a failed client may stay to read its error line. The loop checks every 100 ms, so the
// cut comes slightly later than this.
constexpr auto kCloseLinger = std::chrono::seconds(1);
// An emptied output buffer that grew past this is freed instead of kept, so one burst does not
// hold its memory for the life of the connection.
constexpr size_t kKeptOutboundCapacity = 1024 * 1024;

// Sole owner of a descriptor, closed on destruction; -1 means none. Moving leaves the source at
// -1, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void appendNumber(std::string& out, uint64_t n) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check. It writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

std::string newServerId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::random_device rd;
  std::string id = "N";
  // 32 divides the generator's range evenly, so each letter is equally likely, and the index stays
  // at 0 to 31, clear of the array's terminating zero.
  for (int i = 0; i < 55; ++i) id += kAlphabet[rd() % 32];
  return id;
}

}  // namespace

class Client;

// Clients, subscriptions and buffers belong to the loop thread and have no lock. Calls from other
// threads must keep to the atomics, the const options and what mu_ guards.
class Server::Impl {
 public:
  explicit Impl(Options o) : opts_(std::move(o)), serverId_(newServerId()), rng_(std::random_device{}()) {}
  ~Impl() { Shutdown(); }

  void Start();
  bool Ready(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Wakes as soon as startup succeeds or fails, not only at the limit. Before Start the state is
    // Idle, so this returns false without waiting.
    cv_.wait_for(lock, limit, [&] { return state_ != State::Starting; });
    return state_ == State::Ready;
  }
  void Shutdown();
  std::string StartError() const {
    std::lock_guard lock(mu_);
    return startError_;
  }
  // 0 until listen() has bound a socket; then the real port, also when the options asked for port
  // 0.
  uint16_t Port() const { return boundPort_.load(); }
  // An IPv6 host is bracketed, or its colons would run into the port's.
  std::string ClientURL() const {
    std::string host = opts_.host.find(':') == std::string::npos ? opts_.host : "[" + opts_.host + "]";
    return "nats://" + host + ":" + std::to_string(Port());
  }
  // The counters are loaded one by one while the loop runs, so they need not all describe the same
  // instant.
  Stats GetStats() const {
    Stats s;
    s.connections = connections_.load();
    s.clients = clientCount_.load();
    s.slowConsumers = slowConsumers_.load();
    s.inMsgs = inMsgs_.load();
    s.outMsgs = outMsgs_.load();
    s.subscriptions = subCount_.load();
    return s;
  }

  // Used by the clients, on the loop thread only.
  void Queue(Client* c, std::string_view data);
  void Deliver(Client* publisher, std::string_view subject, std::string_view reply, size_t hdrLen,
               std::string_view data);
  bool Subscribe(Client* c, std::string_view subject, std::string_view queue, std::string_view sid);
  void Unsubscribe(Client* c, std::string_view sid, int64_t max);
  void Fail(Client* c, ParseError e);
  const Options& options() const { return opts_; }

 private:
  // Start moves Idle to Starting, the loop thread goes on to Ready or Failed, and Shutdown ends in
  // Stopped. Nothing leads back to Idle, so a server starts at most once.
  enum class State { Idle, Starting, Ready, Failed, Stopped };

  void run();
  bool listen();
  void acceptAll();
  void onReadable(Client* c);
  void flush(Client* c);
  void flushDirty();
  // Room for need more bytes, writing what the socket takes first; a
  // client still over its bound is cut as a slow consumer.
  bool makeRoom(Client* c, size_t need);
  void closeClient(Client* c);
  void removeSub(Client* c, Subscription* sub);
  void removeAllSubs(Client* c);
  void setWriteInterest(Client* c, bool on);
  void writeTo(Client* target, const Subscription& sub, std::string_view subject, std::string_view reply,
               size_t hdrLen, std::string_view data);
  // Ends the startup, unlike Fail, which ends one client. Text and state change under one lock, so
  // whoever sees Failed can also read the reason.
  void fail(const std::string& why) {
    std::lock_guard lock(mu_);
    startError_ = why;
    state_ = State::Failed;
    cv_.notify_all();
  }

  const Options opts_;
  const std::string serverId_;
  std::minstd_rand rng_;

  // Guards state_ and startError_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Idle;
  std::string startError_;
  std::thread thread_;
  // Serialises Shutdown calls so that two threads cannot join thread_ at once. It is separate from
  // mu_ because the loop thread takes mu_ during startup, and joining while holding that would
  // deadlock.
  std::mutex shutdownMu_;

  Fd epoll_, listen_, wake_;
  std::atomic<uint16_t> boundPort_{0};
  // Owns the open clients. The key is the raw pointer that epoll hands back with each event.
  std::unordered_map<Client*, std::unique_ptr<Client>> clients_;
  // Clients with output to send or a write side to shut down. Client::dirty keeps a client from
  // being listed twice.
  std::vector<Client*> dirty_;
  std::vector<std::unique_ptr<Client>> closedClients_;      // freed after each loop turn
  std::vector<std::unique_ptr<Subscription>> removedSubs_;  // the same
  Sublist sublist_;
  uint64_t nextClientId_ = 0;
  std::vector<char> readBuf_ = std::vector<char>(kReadBuffer);
  // Raised by Fail and lowered by closeClient; above zero, the loop wakes on a timer to look for
  // expired clients.
  size_t closingCount_ = 0;

  std::atomic<uint64_t> connections_{0}, clientCount_{0}, slowConsumers_{0}, inMsgs_{0}, outMsgs_{0}, subCount_{0};
};

// One connection: its parser, options, subscriptions and unsent output. The descriptor is a plain
// int that closeClient closes; destroying the object does not.
class Client final : public ParserHandler {
 public:
  Client(Server::Impl& srv, int fd, uint64_t id)
      : srv_(srv),
        fd(fd),
        id(id),
        parser(*this, ParserLimits{srv.options().maxPayload, srv.options().maxControlLine}) {}

  // A flag that is absent or null keeps its present value; one of another type fails the whole
  // CONNECT, which the parser turns into a Violation. Flags handled before the bad one stay
  // changed.
  bool OnConnect(std::string_view text) override {
    auto v = velmora::json::Decode(text);
    if (!v || !v->Is(velmora::Kind::Map)) return false;
    const velmora::Map& m = v->AsMap();
    bool* flags[] = {&verbose, &pedantic, &echo, &headers, &noResponders};
    const char* names[] = {"verbose", "pedantic", "echo", "headers", "no_responders"};
    for (size_t i = 0; i < 5; ++i) {
      const velmora::Value* f = m.Find(names[i]);
      if (f == nullptr || f->IsNil()) continue;
      if (!f->Is(velmora::Kind::Bool)) return false;
      *flags[i] = f->AsBool();
    }
    if (const velmora::Value* p = m.Find("protocol"); p && !p->IsNil() && !p->Is(velmora::Kind::Float64)) return false;
    // Tested after the flags are applied, so a CONNECT with "verbose":false already gets no +OK.
    if (verbose) srv_.Queue(this, "+OK\r\n");
    return true;
  }
  void OnPing() override { srv_.Queue(this, "PONG\r\n"); }
  bool OnSub(std::string_view subject, std::string_view queue, std::string_view sid) override {
    return srv_.Subscribe(this, subject, queue, sid);
  }
  void OnUnsub(std::string_view sid, int64_t max) override { srv_.Unsubscribe(this, sid, max); }
  bool HeadersAllowed() const override { return headers; }
  void OnMsg(std::string_view subject, std::string_view reply, size_t hdrLen, std::string_view data) override {
    srv_.Deliver(this, subject, reply, hdrLen, data);
  }

  Server::Impl& srv_;
  const int fd;
  const uint64_t id;
  Parser parser;
  // Clients start verbose and pedantic until their CONNECT says otherwise.
  bool verbose = true, pedantic = true, echo = true, headers = false, noResponders = false;
  // Owns the subscriptions by sid. The transparent hash and comparison let a string_view from the
  // parser be looked up without building a string.
  std::unordered_map<std::string, std::unique_ptr<Subscription>, TextHash, std::equal_to<>> subs;
  std::string out;
  // Bytes of out already sent; out.size() - outPos is what still waits.
  size_t outPos = 0;
  // dirty: listed in dirty_. wantWrite: mirrors the EPOLLOUT registration. closing: failed, input
  // is now discarded. closed: descriptor gone, object awaiting release. drained: all output sent
  // and the write side shut down.
  bool dirty = false, wantWrite = false, closing = false, closed = false, drained = false;
  Clock::time_point closeBy{};
};

// --- start and stop ---------------------------------------------------------

void Server::Impl::Start() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Idle) return;
    state_ = State::Starting;
  }
  // Made here, not in the loop, so that a Shutdown right after Start can
  // always wake the loop.
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (epoll_.get() < 0 || wake_.get() < 0) {
    fail(std::string("event loop: ") + std::strerror(errno));
    return;
  }
  thread_ = std::thread([this] { run(); });
}

void Server::Impl::Shutdown() {
  std::lock_guard guard(shutdownMu_);
  {
    std::lock_guard lock(mu_);
    // No thread exists yet. Marking the server Stopped makes any later Start return at once.
    if (state_ == State::Idle) {
      state_ = State::Stopped;
      cv_.notify_all();
      return;
    }
  }
  if (wake_.get() >= 0) {
    uint64_t one = 1;
    // The loop never reads the eventfd, so it stays readable: a wake-up written before the loop
    // first waits is still seen.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  // A thread cannot join itself, and after the first join the thread is no longer joinable, so
  // repeated calls pass through.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lock(mu_);
  state_ = State::Stopped;
  cv_.notify_all();
}

// Tries the resolved addresses in order and keeps the first that binds and listens. If none does,
// the last bind or listen error becomes the StartError text.
bool Server::Impl::listen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(opts_.port);
  if (int rc = ::getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    fail(std::string("resolve ") + opts_.host + ": " + ::gai_strerror(rc));
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  std::string why = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.get() < 0) continue;
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.get(), 1024) != 0) {
      why = std::string("listen on ") + opts_.host + ":" + port + ": " + std::strerror(errno);
      continue;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // Asks the kernel for the port instead of copying the option, since port 0 lets the system
    // choose one.
    boundPort_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    listen_ = std::move(s);
    return true;
  }
  fail(why);
  return false;
}

void Server::Impl::run() {
  if (!listen()) return;
  // Only the addresses matter: they mark the two special descriptors in data.ptr, where every
  // other event carries a Client pointer.
  static int listenTag, wakeTag;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listenTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &ev);
  ev.data.ptr = &wakeTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Starting) state_ = State::Ready;
    cv_.notify_all();
  }

  std::vector<epoll_event> events(256);
  bool stop = false;
  while (!stop) {
    // Sleeps without limit unless a closing client has a deadline to watch.
    const int timeout = closingCount_ > 0 ? 100 : -1;
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    // An interrupted wait leaves n at -1: the event loop below is skipped and the rest of the turn
    // runs as usual.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenTag) {
        acceptAll();
      } else if (tag == &wakeTag) {
        // Only ends the outer loop; the remaining events of this batch and the flush below still
        // run.
        stop = true;
      } else {
        auto* c = static_cast<Client*>(tag);
        // An earlier event in this batch may have closed this client. Its memory is still valid,
        // because closedClients_ is cleared only after the batch.
        if (c->closed) continue;
        // Hang-ups and errors go through the read path too, where recv reports them and the client
        // is closed.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) onReadable(c);
        if (!c->closed && (events[i].events & EPOLLOUT)) flush(c);
      }
    }
    flushDirty();
    if (closingCount_ > 0) {
      const auto now = Clock::now();
      // Collected first because closeClient erases from clients_, which would break the iteration.
      std::vector<Client*> late;
      for (auto& [p, c] : clients_) {
        if (c->closing && now >= c->closeBy) late.push_back(p);
      }
      for (Client* c : late) closeClient(c);
    }
    // No event, dirty_ entry or match result refers to these objects any more at this point;
    // freeing them earlier would leave dangling pointers.
    closedClients_.clear();
    removedSubs_.clear();
  }
  std::vector<Client*> all;
  for (auto& [p, c] : clients_) all.push_back(p);
  for (Client* c : all) closeClient(c);
  closedClients_.clear();
  removedSubs_.clear();
  // Releases the port when the loop ends, even if the Server object lives on.
  listen_.reset();
}

// --- connections ------------------------------------------------------------

void Server::Impl::acceptAll() {
  for (;;) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
    // Failed clients still lingering count towards the limit. A refused connection gets its error
    // line directly, with no Client made, and does not show in connections_.
    if (clients_.size() >= opts_.maxConnections) {
      static constexpr std::string_view kFull = "-ERR 'maximum connections exceeded'\r\n";
      [[maybe_unused]] ssize_t w = ::send(fd, kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    // Output is already gathered in the client's buffer, so Nagle's algorithm would only delay
    // small messages.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, ip, sizeof ip);
    } else if (a.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, ip, sizeof ip);
    }
    auto client = std::make_unique<Client>(*this, fd, ++nextClientId_);
    Client* c = client.get();
    clients_.emplace(c, std::move(client));
    ++connections_;
    clientCount_ = clients_.size();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);

    std::string info = "INFO {\"server_id\":\"" + serverId_ + "\",\"server_name\":\"" + serverId_ +
                       "\",\"version\":\"" + kProtocolVersion + "\",\"proto\":1,\"host\":";
    velmora::json::AppendString(info, opts_.host);
    info += ",\"port\":";
    appendNumber(info, Port());
    info += ",\"headers\":true,\"max_payload\":";
    appendNumber(info, static_cast<uint64_t>(opts_.maxPayload));
    info += ",\"client_id\":";
    appendNumber(info, c->id);
    info += ",\"client_ip\":";
    velmora::json::AppendString(info, ip);
    info += "}\r\n";
    // Only queued here; it leaves with flushDirty at the end of the loop turn, or earlier if
    // another client's read flushes.
    Queue(c, info);
  }
}

void Server::Impl::onReadable(Client* c) {
  for (int k = 0; k < kReadsPerEvent; ++k) {
    ssize_t n = ::recv(c->fd, readBuf_.data(), readBuf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      // A closing client is only drained, so that the peer reads our last
      // words instead of a reset.
      if (!c->closing) {
        // Feed runs the handlers before it returns, and these can close this very client, for
        // instance when a reply overruns its output bound. Hence the check of closed below.
        if (ParseError e = c->parser.Feed(std::string_view(readBuf_.data(), static_cast<size_t>(n)));
            e != ParseError::None) {
          Fail(c, e);
        }
        if (c->closed) return;
      }
      // Sends replies and deliveries before the next read, so buffers do not pile up over several
      // reads.
      flushDirty();
      if (c->closed) return;
      // A read that does not fill the buffer has most likely emptied the socket; if more arrives,
      // epoll reports it.
      if (static_cast<size_t>(n) < readBuf_.size()) return;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closeClient(c);
    return;
  }
}

// Ends a client in stages: its subscriptions go first so no more messages reach it, then the error
// line is queued, and flush shuts down the write side once all is sent. The client is closed when
// the peer closes or closeBy passes.
void Server::Impl::Fail(Client* c, ParseError e) {
  if (c->closing || c->closed) return;
  removeAllSubs(c);
  std::string_view line = ErrorLine(e);
  if (!line.empty()) Queue(c, line);
  c->closing = true;
  c->closeBy = Clock::now() + kCloseLinger;
  ++closingCount_;
  // Needed even when there is no error text, as for Violation: only flush performs the shutdown of
  // the write side.
  if (!c->dirty) {
    c->dirty = true;
    dirty_.push_back(c);
  }
}

void Server::Impl::setWriteInterest(Client* c, bool on) {
  // Avoids a system call on each flush when nothing changes.
  if (c->wantWrite == on) return;
  c->wantWrite = on;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.ptr = c;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c->fd, &ev);
}

// Sends until the buffer is empty or the socket is full. In the second case epoll reports when
// there is room and the loop calls this again. May close the client, so callers must check closed
// afterwards.
void Server::Impl::flush(Client* c) {
  while (c->outPos < c->out.size()) {
    ssize_t n = ::send(c->fd, c->out.data() + c->outPos, c->out.size() - c->outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->outPos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Compacts only when more than half is sent: with 60 of 100 bytes gone, 40 are moved. Fewer
      // bytes are moved than were sent, which keeps the copying cheap.
      if (c->outPos > c->out.size() / 2) {
        c->out.erase(0, c->outPos);
        c->outPos = 0;
      }
      setWriteInterest(c, true);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    closeClient(c);
    return;
  }
  c->outPos = 0;
  if (c->out.capacity() > kKeptOutboundCapacity) {
    // clear() would keep the capacity; swapping with an empty string gives the memory back.
    std::string().swap(c->out);
  } else {
    c->out.clear();
  }
  setWriteInterest(c, false);
  // Reached only with everything sent, so the peer reads the error line and then end of stream.
  // Reading continues until the peer closes or the deadline passes.
  if (c->closing && !c->drained) {
    c->drained = true;
    ::shutdown(c->fd, SHUT_WR);
  }
}

void Server::Impl::flushDirty() {
  // Flushing may cut a client, never add one.
  for (size_t i = 0; i < dirty_.size(); ++i) {
    Client* c = dirty_[i];
    c->dirty = false;
    if (!c->closed) flush(c);
  }
  dirty_.clear();
}

// With a bound of 1000, 900 bytes waiting and 200 needed, it flushes first; if the socket takes
// 300, 600 + 200 fits. False means the client is closed and nothing may be appended. A need above
// the bound on its own cuts the client even with an empty buffer.
bool Server::Impl::makeRoom(Client* c, size_t need) {
  if (c->out.size() - c->outPos + need <= opts_.maxPending) return true;
  flush(c);
  if (c->closed) return false;
  if (c->out.size() - c->outPos + need <= opts_.maxPending) return true;
  ++slowConsumers_;
  // Reset rather than close: what the kernel still holds for it would
  // otherwise trickle out to a peer that does not read.
  linger abort{1, 0};
  ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  closeClient(c);
  return false;
}

// Safe to call repeatedly. The object moves to closedClients_ instead of being destroyed, since
// the caller may be inside this client's own parser.
void Server::Impl::closeClient(Client* c) {
  if (c->closed) return;
  c->closed = true;
  if (c->closing) --closingCount_;
  removeAllSubs(c);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  auto it = clients_.find(c);
  if (it != clients_.end()) {
    closedClients_.push_back(std::move(it->second));
    clients_.erase(it);
  }
  clientCount_ = clients_.size();
}

// Copies the bytes and leaves sending to flushDirty. The client may be closed on return, if
// makeRoom cut it.
void Server::Impl::Queue(Client* c, std::string_view data) {
  if (c->closed || !makeRoom(c, data.size())) return;
  c->out.append(data);
  if (!c->dirty) {
    c->dirty = true;
    dirty_.push_back(c);
  }
}

// --- subscriptions ----------------------------------------------------------

bool Server::Impl::Subscribe(Client* c, std::string_view subject, std::string_view queue, std::string_view sid) {
  if (c->closing) return true;
  if (c->subs.size() >= opts_.maxSubscriptions) {
    Queue(c, "-ERR 'maximum subscriptions exceeded'\r\n");
    return true;
  }
  // A sid already in use keeps its first subscription: after "SUB a 5", "SUB b 5" changes nothing
  // but is still acknowledged.
  if (c->subs.find(sid) == c->subs.end()) {
    auto sub = std::make_unique<Subscription>();
    sub->client = c;
    sub->subject.assign(subject);
    sub->queue.assign(queue);
    sub->sid.assign(sid);
    // On refusal the new subscription is freed on return. On success the sublist holds a bare
    // pointer, so it must be removed there before it is freed.
    if (!sublist_.Insert(sub.get())) {
      Queue(c, "-ERR 'Invalid Subject'\r\n");
      return true;
    }
    c->subs.emplace(sub->sid, std::move(sub));
    subCount_ = sublist_.Count();
  }
  if (c->verbose) Queue(c, "+OK\r\n");
  return true;
}

void Server::Impl::Unsubscribe(Client* c, std::string_view sid, int64_t max) {
  auto it = c->subs.find(sid);
  if (it != c->subs.end()) {
    Subscription* sub = it->second.get();
    // max counts from the start of the subscription, not from now: with 3 delivered, a max of 5
    // allows two more, while 3, 0 or -1 removes it at once. An unknown sid is ignored.
    if (max > 0 && max > sub->delivered) {
      sub->max = max;
    } else {
      removeSub(c, sub);
    }
  }
  if (c->verbose) Queue(c, "+OK\r\n");
}

void Server::Impl::removeSub(Client* c, Subscription* sub) {
  if (sub->removed) return;
  sub->removed = true;
  sublist_.Remove(sub);
  subCount_ = sublist_.Count();
  auto it = c->subs.find(sub->sid);
  if (it != c->subs.end() && it->second.get() == sub) {
    // Parked, not freed: Deliver may be walking a match result that still holds this pointer.
    removedSubs_.push_back(std::move(it->second));
    c->subs.erase(it);
  }
}

void Server::Impl::removeAllSubs(Client* c) {
  for (auto& [sid, sub] : c->subs) {
    sub->removed = true;
    sublist_.Remove(sub.get());
    // Only the values are moved out while iterating; erasing entries here would invalidate the
    // loop, so the map is cleared afterwards.
    removedSubs_.push_back(std::move(sub));
  }
  c->subs.clear();
  subCount_ = sublist_.Count();
}

// --- messages ---------------------------------------------------------------

void Server::Impl::writeTo(Client* t, const Subscription& sub, std::string_view subject, std::string_view reply,
                           size_t hdrLen, std::string_view data) {
  // One append of the whole message; a client that cannot take it is cut.
  const bool withHeaders = hdrLen > 0 && t->headers;
  // A subscriber that did not declare headers gets the payload alone, as a plain MSG.
  std::string_view body = (hdrLen > 0 && !withHeaders) ? data.substr(hdrLen) : data;
  // 48 covers the fixed parts: "HMSG ", four blanks, two sizes of up to 9 digits and two line ends
  // come to 31.
  const size_t need = subject.size() + sub.sid.size() + reply.size() + body.size() + 48;
  if (!makeRoom(t, need)) return;
  std::string& o = t->out;
  o.append(withHeaders ? "HMSG " : "MSG ");
  o.append(subject);
  o.push_back(' ');
  o.append(sub.sid);
  o.push_back(' ');
  if (!reply.empty()) {
    o.append(reply);
    o.push_back(' ');
  }
  if (withHeaders) {
    appendNumber(o, hdrLen);
    o.push_back(' ');
  }
  // For HMSG this total includes the headers: 16 header bytes and a 5-byte payload give "16 21".
  appendNumber(o, body.size());
  o.append("\r\n");
  o.append(body);
  o.append("\r\n");
  // Counts messages put into a buffer, not yet sent.
  ++outMsgs_;
  if (!t->dirty) {
    t->dirty = true;
    dirty_.push_back(t);
  }
}

void Server::Impl::Deliver(Client* c, std::string_view subject, std::string_view reply, size_t hdrLen,
                           std::string_view data) {
  if (c->closing || c->closed) return;
  ++inMsgs_;
  // The complaint does not stop the message; it is still matched and delivered below.
  if (c->pedantic && !ValidLiteralSubject(subject)) Queue(c, "-ERR 'Invalid Publish Subject'\r\n");
  if (c->verbose) Queue(c, "+OK\r\n");
  auto result = sublist_.Match(subject);
  bool delivered = false;
  auto deliverOne = [&](Subscription* sub) {
    Client* t = sub->client;
    writeTo(t, *sub, subject, reply, hdrLen, data);
    delivered = true;
    // With max 5, the fifth delivery brings the count to 5 and removes the subscription; max 0
    // means no limit. If writeTo cut the client, removed is already set and nothing is counted.
    if (!sub->removed && ++sub->delivered >= sub->max && sub->max > 0) removeSub(t, sub);
  };
  // Checked again before each delivery, because an earlier one may have cut a client that appears
  // later in the same result. With echo off, publishers do not receive their own messages.
  auto eligible = [&](const Subscription* sub) {
    return !sub->removed && !sub->client->closed && !sub->client->closing && (c->echo || sub->client != c);
  };
  for (Subscription* sub : result->plain) {
    if (eligible(sub)) deliverOne(sub);
  }
  for (const auto& group : result->queues) {
    const size_t n = group.size();
    // One member per queue group gets the message. A random start spreads the load, and the
    // wrap-around passes over ineligible members: with n 3 and start 2 the order is 2, 0, 1.
    const size_t start = n > 1 ? rng_() % n : 0;
    for (size_t k = 0; k < n; ++k) {
      Subscription* sub = group[(start + k) % n];
      if (eligible(sub)) {
        deliverOne(sub);
        break;
      }
    }
  }
  // A request nobody answers: tell the requester at once (status 503).
  if (!delivered && !reply.empty() && c->noResponders && c->headers && !c->closed) {
    // Looks for the requester's own subscription on the reply subject, since the status must carry
    // its sid.
    auto mine = sublist_.Match(reply);
    for (Subscription* sub : mine->plain) {
      if (sub->client == c && !sub->removed) {
        std::string line = "HMSG ";
        line.append(reply).append(" ").append(sub->sid).append(" 16 16\r\nNATS/1.0 503\r\n\r\n\r\n");
        Queue(c, line);
        break;
      }
    }
  }
}

// --- the public face --------------------------------------------------------

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Impl's destructor calls Shutdown once more, which finds the thread already joined.
Server::~Server() { impl_->Shutdown(); }
// Returns before the socket is bound; wait for ReadyForConnections before using Port or ClientURL.
void Server::Start() { impl_->Start(); }
// False covers both a timeout and a failed start; StartError has text only after a failure.
bool Server::ReadyForConnections(std::chrono::milliseconds limit) { return impl_->Ready(limit); }
std::string Server::StartError() const { return impl_->StartError(); }
std::string Server::ClientURL() const { return impl_->ClientURL(); }
uint16_t Server::Port() const { return impl_->Port(); }
void Server::Shutdown() { impl_->Shutdown(); }
Stats Server::GetStats() const { return impl_->GetStats(); }

}  // namespace natsd
