// The transport of the control API: one thread per connection, each with an
// io_context of its own, so that a handler may block (a PUT waits for the
// whole update) without holding up any other client.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/api/api.hpp"
#include "internal/api/client_events.hpp"
#include "internal/api/handlers.hpp"

namespace velmora::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// TCP keep-alive probes on every accepted connection, as common HTTP servers
// set them, so that a vanished host is noticed even when nothing is sent.
constexpr int kTcpKeepAliveSeconds = 15;
// Accept failures such as running out of descriptors are retried.
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};
// Limit on the WebSocket opening and closing handshakes.
constexpr std::chrono::seconds kWebsocketHandshakeTimeout{30};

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

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One upgraded connection: the WebSocket stream, touched only on its
// connection's thread, and the queue through which any thread sends. The
// queue is the connection's write lock: frames go out one at a time, in order.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<asio::io_context> io, beast::tcp_stream&& stream, const Options& options)
      : io_(std::move(io)),
        ws_(std::move(stream)),
        exec_(io_->get_executor()),
        writeTimer_(exec_),
        sendTimeout_(options.eventSendTimeout),
        maxQueued_(options.maxQueuedEvents) {}

  websocket::stream<beast::tcp_stream>& Stream() { return ws_; }

  // Any thread. Waits only when the queue is full, and then at most the send
  // time-out; on the connection's own thread it never waits.
  Error Send(std::string text) {
    const bool onOwnThread = exec_.running_in_this_thread();
    std::unique_lock lock(mu_);
    if (broken_) return broken_;
    if (queue_.size() >= maxQueued_) {
      bool room = !onOwnThread &&
                  cv_.wait_for(lock, sendTimeout_, [&] { return broken_ || queue_.size() < maxQueued_; });
      if (broken_) return broken_;
      if (!room) {
        broken_ = Error::New("websocket send timed out: the client is not reading");
        Error err = broken_;
        lock.unlock();
        cv_.notify_all();
        asio::post(exec_, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->CloseNow();
        });
        return err;
      }
    }
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      asio::post(exec_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writeNext();
      });
    }
    return Error();
  }

  // Reading has ended: senders stop waiting and get an error from now on.
  void MarkClosed() { markBroken(Error::New("websocket connection closed")); }

  // The connection's thread.
  void CloseNow() {
    writeTimer_.cancel();
    // The stream's own idle timer would otherwise keep the thread alive.
    ws_.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void markBroken(Error reason) {
    {
      std::lock_guard lock(mu_);
      if (!broken_) broken_ = std::move(reason);
    }
    cv_.notify_all();
  }

  void fail(Error reason) {
    markBroken(std::move(reason));
    CloseNow();
  }

  // The connection's thread: writes the next frame. The whole queue is
  // taken at once, so that senders waiting for room wake once per batch
  // rather than once per frame.
  void writeNext() {
    if (batch_.empty()) {
      {
        std::lock_guard lock(mu_);
        if (broken_ || queue_.empty()) {
          writing_ = false;
          return;
        }
        batch_.swap(queue_);
      }
      cv_.notify_all();
    }
    current_ = std::move(batch_.front());
    batch_.pop_front();
    const uint64_t generation = ++writeGeneration_;
    writeTimer_.expires_after(sendTimeout_);
    writeTimer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->writeGeneration_ || !self->writeInFlight_) return;
      self->fail(Error::New("websocket write timed out: the client is not reading"));
    });
    writeInFlight_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(current_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writeInFlight_ = false;
      self->writeTimer_.cancel();
      if (ec) {
        self->fail(Error::New("websocket write error: " + ec.message()));
        return;
      }
      self->writeNext();
    });
  }

  // Shared with the connection and declared first: a destination the bus
  // still holds may outlive the connection's thread.
  std::shared_ptr<asio::io_context> io_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::io_context::executor_type exec_;
  asio::steady_timer writeTimer_;
  const std::chrono::milliseconds sendTimeout_;
  const size_t maxQueued_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  Error broken_;

  // The connection's thread only.
  std::deque<std::string> batch_;
  std::string current_;
  uint64_t writeGeneration_ = 0;
  bool writeInFlight_ = false;
};

class WebsocketEventDestination : public EventDestination {
 public:
  explicit WebsocketEventDestination(std::shared_ptr<WsSession> session) : session_(std::move(session)) {}
  bool Is(const EventDestination* other) const override {
    auto* o = dynamic_cast<const WebsocketEventDestination*>(other);
    return o && o->session_ == session_;
  }
  Error Send(const Event& event) override {
    auto text = event.ToJSON();
    if (!text) return text.error();
    return session_->Send(std::move(text).value());
  }

 private:
  std::shared_ptr<WsSession> session_;
};

// One accepted connection and the thread that serves it. The io_context
// is declared first so that it goes last.
struct Connection {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  beast::tcp_stream stream{*io};
  std::thread thread;
  std::atomic<bool> closing{false};   // answer the current request, then close
  std::atomic<bool> finished{false};  // the thread is about to return
  std::atomic<bool> upgraded{false};
  // The connection's thread only.
  bool idle = false;  // between requests
  std::shared_ptr<WsSession> ws;

