#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/httpd/httpd.hpp"

namespace velmora::httpd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// TCP keep-alive probes, so that a vanished host is noticed even when
// nothing is sent.
constexpr int kTcpKeepAliveSeconds = 15;
// Accept failures such as running out of descriptors are retried after this.
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};
// A paused accept loop looks again this often even without being woken.
constexpr std::chrono::milliseconds kFullHouseRecheck{250};
// Close waits at most this long for the accept loop to let go of the port.
constexpr std::chrono::seconds kCloseTimeout{5};
// A request that finds every thread held by a blocked handler looks again
// after kBusyRetry, then less and less often (many of them may be waiting).
constexpr std::chrono::milliseconds kBusyRetry{1};
constexpr std::chrono::milliseconds kBusyRetryMax{16};

using Strand = asio::strand<asio::io_context::executor_type>;

// Children the process starts must not keep our sockets (a listener that
// lives on in a child still accepts).
void CloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void ConfigureSocket(tcp::socket& s) {
  CloseOnExec(s.native_handle());
  beast::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = kTcpKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Response InternalError() {
  Response r{http::status::internal_server_error, 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = "Internal server error\n";
  return r;
}

// Runs work on a worker and resumes the awaiting coroutine on its own
// executor; false when no worker could be had.
template <typename Token>
auto AsyncOnWorker(Runtime& rt, std::function<Response()> work, Token&& token) {
  return asio::async_initiate<Token, void(bool, Response)>(
      [&rt](auto handler, std::function<Response()> work) {
        auto exec = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        bool submitted = rt.Submit([shared, exec, work = std::move(work)] {
          Response r;
          try {
            r = work();
          } catch (...) {
            r = InternalError();
          }
          asio::post(exec, [shared, r = std::move(r)]() mutable { (*shared)(true, std::move(r)); });
        });
        if (!submitted) asio::post(exec, [shared]() mutable { (*shared)(false, Response{}); });
      },
      token, std::move(work));
}

struct Conn : std::enable_shared_from_this<Conn> {
  using Clock = std::chrono::steady_clock;
  Conn(tcp::socket s, Clock::duration step) : socket(std::move(s)), timer(socket.get_executor()), step(step) {}
  tcp::socket socket;
  asio::steady_timer timer;
  tcp::endpoint remote;
  // Idle: nothing of the current request read yet, so it may be closed to
  // make room. Read by the accept loop, written on the connection's strand.
  std::atomic<bool> idle{true};
  std::atomic<std::chrono::steady_clock::rep> idleSince{0};
  // A request is with its handler or its answer on the way.
  std::atomic<bool> handling{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> evicted{false};
  std::list<std::shared_ptr<Conn>>::iterator self;
  bool listed = false;

  // The strand only. The socket closes once the deadline has passed. The
  // timer wakes at most every step (the shortest limit), so that moving the
  // deadline, a few times per request, is a store rather than a timer
  // cancelled and set again.
  Clock::time_point deadline = Clock::time_point::max();
  bool waiting = false;
  const Clock::duration step;

  // The connection's strand.
  void Arm(std::chrono::milliseconds d) {
    deadline = Clock::now() + d;
    if (!waiting) waitForDeadline();
  }
  void Disarm() { deadline = Clock::time_point::max(); }
  void waitForDeadline() {
    waiting = true;
    const auto now = Clock::now();
    // A later deadline than the wake-up is met by waiting again; an earlier
    // one cannot occur, as no limit is shorter than step.
    timer.expires_at(deadline - now < step ? deadline : now + step);
    timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->waiting = false;
      if (ec) return;
      if (Clock::now() >= self->deadline) {
        self->closeSocket();
        return;
      }
      self->waitForDeadline();
    });
  }
  void CloseNow() {
    closeSocket();
    Disarm();
    timer.cancel();
  }

  // The descriptor is closed (or handed away) and cut under fdMu, so that
  // Cut from another thread never reaches a descriptor that has been
  // reused.
  void closeSocket() {
    std::lock_guard lock(fdMu);
    if (!fdOpen) return;
    fdOpen = false;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  tcp::socket Release() {
    std::lock_guard lock(fdMu);
    fdOpen = false;
    return std::move(socket);
  }
  // Any thread: ends the connection under a handler running inline on its
  // strand; the socket itself closes on the strand when the handler is done.
  void Cut() {
    std::lock_guard lock(fdMu);
    if (fdOpen) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

 private:
  std::mutex fdMu;
  bool fdOpen = true;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Runtime& rt, Limits limits, Handler handler)
      : rt_(rt),
        limits_(limits),
        step_(std::max(std::min({limits.headerTimeout, limits.bodyTimeout, limits.idleTimeout, limits.writeTimeout}),
                       std::chrono::milliseconds(1))),
        handler_(std::move(handler)),
        strand_(asio::make_strand(rt.io())),
        acceptor_(strand_),
        room_(strand_) {}

  Error Bind(const std::string& address, int64_t port) {
    const std::string where = "listen tcp " + address + ":" + std::to_string(port);
    if (port < 0 || port > 65535) return Error::New(where + ": invalid port");
    beast::error_code ec;
    tcp::endpoint ep;
    if (address.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
      acceptor_.open(ep.protocol(), ec);
      if (!ec) {
        acceptor_.set_option(asio::ip::v6_only(false), ec);
      } else {
        // No IPv6 here: all IPv4 addresses will do.
        ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
        ec.clear();
        acceptor_.open(ep.protocol(), ec);
      }
    } else {
      auto addr = asio::ip::make_address(address, ec);
      if (ec) return Error::New(where + ": " + ec.message());
      ep = tcp::endpoint(addr, static_cast<uint16_t>(port));
      acceptor_.open(ep.protocol(), ec);
    }
    if (ec) return Error::New(where + ": socket: " + ec.message());
    CloseOnExec(acceptor_.native_handle());
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return Error::New(where + ": bind: " + ec.message());
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::New(where + ": listen: " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return Error();
  }

  void StartAccepting() { asio::co_spawn(strand_, acceptLoop(shared_from_this()), asio::detached); }

  uint16_t Port() const override { return port_; }

  size_t Connections() const override {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  void Close(bool cutBusy) override {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done] {
      self->closed_ = true;
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->room_.cancel();
      done->set_value();
    });
    future.wait_for(kCloseTimeout);
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& c : conns_) {
      c->closing = true;
      if (cutBusy && c->handling) c->Cut();
      asio::post(c->socket.get_executor(), [c, cutBusy] {
        if (cutBusy || !c->handling) c->CloseNow();
      });
    }
  }

 private:
  // Makes room for one more connection; false when the house is full of
  // connections in the middle of a request.
  bool makeRoom() {
    std::lock_guard lock(mu_);
    if (conns_.size() - evicting_ < limits_.maxConnections) return true;
    std::shared_ptr<Conn> oldest;
    for (auto& c : conns_) {
      if (!c->idle || c->evicted) continue;
      if (!oldest || c->idleSince.load() < oldest->idleSince.load()) oldest = c;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    ++evicting_;
    asio::post(oldest->socket.get_executor(), [self = shared_from_this(), oldest] {
      beast::error_code ec;
      // Bytes that arrived since it was picked make it busy after all.
      if (oldest->idle && oldest->socket.available(ec) == 0 && !ec) {
        oldest->CloseNow();
        return;
      }
      {
        std::lock_guard lock(self->mu_);
        if (!oldest->listed || !oldest->evicted) return;
        oldest->idle = false;
        oldest->evicted = false;
        --self->evicting_;
      }
      asio::post(self->strand_, [self] { self->room_.cancel(); });
    });
    return true;
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<ServerImpl> self) {
    while (!closed_) {
      // Room is made only for a connection that is waiting: made ahead, it
      // would close the newest connection before its request arrived.
      {
        auto [wec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kUseTuple);
        if (closed_ || !acceptor_.is_open()) co_return;
        if (wec) {
          asio::steady_timer wait(strand_, kAcceptRetryDelay);
          co_await wait.async_wait(kUseTuple);
          continue;
        }
      }
      if (!makeRoom()) {
        room_.expires_after(kFullHouseRecheck);
        co_await room_.async_wait(kUseTuple);
        continue;
      }
      // g++ 12 destroys temporaries of a co_await expression twice: every
      // argument of an awaited call in this file is a named object.
      auto connStrand = asio::make_strand(rt_.io());
      auto [ec, socket] = co_await acceptor_.async_accept(connStrand, kUseTuple);
      if (closed_ || !acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors or buffers: the listener stays, the next
        // attempt may find room.
        asio::steady_timer wait(strand_, kAcceptRetryDelay);
        co_await wait.async_wait(kUseTuple);
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(socket), step_);
      beast::error_code rec;
      c->remote = c->socket.remote_endpoint(rec);
      ConfigureSocket(c->socket);
      c->idleSince = std::chrono::steady_clock::now().time_since_epoch().count();
      {
        std::lock_guard lock(mu_);
        if (closing_) continue;  // the socket closes with c
        c->self = conns_.insert(conns_.end(), c);
        c->listed = true;
      }
      asio::co_spawn(c->socket.get_executor(), serve(self, c), asio::detached);
    }
  }

  void unlist(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu_);
      if (!c->listed) return;
      conns_.erase(c->self);
      c->listed = false;
      if (c->evicted) --evicting_;
      c->evicted = false;
    }
    asio::post(strand_, [self = shared_from_this()] { self->room_.cancel(); });
  }

  Response failure(Failure f) {
    Response r = handler_.failure ? handler_.failure(f) : Response{};
    if (!handler_.failure) {
      switch (f) {
        case Failure::BadRequest:
        case Failure::BadBody: r.result(http::status::bad_request); break;
        case Failure::HeaderTooLarge: r.result(http::status::request_header_fields_too_large); break;
        case Failure::BodyTooLarge: r.result(http::status::payload_too_large); break;
        case Failure::ServiceUnavailable: r.result(http::status::service_unavailable); break;
      }
    }
    return r;
  }

  asio::awaitable<void> answerAndClose(Conn& c, Response res, unsigned version) {
    res.version(version == 10 ? 10 : 11);
    res.keep_alive(false);
    res.prepare_payload();
    c.Arm(limits_.writeTimeout);
    co_await http::async_write(c.socket, res, kUseTuple);
    c.Disarm();
  }

  // Holds the server for as long as the connection lives; whatever way the
  // loop ends (an exception included), the socket closes and leaves the list.
  asio::awaitable<void> serve(std::shared_ptr<ServerImpl> self, std::shared_ptr<Conn> c) {
    try {
      auto loop = self->serveLoop(c);
      co_await std::move(loop);
    } catch (...) {
    }
    c->CloseNow();
    unlist(c);
  }

  asio::awaitable<void> serveLoop(std::shared_ptr<Conn> c) {
    static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
    beast::flat_buffer buffer;
    bool first = true;
    // The first request's header counts from the accept.
    c->Arm(limits_.headerTimeout);
    for (;;) {
      if (c->closing) break;
      if (buffer.size() == 0) {
        c->idleSince = std::chrono::steady_clock::now().time_since_epoch().count();
        c->idle = true;
        auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read, kUseTuple);
        if (ec || c->closing) break;
      }
      c->idle = false;
      if (!first) c->Arm(limits_.headerTimeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(limits_.maxHeaderBytes));
      parser.body_limit(limits_.maxBodyBytes);
      auto [hec, hn] = co_await http::async_read_header(c->socket, buffer, parser, kUseTuple);
      if (hec) {
        if (hec == http::error::header_limit) {
          auto answer = answerAndClose(*c, failure(Failure::HeaderTooLarge), 11);
          co_await std::move(answer);
        } else if (hec == http::error::body_limit) {
          // An announced length beyond the limit.
          auto answer = answerAndClose(*c, failure(Failure::BodyTooLarge), 11);
          co_await std::move(answer);
        } else if (hec.category() == httpCategory && hec != http::error::end_of_stream &&
                   hec != http::error::partial_message) {
          auto answer = answerAndClose(*c, failure(Failure::BadRequest), 11);
          co_await std::move(answer);
        }
        break;
      }
      const unsigned version = parser.get().version();
      if (handler_.upgrade && handler_.wantsUpgrade && handler_.wantsUpgrade(parser.get())) {
        c->Disarm();
        unlist(c);
        handler_.upgrade(c->Release(), std::move(buffer), parser.release());
        co_return;  // CloseNow on the moved-from socket is harmless
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> more{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(c->socket, more, kUseTuple);
        if (cec) break;
      }
      c->Arm(limits_.bodyTimeout);
      auto [bec, bn] = co_await http::async_read(c->socket, buffer, parser, kUseTuple);
      if (bec) {
        if (bec == http::error::body_limit) {
          auto answer = answerAndClose(*c, failure(Failure::BodyTooLarge), version);
          co_await std::move(answer);
        } else if (bec.category() == httpCategory && bec != http::error::end_of_stream &&
                   bec != http::error::partial_message) {
          auto answer = answerAndClose(*c, failure(Failure::BadBody), version);
          co_await std::move(answer);
        }
        break;
      }
      c->Disarm();
      Request req = parser.release();
      const bool head = req.method() == http::verb::head;
      const bool keepAlive = req.keep_alive();
      c->handling = true;
      bool ran = true;
      Response res;
      if (rt_.InlineHandlers()) {
        auto admission = rt_.BeginHandler();
        for (auto pause = kBusyRetry; admission == Runtime::Admission::Later && !c->closing;
             pause = std::min(pause * 2, kBusyRetryMax)) {
          asio::steady_timer wait(c->socket.get_executor(), pause);
          co_await wait.async_wait(kUseTuple);
          admission = rt_.BeginHandler();
        }
        if (admission == Runtime::Admission::Now) {
          try {
            res = handler_.serve(req, c->remote);
          } catch (...) {
            res = InternalError();
          }
          rt_.EndHandler();
        } else {
          ran = false;
        }
      } else {
        std::function<Response()> work = [this, &req, c] { return handler_.serve(req, c->remote); };
        auto handled = AsyncOnWorker(rt_, std::move(work), asio::use_awaitable);
        std::tie(ran, res) = co_await std::move(handled);
      }
      if (!ran) {
        auto answer = answerAndClose(*c, failure(Failure::ServiceUnavailable), version);
        co_await std::move(answer);
        break;
      }
      res.version(version == 10 ? 10 : 11);
      const bool again = keepAlive && !c->closing;
      res.keep_alive(again);
      if (head) {
        // The length a GET would get, without its body.
        auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
      } else {
        res.prepare_payload();
      }
      c->Arm(limits_.writeTimeout);
      auto [wec, wn] = co_await http::async_write(c->socket, res, kUseTuple);
      c->handling = false;
      if (wec || !again) break;
      first = false;
      c->Arm(limits_.idleTimeout);
    }
  }

  Runtime& rt_;
  const Limits limits_;
  const std::chrono::steady_clock::duration step_;
  const Handler handler_;
  Strand strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer room_;  // woken when a connection ends
  uint16_t port_ = 0;
  bool closed_ = false;  // the strand only

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  size_t evicting_ = 0;
  bool closing_ = false;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::Listen(Runtime& runtime, const std::string& address, int64_t port,
                                               Limits limits, Handler handler) {
  auto s = std::make_shared<ServerImpl>(runtime, limits, std::move(handler));
  if (Error err = s->Bind(address, port)) return err;
  s->StartAccepting();
  return std::shared_ptr<Server>(s);
}

}  // namespace velmora::httpd
