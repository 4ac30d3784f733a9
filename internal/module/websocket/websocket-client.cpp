// websocket.client: keeps one WebSocket connection (ws or wss) to a server;
// every text message is a string input, every binary message a bytes input,
// and outputs go back as messages of their kind.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/common/coerce.hpp"
#include "internal/config/param-table.hpp"
#include "internal/module/module.hpp"

namespace velmora::module {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr const char* kType = "websocket.client";
constexpr std::chrono::milliseconds kRetryPause{2000};
// Dial, TLS and upgrade together; a server that accepts and stays silent
// must not hold the start loop.
constexpr std::chrono::seconds kHandshakeTimeout{10};
// How long a stop waits for the server to answer the close frame.
constexpr std::chrono::milliseconds kCloseTimeout{1000};
// A server that stops reading must not hold route tasks forever.
constexpr std::chrono::seconds kWriteTimeout{10};
// Larger messages (one frame or many) end the connection before their
// payload is buffered.
constexpr size_t kMaxMessageSize = size_t{16} << 20;

struct Params {
  std::string URL;
};

const config::ParamTable<Params> kParams(kType, config::String("url", &Params::URL).Title("URL").Required());

const Error& errNotSetup() {
  static const Error e = Error::New("websocket.client client is not setup");
  return e;
}

// The parts of a ws or wss URL that dialling needs.
struct WsURL {
  std::string Text;    // as configured
  std::string Scheme;  // lower case
  std::string Host;    // without the brackets of an IPv6 literal
  std::string Port;    // given, or the scheme's
  std::string Target;  // path and query; "/" when empty
  bool DefaultPort = true;

  bool Secure() const { return Scheme == "wss"; }
  // The Host header: the port only when it is not the scheme's.
  std::string HostHeader() const {
    std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    return DefaultPort ? h : h + ":" + Port;
  }
};

Error parseError(std::string_view text, std::string_view reason) {
  return Error::New("parse \"" + std::string(text) + "\": " + std::string(reason));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment].
// A text without a scheme parses with an empty one (refused by the caller).
Result<WsURL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return parseError(text, "invalid character in URL");
    }
  }
  WsURL u;
  u.Text = std::string(text);
  std::string_view rest = text;
  size_t colon = rest.find(':');
  bool hasScheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
  for (size_t i = 0; hasScheme && i < colon; ++i) {
    char c = rest[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') hasScheme = false;
  }
  if (!hasScheme) return u;
  u.Scheme = lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return parseError(text, "missing host");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return parseError(text, "invalid port \"" + std::string(after) + "\" after host");
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    u.Host = std::string(authority.substr(0, c));
    port = authority.substr(c + 1);
  } else {
    u.Host = std::string(authority);
  }
  if (!port.empty()) {
    bool digits = port.size() <= 5;
    for (char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits || std::stoul(std::string(port)) > 65535) {
      return parseError(text, "invalid port \":" + std::string(port) + "\" after host");
    }
    u.Port = std::string(port);
    u.DefaultPort = false;
  }
  if (u.Host.empty()) return parseError(text, "missing host");
  if (u.Port.empty()) u.Port = u.Scheme == "wss" ? "443" : "80";
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  u.Target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

Error fromCode(const error_code& ec) {
  if (ec == websocket::error::message_too_big) {
    return Error::New("message larger than the limit of " + std::to_string(kMaxMessageSize) + " bytes");
  }
  return Error::New(ec.message());
}

// A result that the io thread hands to a waiting thread. Wake (from a
// context's cancellation) ends a wait early without a result.
template <typename T>
class Pending {
 public:
  void Set(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // The result, or none when woken first.
  std::optional<T> WaitOrWake() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || woken_; });
    return value_;
  }
  // The result, or none when the deadline passed first.
  std::optional<T> WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return value_.has_value(); });
    return value_;
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool woken_ = false;
};

struct Message {
  Error err;
  bool binary = false;
  Bytes data;
};

// One connection. Every operation on the stream runs on the io thread;
// other threads only post to it, and learn the outcome through Pending.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Open(std::shared_ptr<Pending<Error>> done) = 0;
  virtual void Read(std::shared_ptr<Pending<Message>> done) = 0;
  virtual void Write(bool binary, std::shared_ptr<const Bytes> data, std::shared_ptr<Pending<Error>> done) = 0;
  // Sends a close frame; the pending read ends when the server answers.
  virtual void Close() = 0;
  // Closes the socket: every pending operation ends at once.
  virtual void Abort() = 0;

  // A broken connection takes no more writes; Output gets its error.
  void MarkBroken(Error err) {
    std::lock_guard lock(mu_);
    if (!broken_) broken_ = std::move(err);
  }
  std::optional<Error> Broken() const {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> broken_;
};