  void CloseIfIdle() {
    if (idle && !ws) stream.close();
  }
  void CloseNow() {
    closing = true;
    stream.close();
    if (ws) ws->CloseNow();
  }
};

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::promise<void> done;
  uint16_t port = 0;
};

http::response<http::string_body> ToBeast(HttpResponse r, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.body() = std::move(r.body);
  res.prepare_payload();
  return res;
}

}  // namespace

class ApiServer::Impl {
 public:
  Impl(std::shared_ptr<Configurable> configurable, EventRouter& events, Options options)
      : configurable_(std::move(configurable)),
        events_(events),
        options_(std::move(options)),
        logger_(log::Default().With({{"component", "api"}})) {}

  ~Impl() {
    Stop();
    std::list<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(connMu_);
      all.swap(connections_);
    }
    for (auto& c : all) asio::post(*c->io, [p = c.get()] { p->CloseNow(); });
    for (auto& c : all) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  void Start(const config::ApiConfig& api) {
    std::lock_guard lock(serverMu_);
    config_ = api;
    if (!api.Enabled) {
      logger_.Warn("not enabled");
      return;
    }
    logger_.Debug("starting", {{"port", api.Port}});
    if (listener_) stopLocked();
    auto l = std::make_unique<Listener>();
    if (Error err = listen(*l, api.Port)) {
      // The API stays down until the next start; routing goes on.
      logger_.Error("server error", {{"error", err}});
      return;
    }
    Listener* lp = l.get();
    l->thread = std::thread([this, lp] {
      try {
        asio::co_spawn(lp->io, acceptLoop(*lp), [this](std::exception_ptr e) {
          if (e) logger_.Error("server error", {{"error", ExceptionText(e)}});
        });
        lp->io.run();
      } catch (...) {
        logger_.Error("server error", {{"error", ExceptionText(std::current_exception())}});
      }
      lp->done.set_value();
    });
    port_ = l->port;
    listener_ = std::move(l);
  }

  void Stop() {
    std::lock_guard lock(serverMu_);
    stopLocked();
  }

  uint16_t Port() const { return port_; }

 private:
  void stopLocked() {
    if (!listener_) return;
    logger_.Debug("stopping");
    std::unique_ptr<Listener> l = std::move(listener_);
    port_ = 0;
    asio::post(l->io, [lp = l.get()] {
      beast::error_code ec;
      lp->acceptor.close(ec);
    });
    if (l->done.get_future().wait_for(kStopTimeout) != std::future_status::ready) l->io.stop();
    l->thread.join();
    // Idle keep-alive connections go now; busy ones after their answer.
    std::lock_guard lock(connMu_);
    for (auto& c : connections_) {
      if (c->upgraded) continue;
      c->closing = true;
      asio::post(*c->io, [p = c.get()] { p->CloseIfIdle(); });
    }
  }

  Error listen(Listener& l, int64_t port) {
    const std::string where = "listen tcp " + options_.listenAddress + ":" + std::to_string(port);
    if (port < 0 || port > 65535) return Error::New(where + ": invalid port");
    beast::error_code ec;
    tcp::endpoint ep;
    if (options_.listenAddress.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
      l.acceptor.open(ep.protocol(), ec);
      if (!ec) {
        l.acceptor.set_option(asio::ip::v6_only(false), ec);
      } else {
        // No IPv6 here: all IPv4 addresses will do.
        ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
        ec.clear();
        l.acceptor.open(ep.protocol(), ec);
      }
    } else {
      auto addr = asio::ip::make_address(options_.listenAddress, ec);
      if (ec) return Error::New(where + ": " + ec.message());
      ep = tcp::endpoint(addr, static_cast<uint16_t>(port));
      l.acceptor.open(ep.protocol(), ec);
    }
    if (ec) return Error::New(where + ": socket: " + ec.message());
    CloseOnExec(l.acceptor.native_handle());
    l.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    l.acceptor.bind(ep, ec);
    if (ec) return Error::New(where + ": bind: " + ec.message());
    l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::New(where + ": listen: " + ec.message());
    l.port = l.acceptor.local_endpoint(ec).port();
    return Error();
  }

  asio::awaitable<void> acceptLoop(Listener& l) {
    for (;;) {
      auto c = std::make_shared<Connection>();
      auto [ec] = co_await l.acceptor.async_accept(c->stream.socket(), kUseTuple);
      if (!l.acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        asio::steady_timer wait(l.io, kAcceptRetryDelay);
        co_await wait.async_wait(kUseTuple);
        continue;
      }
      addConnection(std::move(c));
    }
  }

