// An asynchronous HTTP/1.1 server on Boost.Beast shared by the control API
// and the http.server module. A few io threads accept, read and write every
// connection; handlers, which may block for as long as they like (a
// configuration update, a whole route), run on a separate pool of workers,
// or inline on the io thread with a fresh io thread taking over when one
// blocks (Runtime::Options::inlineHandlers). No thread belongs to a
// connection, so running out of threads or descriptors never stops the
// accept loop.
//
// Every connection lives under time limits: its first request's header must
// be complete within headerTimeout of the accept, a later one's within
// headerTimeout of its first byte; a body within bodyTimeout of its header;
// an idle keep-alive connection is closed after idleTimeout. When
// maxConnections are open, a new one closes the oldest idle connection (one
// that has not sent a byte of its current request); with none idle, accepting
// pauses until one ends, which the limits above bound.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::httpd {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What the server answers on its own, before or instead of a handler.
enum class Failure {
  BadRequest,          // malformed request line or header
  BadBody,             // malformed body (a broken chunked encoding)
  HeaderTooLarge,      // request line and header beyond maxHeaderBytes
  BodyTooLarge,        // body beyond maxBodyBytes
  ServiceUnavailable,  // no worker could be had for the request
};

struct Limits {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds bodyTimeout{10000};
  std::chrono::milliseconds idleTimeout{30000};
  // A client that does not take its answer within this is dropped.
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxConnections = 1024;
  size_t maxHeaderBytes = 1 << 20;
  uint64_t maxBodyBytes = 10 << 20;
};

// The io threads and the workers. Servers come and go on one runtime; what
// they handed over (upgraded connections) stays on it until it is dropped.
class Runtime {
 public:
  struct Options {
    size_t ioThreads = 2;
    // Workers are started when requests need them and end after a while
    // without work; 0 makes every request fail with ServiceUnavailable.
    // With inlineHandlers, the number of handlers that may be blocked at
    // once (each holds a thread of its own).
    size_t maxWorkers = 256;
    // Handlers run on the io thread that read their request, which saves
    // two thread switches per request. One that runs longer than about a
    // millisecond (it blocks, or works hard) is left to finish on that
    // thread while a fresh io thread serves every other connection.
    bool inlineHandlers = false;
  };
  explicit Runtime(Options options);
  // Joins the workers (their handlers finish first), then stops the io threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  // Runs job on a worker; false when none could be had.
  bool Submit(std::function<void()> job);

  bool InlineHandlers() const;
  enum class Admission {
    Now,    // run the handler on this thread, then call EndHandler
    Later,  // maxWorkers handlers are blocked: try again shortly
    Never,  // no handler can ever run (maxWorkers 0)
  };
  // On an io thread, around a handler run inline.
  Admission BeginHandler();
  void EndHandler();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

struct Handler {
  // A worker thread; request carries the client's address. Exceptions become
  // a 500 answer.
  std::function<Response(Request& request, const tcp::endpoint& remote)> serve;
  // The server's own answers (status, headers, body); version and
  // keep-alive are set by the server.
  std::function<Response(Failure)> failure;
  // Optional, an io thread, after the header: a request for which upgrade
  // says true leaves the server with its socket and whatever was read past
  // the header; the callee owns the connection from then on.
  std::function<bool(const Request& header)> wantsUpgrade;
  std::function<void(tcp::socket socket, boost::beast::flat_buffer buffer, Request header)> upgrade;
};

class Server {
 public:
  // Binds and starts accepting. An empty address means every local address
  // (IPv6 and IPv4 where possible); port 0 lets the system choose.
  static Result<std::shared_ptr<Server>> Listen(Runtime& runtime, const std::string& address, int64_t port,
                                                Limits limits, Handler handler);
  virtual ~Server() = default;

  virtual uint16_t Port() const = 0;
  // Stops accepting (the port refuses connections when this returns) and
  // closes the connections that wait for or read a request. cutBusy also
  // closes those whose request is with its handler; otherwise they close
  // after their answer. Not from an io thread.
  virtual void Close(bool cutBusy) = 0;
  // Connections open, for tests and logs.
  virtual size_t Connections() const = 0;
};

}  // namespace velmora::httpd
