// The transport of the control API on the shared HTTP layer: handlers run on
// its workers, so a PUT that waits for the whole update holds up no other
// client; WebSocket connections stay on its io threads.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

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
#include "lib/httpd/httpd.hpp"

namespace velmora::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Limit on the WebSocket opening and closing handshakes.
constexpr std::chrono::seconds kWebsocketHandshakeTimeout{30};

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
// strand, and the queue through which any thread sends. The queue is the
// connection's write lock: frames go out one at a time, in order. A sender
// never waits: a full queue drops the event and counts it for this client.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, const Options& options, const log::Logger& logger)
      : io_(std::make_unique<Io>(std::move(socket))),
        sendTimeout_(options.eventSendTimeout),
        maxQueued_(options.maxQueuedEvents),
        logger_(logger) {}

  // The connection's strand, while the connection lives.
  websocket::stream<beast::tcp_stream>& Stream() { return io_->ws; }
  asio::any_io_executor Executor() const { return io_->ws.get_executor(); }

  // Any thread: ends the connection, if it has not ended yet.
  void PostClose() {
    std::lock_guard lock(mu_);
    if (!io_) return;
    asio::post(io_->ws.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  // Any thread; never waits.
  Error Send(std::string text) {
    uint64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (broken_) return broken_;
      if (queue_.size() >= maxQueued_) {
        ++dropped_;
        auto now = std::chrono::steady_clock::now();
        if (lastDropLog_ == std::chrono::steady_clock::time_point{} || now - lastDropLog_ >= kDropLogInterval) {
          lastDropLog_ = now;
          dropped = dropped_;
        }
      } else {
        queue_.push_back(std::move(text));
        if (!writing_) {
          writing_ = true;
          asio::post(io_->ws.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->writeNext();
          });
        }
      }
    }
    if (dropped) logger_.Warn("websocket client is not reading: events dropped", {{"dropped", dropped}});
    return Error();
  }

  // The connection has ended (the strand): sends fail from now on, and the
  // stream goes with the connection, since a destination the bus still
  // holds may outlive the io threads.
  void Release() {
    std::unique_ptr<Io> io;
    {
      std::lock_guard lock(mu_);
      if (!broken_) broken_ = Error::New("websocket connection closed");
      io.swap(io_);
    }
    if (io) closeStream(*io);
  }

  // The connection's strand.
  void CloseNow() {
    if (io_) closeStream(*io_);
  }

 private:
  // At most one "events dropped" line per client this often.
  static constexpr std::chrono::seconds kDropLogInterval{10};

  struct Io {
    explicit Io(tcp::socket&& socket) : ws(beast::tcp_stream(std::move(socket))), writeTimer(ws.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer writeTimer;
  };

  static void closeStream(Io& io) {
    io.writeTimer.cancel();
    // The stream's own idle timer would otherwise keep the connection alive.
    io.ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    beast::get_lowest_layer(io.ws).close();
  }

  void markBroken(Error reason) {
    std::lock_guard lock(mu_);
    if (!broken_) broken_ = std::move(reason);
  }

  void fail(Error reason) {
    markBroken(std::move(reason));
    CloseNow();
  }

  // The connection's strand: writes the next frame, taking the whole queue
  // at once.
  void writeNext() {
    if (!io_) return;
    if (batch_.empty()) {
      std::lock_guard lock(mu_);
      if (broken_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      batch_.swap(queue_);
    }
    current_ = std::move(batch_.front());
    batch_.pop_front();
    const uint64_t generation = ++writeGeneration_;
    io_->writeTimer.expires_after(sendTimeout_);
    io_->writeTimer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->writeGeneration_ || !self->writeInFlight_) return;
      self->fail(Error::New("websocket write timed out: the client is not reading"));
    });
    writeInFlight_ = true;
    io_->ws.text(true);
    io_->ws.async_write(asio::buffer(current_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writeInFlight_ = false;
      if (self->io_) self->io_->writeTimer.cancel();
      if (ec) {
        self->fail(Error::New("websocket write error: " + ec.message()));
        return;
      }
      self->writeNext();
    });
  }

  std::unique_ptr<Io> io_;  // written under mu_, on the strand
  const std::chrono::milliseconds sendTimeout_;
  const size_t maxQueued_;
  log::Logger logger_;

  std::mutex mu_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  Error broken_;
  uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point lastDropLog_{};

  // The connection's strand only.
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
  Error SendJSON(const Event&, const std::string& json) override { return session_->Send(json); }

 private:
  std::shared_ptr<WsSession> session_;
};

httpd::Response ToBeast(HttpResponse r) {
  httpd::Response res{static_cast<http::status>(r.status), 11};
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.body() = std::move(r.body);
  return res;
}

}  // namespace

class ApiServer::Impl {
 public:
  Impl(std::shared_ptr<Configurable> configurable, EventRouter& events, Options options)
      : configurable_(std::move(configurable)),
        events_(events),
        options_(std::move(options)),
        logger_(log::Default().With({{"component", "api"}})),
        runtime_(std::make_unique<httpd::Runtime>(httpd::Runtime::Options{.ioThreads = kIoThreads, .maxWorkers = kMaxWorkers})) {}