  void addConnection(std::shared_ptr<Connection> c) {
    ConfigureSocket(c->stream.socket());
    std::lock_guard lock(connMu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (connections_.size() >= kMaxConnections) {
      c->stream.close();
      return;
    }
    connections_.push_back(c);
    c->thread = std::thread([this, c] { runConnection(c); });
  }

  void runConnection(const std::shared_ptr<Connection>& c) {
    try {
      asio::co_spawn(*c->io, serveHttp(c), [this](std::exception_ptr e) {
        if (e) logger_.Error("connection error", {{"error", ExceptionText(e)}});
      });
      c->io->run();
    } catch (...) {
      logger_.Error("connection error", {{"error", ExceptionText(std::current_exception())}});
    }
    c->finished = true;
  }

  asio::awaitable<void> writeAndClose(Connection& c, HttpResponse r, unsigned version) {
    auto res = ToBeast(std::move(r), version);
    res.keep_alive(false);
    co_await http::async_write(c.stream, res, kUseTuple);
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.close();
  }

  asio::awaitable<void> serveHttp(std::shared_ptr<Connection> c) {
    static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
    beast::flat_buffer buffer;
    for (;;) {
      if (c->closing) break;
      if (buffer.size() == 0) {
        // Idle keep-alive connections wait without a limit; the header
        // time-out starts with the next request's first byte.
        c->idle = true;
        auto [ec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, kUseTuple);
        c->idle = false;
        if (ec || c->closing) break;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
      parser.body_limit(kMaxBodyBytes);
      c->stream.expires_after(options_.headerReadTimeout);
      auto [hec, hn] = co_await http::async_read_header(c->stream, buffer, parser, kUseTuple);
      c->stream.expires_never();
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await writeAndClose(*c, PlainError(431, "431 Request Header Fields Too Large"), 11);
        } else if (hec.category() == httpCategory && hec != http::error::end_of_stream &&
                   hec != http::error::partial_message) {
          co_await writeAndClose(*c, PlainError(400, "400 Bad Request"), 11);
        }
        break;
      }
      const unsigned version = parser.get().version();
      std::string path = RequestPath(parser.get().target());
      if (IsWebsocketPath(path)) {
        co_await serveWebsocket(c, parser.release());
        co_return;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> more{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(c->stream, more, kUseTuple);
        if (cec) break;
      }
      auto [bec, bn] = co_await http::async_read(c->stream, buffer, parser, kUseTuple);
      if (bec) {
        if (bec == http::error::body_limit) co_await writeAndClose(*c, PlainError(400, "Bad request"), version);
        break;
      }
      auto& req = parser.get();
      HttpRequest request{.method = std::string(req.method_string()), .path = std::move(path), .body = {}};
      request.body = std::move(req.body());
      auto res = ToBeast(HandleRequest(request, *configurable_), version);
      if (request.method == "HEAD") {
        // The length of the answer a GET would get, without its body.
        auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
      }
      const bool keepAlive = req.keep_alive() && !c->closing;
      res.keep_alive(keepAlive);
      auto [wec, wn] = co_await http::async_write(c->stream, res, kUseTuple);
      if (wec || !keepAlive) break;
    }
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.close();
  }

  asio::awaitable<void> serveWebsocket(std::shared_ptr<Connection> c, http::request<http::string_body> req) {
    c->upgraded = true;
    auto session = std::make_shared<WsSession>(c->io, std::move(c->stream), options_);
    c->ws = session;
    auto& ws = session->Stream();
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = kWebsocketHandshakeTimeout,
        .idle_timeout = options_.websocketIdleTimeout,
        .keep_alive_pings = true,
    });
    ws.read_message_max(kMaxWebsocketMessageBytes);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    auto [aec] = co_await ws.async_accept(req, kUseTuple);
    if (aec) {
      logger_.Error("websocket upgrade error", {{"error", aec.message()}});
      session->CloseNow();
      co_return;
    }
    // Unsubscribed on every way out, an exception included.
    struct Subscription {
      EventRouter& events;
      std::shared_ptr<WsSession> session;
      std::shared_ptr<WebsocketEventDestination> destination;
      ~Subscription() {
        // Wake any sender first: a broadcast waiting for room holds the bus
        // lock that unsubscribing needs.
        session->MarkClosed();
        events.RemoveEventDestination(destination.get());
        session->CloseNow();
      }
    } subscription{events_, session, std::make_shared<WebsocketEventDestination>(session)};
    events_.AddEventDestination(subscription.destination);
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, rn] = co_await ws.async_read(buffer, kUseTuple);
      if (rec) break;
      std::string payload = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      HandleClientMessage(ws.got_text() ? kTextOpcode : kBinaryOpcode, payload, events_,
                          subscription.destination.get(), logger_);
    }
  }

  std::shared_ptr<Configurable> configurable_;
  EventRouter& events_;
  const Options options_;
  log::Logger logger_;

  std::mutex serverMu_;
  config::ApiConfig config_;
  std::unique_ptr<Listener> listener_;
  std::atomic<uint16_t> port_{0};

  std::mutex connMu_;
  std::list<std::shared_ptr<Connection>> connections_;
};

ApiServer::ApiServer(std::shared_ptr<Configurable> configurable, EventRouter& events, Options options)
    : impl_(std::make_unique<Impl>(std::move(configurable), events, std::move(options))) {}
ApiServer::~ApiServer() = default;
void ApiServer::Start(const config::ApiConfig& api) { impl_->Start(api); }
void ApiServer::Stop() { impl_->Stop(); }
uint16_t ApiServer::Port() const { return impl_->Port(); }

}  // namespace velmora::api