template <typename Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  template <typename... StreamArgs>
  Session(asio::io_context& ioc, const WsURL& url, StreamArgs&&... args)
      : ioc_(ioc), url_(url), resolver_(ioc), ws_(std::forward<StreamArgs>(args)...) {}

  void Open(std::shared_ptr<Pending<Error>> done) override {
    post([this, done] {
      resolver_.async_resolve(url_.Host, url_.Port,
                              [this, self = this->shared_from_this(), done](error_code ec, tcp::resolver::results_type r) {
                                if (ec) return done->Set(fromCode(ec));
                                connect(r, done);
                              });
    });
  }

  void Read(std::shared_ptr<Pending<Message>> done) override {
    post([this, done] {
      ws_.async_read(buffer_, [this, self = this->shared_from_this(), done](error_code ec, size_t) {
        Message m;
        if (ec) {
          m.err = fromCode(ec);
        } else {
          m.binary = ws_.got_binary();
          auto data = buffer_.cdata();
          const auto* p = static_cast<const uint8_t*>(data.data());
          m.data.assign(p, p + data.size());
        }
        buffer_.consume(buffer_.size());
        done->Set(std::move(m));
      });
    });
  }

  void Write(bool binary, std::shared_ptr<const Bytes> data, std::shared_ptr<Pending<Error>> done) override {
    post([this, binary, data, done] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(*data), [self = this->shared_from_this(), data, done](error_code ec, size_t) {
        done->Set(ec ? fromCode(ec) : Error());
      });
    });
  }

  void Close() override {
    post([this] {
      if (!open_ || closing_) return abortNow();
      closing_ = true;
      websocket::stream_base::timeout t{};
      t.handshake_timeout = kCloseTimeout;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_.set_option(t);
      ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](error_code) {});
    });
  }

  void Abort() override {
    post([this] { abortNow(); });
  }

 private:
  template <typename F>
  void post(F f) {
    asio::post(ioc_, [self = this->shared_from_this(), f = std::move(f)]() mutable { f(); });
  }

  void abortNow() {
    error_code ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void connect(const tcp::resolver::results_type& results, std::shared_ptr<Pending<Error>> done) {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(kHandshakeTimeout);
    lowest.async_connect(results, [this, self = this->shared_from_this(), done](error_code ec, const tcp::endpoint&) {
      if (ec) return done->Set(fromCode(ec));
      if constexpr (kTLS) {
        tlsHandshake(done);
      } else {
        upgrade(done);
      }
    });
  }

  void tlsHandshake(std::shared_ptr<Pending<Error>> done) {
    if constexpr (kTLS) {
      auto& tls = ws_.next_layer();
      error_code ec;
      // Names go out as SNI; an IP literal is matched against the
      // certificate's IP entries instead.
      asio::ip::make_address(url_.Host, ec);
      if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), url_.Host.c_str())) {
        return done->Set(Error::New("websocket.client unable to set the TLS server name"));
      }
      tls.set_verify_mode(ssl::verify_peer, ec);
      if (!ec) tls.set_verify_callback(ssl::host_name_verification(url_.Host), ec);
      if (ec) return done->Set(fromCode(ec));
      tls.async_handshake(ssl::stream_base::client, [this, self = this->shared_from_this(), done](error_code ec) {
        if (ec) return done->Set(fromCode(ec));
        upgrade(done);
      });
    }
  }

  void upgrade(std::shared_ptr<Pending<Error>> done) {
    // The WebSocket layer keeps its own time from here on.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kMaxMessageSize);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "velmora"); }));
    ws_.async_handshake(url_.HostHeader(), url_.Target, [this, self = this->shared_from_this(), done](error_code ec) {
      if (ec) return done->Set(fromCode(ec));
      open_ = true;
      done->Set(Error());
    });
  }

  asio::io_context& ioc_;
  const WsURL url_;
  tcp::resolver resolver_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool closing_ = false;
};