  ~Impl() {
    Stop();
    {
      std::unique_lock lock(sessionsMu_);
      for (auto& weak : sessions_) {
        if (auto s = weak.lock()) s->PostClose();
      }
      // Each one unsubscribes on its way out.
      sessionsDone_.wait_for(lock, kStopTimeout, [&] { return liveSessions_ == 0; });
    }
    runtime_.reset();
  }

  void Start(const config::ApiConfig& api) {
    std::lock_guard lock(serverMu_);
    config_ = api;
    if (!api.Enabled) {
      logger_.Warn("not enabled");
      return;
    }
    logger_.Debug("starting", {{"port", api.Port}});
    if (server_) stopLocked();
    auto server = httpd::Server::Listen(*runtime_, options_.listenAddress, api.Port, limits(), handler());
    if (!server) {
      // The API stays down until the next start; routing goes on.
      logger_.Error("server error", {{"error", server.error()}});
      return;
    }
    server_ = std::move(server).value();
    port_ = server_->Port();
  }

  void Stop() {
    std::lock_guard lock(serverMu_);
    stopLocked();
  }

  uint16_t Port() const { return port_; }

 private:
  // Handlers may block (a PUT for the whole update) on a worker; the io
  // threads only move bytes.
  static constexpr size_t kIoThreads = 2;
  static constexpr size_t kMaxWorkers = 64;

  httpd::Limits limits() const {
    return httpd::Limits{
        .headerTimeout = options_.headerReadTimeout,
        .bodyTimeout = options_.bodyReadTimeout,
        .idleTimeout = options_.idleTimeout,
        .writeTimeout = httpd::Limits{}.writeTimeout,
        .maxConnections = options_.maxConnections,
        .maxHeaderBytes = kMaxHeaderBytes,
        .maxBodyBytes = kMaxBodyBytes,
    };
  }

  httpd::Handler handler() {
    return httpd::Handler{
        .serve =
            [this](httpd::Request& req, const tcp::endpoint&) {
              HttpRequest request{.method = std::string(req.method_string()),
                                  .path = RequestPath(req.target()),
                                  .body = std::move(req.body())};
              return ToBeast(HandleRequest(request, *configurable_));
            },
        .failure =
            [](httpd::Failure f) {
              switch (f) {
                case httpd::Failure::HeaderTooLarge:
                  return ToBeast(PlainError(431, "431 Request Header Fields Too Large"));
                case httpd::Failure::BadRequest:
                  return ToBeast(PlainError(400, "400 Bad Request"));
                case httpd::Failure::ServiceUnavailable:
                  return ToBeast(PlainError(503, "Service unavailable"));
                case httpd::Failure::BadBody:
                case httpd::Failure::BodyTooLarge:
                  break;
              }
              // An unreadable body, as the update handler words it.
              return ToBeast(PlainError(400, "Bad request"));
            },
        .wantsUpgrade = [](const httpd::Request& req) { return IsWebsocketPath(RequestPath(req.target())); },
        .upgrade =
            [this](tcp::socket socket, beast::flat_buffer, httpd::Request req) {
              auto session = std::make_shared<WsSession>(std::move(socket), options_, logger_);
              {
                std::lock_guard lock(sessionsMu_);
                sessions_.remove_if([](const std::weak_ptr<WsSession>& w) { return w.expired(); });
                sessions_.push_back(session);
                ++liveSessions_;
              }
              asio::co_spawn(session->Executor(), serveWebsocket(session, std::move(req)), [this](std::exception_ptr e) {
                if (e) logger_.Error("connection error", {{"error", ExceptionText(e)}});
                std::lock_guard lock(sessionsMu_);
                --liveSessions_;
                sessionsDone_.notify_all();
              });
            },
    };
  }

  void stopLocked() {
    if (!server_) return;
    logger_.Debug("stopping");
    // Idle connections go now; busy ones after their answer (a PUT that
    // restarts this very server answers on its old connection).
    server_->Close(false);
    server_.reset();
    port_ = 0;
  }

  asio::awaitable<void> serveWebsocket(std::shared_ptr<WsSession> session, httpd::Request req) {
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
      session->Release();
      co_return;
    }
    // Unsubscribed on every way out, an exception included.
    struct Subscription {
      EventRouter& events;
      std::shared_ptr<WsSession> session;
      std::shared_ptr<WebsocketEventDestination> destination;
      ~Subscription() {
        session->Release();
        events.RemoveEventDestination(destination.get());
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

  std::mutex sessionsMu_;
  std::condition_variable sessionsDone_;
  std::list<std::weak_ptr<WsSession>> sessions_;
  size_t liveSessions_ = 0;

  std::mutex serverMu_;
  config::ApiConfig config_;
  std::shared_ptr<httpd::Server> server_;
  std::atomic<uint16_t> port_{0};

  // Last: dropping it joins the threads that run everything above.
  std::unique_ptr<httpd::Runtime> runtime_;
};

ApiServer::ApiServer(std::shared_ptr<Configurable> configurable, EventRouter& events, Options options)
    : impl_(std::make_unique<Impl>(std::move(configurable), events, std::move(options))) {}
ApiServer::~ApiServer() = default;
void ApiServer::Start(const config::ApiConfig& api) { impl_->Start(api); }
void ApiServer::Stop() { impl_->Stop(); }
uint16_t ApiServer::Port() const { return impl_->Port(); }

}  // namespace velmora::api