// The thread that runs every connection of one Start. Dropping it lets the
// handlers still queued run to their end first.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { run(); }) {}
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::io_context& Context() { return ioc_; }

 private:
  void run() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (...) {
        // A handler that throws loses its operation, not the thread; its
        // waiter hears of it when the connection is aborted.
      }
    }
  }
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class WebSocketClient final : public ModuleBase, public OutputModule {
 public:
  WebSocketClient(config::ModuleConfig cfg, WsURL url) : ModuleBase(std::move(cfg)), URL(std::move(url)) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    std::optional<ssl::context> tls;
    if (URL.Secure()) {
      // The system's roots; SSL_CERT_FILE and SSL_CERT_DIR replace them.
      try {
        tls.emplace(ssl::context::tls_client);
      } catch (const std::exception& e) {
        return Error::New(std::string("websocket.client tls error: ") + e.what());
      }
      error_code ec;
      tls->set_default_verify_paths(ec);
      if (ec) logger_.Error("connection error", {{"error", fromCode(ec)}});
    }
    {
      IoThread io;
      while (!ctx.Done()) {
        auto conn = SetupConn(ctx, io.Context(), tls ? &*tls : nullptr);
        if (!conn) {
          if (!ctx.Done()) logger_.Error("connection error", {{"error", conn.error()}});
        } else {
          readLoop(ctx);
        }
        if (ctx.WaitFor(kRetryPause)) break;
      }
      // Output holds the write lock while it uses the connection, so once
      // both locks are ours no task can touch a session of this io thread.
      std::shared_ptr<Connection> last;
      {
        std::lock_guard lock(connMu_);
        last = conn_;
      }
      if (last) {
        last->MarkBroken(Error::New("websocket.client is stopped"));
        last->Abort();
      }
      std::lock_guard write(writeMu_);
      std::lock_guard lock(connMu_);
      conn_.reset();
    }
    EndStart();
    return Error();
  }

  Error Output(const Context&, const Value& payload) override {
    if (auto bytes = GetAnyAsByteSlice(payload)) return outputBytes(bytes->AsBytes());
    if (payload.Is(Kind::String)) return outputString(payload.AsString());
    return Error::New("websocket.client payload must be string or []byte");
  }

  const WsURL URL;

 private:
  // Dials the server; the connection is kept (in conn_) only when the
  // upgrade succeeded. A stop ends a dial in progress.
  Result<std::shared_ptr<Connection>> SetupConn(const Context& ctx, asio::io_context& ioc, ssl::context* tls) {
    std::shared_ptr<Connection> conn;
    try {
      if (tls) {
        conn = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(ioc, URL, ioc, *tls);
      } else {
        conn = std::make_shared<Session<beast::tcp_stream>>(ioc, URL, ioc);
      }
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    auto done = std::make_shared<Pending<Error>>();
    auto hook = ctx.OnDone([done] { done->Wake(); });
    conn->Open(done);
    auto result = done->WaitOrWake();
    if (!result) {
      conn->Abort();
      result = done->Wait();
    }
    if (*result) return *result;
    std::lock_guard lock(connMu_);
    conn_ = conn;
    return conn;
  }

  void readLoop(const Context& ctx) {
    std::shared_ptr<Connection> current;
    {
      std::lock_guard lock(connMu_);
      current = conn_;
    }
    if (!current) {
      logger_.Error("websocket connection is not established");
      return;
    }
    Connection& conn = *current;
    // The protocol layer answers pings and closes itself and hands over
    // only text and binary messages, so no other message type reaches here.
    while (!ctx.Done()) {
      auto done = std::make_shared<Pending<Message>>();
      auto hook = ctx.OnDone([done] { done->Wake(); });
      conn.Read(done);
      auto m = done->WaitOrWake();
      if (!m) {
        // Stopping: a close frame first, the socket if the server is slow.
        conn.MarkBroken(Error::New("websocket.client is stopped"));
        conn.Close();
        m = done->WaitUntil(Clock::now() + 2 * kCloseTimeout);
        if (!m) {
          conn.Abort();
          m = done->Wait();
        }
        return;
      }
      if (m->err) {
        conn.MarkBroken(m->err);
        conn.Abort();
        if (!ctx.Done()) logger_.Error("read error", {{"error", m->err}});
        return;
      }
      RouteIO* r = router();
      if (!r) {
        logger_.Error("input received but no router is configured");
        continue;
      }
      if (m->binary) {
        r->HandleInput(ctx, Id(), Value::OfBytes(std::move(m->data)));
      } else {
        r->HandleInput(ctx, Id(), Value::OfString(std::string(m->data.begin(), m->data.end())));
      }
    }
  }

  Error outputBytes(const Bytes& data) { return send(true, std::make_shared<const Bytes>(data)); }
  Error outputString(const std::string& text) {
    return send(false, std::make_shared<const Bytes>(text.begin(), text.end()));
  }

  // One message at a time: the next waits until this one is written.
  Error send(bool binary, std::shared_ptr<const Bytes> data) {
    std::lock_guard write(writeMu_);
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(connMu_);
      conn = conn_;
    }
    if (!conn) return errNotSetup();
    if (auto broken = conn->Broken()) return *broken;
    auto done = std::make_shared<Pending<Error>>();
    conn->Write(binary, std::move(data), done);
    if (auto err = done->WaitUntil(Clock::now() + kWriteTimeout)) return *err;
    // The write may still be half sent: the connection cannot carry
    // another message, so the start loop redials.
    Error err = Error::New("websocket.client write timed out");
    conn->MarkBroken(err);
    conn->Abort();
    (void)done->Wait();  // the write ends with the abort; its error is the one above
    return err;
  }

  // Taken by Output for a whole send, and by the end of Start before the
  // io thread goes.
  std::mutex writeMu_;
  std::mutex connMu_;
  // The last connection (also a broken one) until a new one replaces it.
  std::shared_ptr<Connection> conn_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto p = kParams.Read(cfg.Params);
  if (!p) return p.error();
  auto url = ParseURL(p->URL);
  if (!url) return Error::Wrap("websocket.client url error: %w", url.error());
  if (url->Scheme != "ws" && url->Scheme != "wss") {
    return Error::New("websocket.client url error: scheme must be ws or wss");
  }
  return std::shared_ptr<Module>(std::make_shared<WebSocketClient>(cfg, std::move(url).value()));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "WebSocket Client", .Description = "", .ParamsSchema = kParams.Schema(), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
