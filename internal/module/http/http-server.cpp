// http.server: every HTTP request is one input. A route answers it by
// sending an HTTPResponse back to this module (router.output); when none
// does, the module reports the routing outcome as JSON.
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/config/param-table.hpp"
#include "internal/module/http/http-request.hpp"
#include "internal/module/module.hpp"
#include "internal/processor/http/http-records.hpp"
#include "lib/httpd/httpd.hpp"
#include "lib/httpd/url.hpp"
#include "lib/json/json.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "http.server";
constexpr int64_t kDefaultMaxBodySize = 10 << 20;
// On Stop, answers of requests whose routes are ending may take this long
// to go out before their connections are cut.
constexpr std::chrono::milliseconds kStopGrace{2000};
// Routes run on the io thread that read their request; a route that blocks
// (a web request, a sleep) keeps its thread and a fresh one serves the
// others. This many requests may be blocked in routes at once; more wait.
constexpr size_t kMaxWorkers = 256;
// One io thread: a second one only adds contention on the scheduler.
constexpr size_t kIoThreads = 1;
constexpr std::string_view kHTTPResponseType = "processor.HTTPResponse";

struct Params {
  int64_t Port = 0;
  int64_t MaxBodySize = 0;
};

const config::ParamTable<Params> kParams(
    kType, config::Int("port", &Params::Port).Title("Port").Minimum(1024).Maximum(65535).Required(),
    config::Int("maxBodySize", &Params::MaxBodySize)
        .Title("Max Body Size")
        .Description("largest request body in bytes; larger ones are answered 413")
        .Default(kDefaultMaxBodySize)
        .Minimum(0));

// The context key under which a request's response writer travels.
struct HTTPServerContextKey {
  const char* name;
};
const HTTPServerContextKey httpServerContextKey{"responseWriter"};

// The response writer of one request as routes see it: the first answer
// written through it wins.
class HTTPServerResponseWriter {
 public:
  // False when an answer was written already.
  bool Write(int64_t status, const Bytes& body) const {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    response_.result(static_cast<unsigned>(status));
    response_.body().assign(body.begin(), body.end());
    return true;
  }
  bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::optional<httpd::Response> Take() const {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return std::move(response_);
  }

 private:
  // Shared through the context, which holds its values as const.
  mutable std::mutex mu_;
  mutable bool done_ = false;
  mutable httpd::Response response_{httpd::http::status::ok, 11};
};

void AppendNullableError(std::string& out, const Error& err) {
  if (err) {
    json::AppendString(out, err.Message());
  } else {
    out += "null";
  }
}

// IOResponseData: keys in this order, HTML-safe escapes, a line feed.
httpd::Response Report(unsigned status, std::string_view message, const std::vector<RouteIOError>* ioErrors) {
  std::string body = "{\"ioErrors\":";
  if (ioErrors) {
    body += '[';
    for (size_t i = 0; i < ioErrors->size(); ++i) {
      const RouteIOError& e = (*ioErrors)[i];
      if (i) body += ',';
      body += "{\"index\":" + std::to_string(e.Index) + ",\"outputError\":";
      AppendNullableError(body, e.OutputError);
      body += ",\"processError\":";
      AppendNullableError(body, e.ProcessError);
      body += ",\"inputError\":";
      AppendNullableError(body, e.InputError);
      body += '}';
    }
    body += ']';
  } else {
    body += "null";
  }
  body += ",\"message\":";
  json::AppendString(body, message);
  body += ",\"status\":";
  json::AppendString(body, status == 200 ? "ok" : "error");
  body += "}\n";
  httpd::Response r{static_cast<httpd::http::status>(status), 11};
  r.body() = std::move(body);
  return r;
}

httpd::Response PlainAnswer(httpd::http::status status, std::string_view text) {
  httpd::Response r{status, 11};
  r.set(httpd::http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::string(text) + "\n";
  return r;
}

// "127.0.0.1:53422", "[::1]:53422". IPv4 by hand: the library's formatting
// goes through sprintf, a tenth of the cost of a whole request.
std::string RemoteAddress(const httpd::tcp::endpoint& remote) {
  auto addr = remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v4()) {
    char buf[24];
    char* p = buf;
    const auto bytes = addr.to_v4().to_bytes();
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) *p++ = '.';
      p = std::to_chars(p, buf + sizeof buf, bytes[i]).ptr;
    }
    out.assign(buf, p);
  } else {
    out = "[" + addr.to_v6().to_string() + "]";
  }
  out += ':';
  out += std::to_string(remote.port());
  return out;
}

Value RequestValue(httpd::Request& req, const httpd::tcp::endpoint& remote) {
  auto r = std::make_shared<HTTPRequest>();
  r->Method = std::string(req.method_string());
  r->URL = std::string(req.target());
  httpd::Target target = httpd::SplitTarget(req.target());
  r->Path = std::move(target.path);
  Map query;
  for (auto& [k, v] : httpd::ParseQuery(target.rawQuery)) {
    if (!query.Contains(k)) query.Set(k, Value::OfString(std::move(v)));
  }
  r->RawQuery = std::move(target.rawQuery);
  r->Query = Value::OfMap(std::move(query));
  Map header;
  for (const auto& field : req) {
    std::string name = httpd::CanonicalHeaderName(field.name_string());
    const Value* had = header.Find(name);
    std::string value = had ? had->AsString() + ", " + std::string(field.value()) : std::string(field.value());
    header.Set(std::move(name), Value::OfString(std::move(value)));
  }
  r->Header = Value::OfMap(std::move(header));
  r->Host = std::string(req[httpd::http::field::host]);
  r->Proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r->RemoteAddr = RemoteAddress(remote);
  const std::string& body = req.body();
  r->ContentLength = static_cast<int64_t>(body.size());
  r->Body = Value::OfBytes(Bytes(body.begin(), body.end()));
  return Value::OfRecord(r);
}

class HTTPServer final : public ModuleBase, public OutputModule {
 public:
  HTTPServer(config::ModuleConfig cfg, uint16_t port, uint64_t maxBodySize)
      : ModuleBase(std::move(cfg)), Port(port), MaxBodySize(maxBodySize) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    std::shared_ptr<httpd::Server> server;
    {
      httpd::Runtime runtime({.ioThreads = kIoThreads, .maxWorkers = kMaxWorkers, .inlineHandlers = true});
      httpd::Limits limits;
      limits.maxBodyBytes = MaxBodySize;
      auto listening = httpd::Server::Listen(runtime, "", Port, limits, handler());
      if (!listening) return listening.error();
      server = std::move(listening).value();
      ctx.Wait();
      // Requests whose routes are still running get their answers, as far
      // as the grace allows; the runtime then waits for their workers.
      server->Close(false);
      auto end = std::chrono::steady_clock::now() + kStopGrace;
      while (server->Connections() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server->Close(true);
      // Before the runtime it was made on: its timers belong to that
      // runtime's io context.
      server.reset();
    }
    EndStart();
    return Error();
  }

  Error Output(const Context& ctx, const Value& payload) override {
    auto writer = ctx.Value<HTTPServerResponseWriter>(&httpServerContextKey);
    if (!writer) return Error::New("http.server output must originate from an http.server input");
    // Known by its description, so that this module needs nothing of the
    // processors that make the record.
    if (!payload.Is(Kind::Record) || payload.AsRecord().Type().typeName != kHTTPResponseType) {
      return Error::New("http.server is only able to output HTTPResponse");
    }
    const auto& response = static_cast<const processor::HTTPResponse&>(payload.AsRecord());
    if (writer->Done()) return Error::New("http.server response writer has already been written to");
    // The server cannot put any other number on the status line.
    if (response.Status < 100 || response.Status > 999) {
      return Error::New("http.server response status " + std::to_string(response.Status) +
                        " is not a valid HTTP status code (100 to 999)");
    }
    if (!writer->Write(response.Status, response.Body)) {
      return Error::New("http.server response writer has already been written to");
    }
    return Error();
  }

  const uint16_t Port;
  const uint64_t MaxBodySize;

 private:
  httpd::Handler handler() {
    return httpd::Handler{
        .serve = [this](httpd::Request& req, const httpd::tcp::endpoint& remote) { return serveHTTP(req, remote); },
        .failure =
            [](httpd::Failure f) {
              using httpd::http::status;
              switch (f) {
                case httpd::Failure::BadRequest:
                case httpd::Failure::BadBody: return PlainAnswer(status::bad_request, "Bad request");
                case httpd::Failure::HeaderTooLarge:
                  return PlainAnswer(status::request_header_fields_too_large, "Request header fields too large");
                case httpd::Failure::BodyTooLarge:
                  return PlainAnswer(status::payload_too_large, "Request body too large");
                case httpd::Failure::ServiceUnavailable: break;
              }
              return PlainAnswer(status::service_unavailable, "Service unavailable");
            },
        .wantsUpgrade = nullptr,
        .upgrade = nullptr,
    };
  }

  // ServeHTTP: one request, one input.
  httpd::Response serveHTTP(httpd::Request& req, const httpd::tcp::endpoint& remote) {
    auto writer = std::make_shared<HTTPServerResponseWriter>();
    RouteIO* r = router();
    if (!r) return Report(500, "no router registered", nullptr);
    Context ctx = moduleContext().WithValue(&httpServerContextKey, writer);
    HandleInputResult result = r->HandleInput(ctx, Id(), RequestValue(req, remote));
    if (auto answered = writer->Take()) return std::move(*answered);
    if (!result.matched) return Report(404, "no matching routes found", nullptr);
    if (!result.errors.empty()) return Report(500, "routing failed", &result.errors);
    return Report(200, "routing successful", nullptr);
  }
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto p = kParams.Read(cfg.Params);
  if (!p) return p.error();
  return std::shared_ptr<Module>(std::make_shared<HTTPServer>(cfg, static_cast<uint16_t>(p->Port),
                                                              static_cast<uint64_t>(p->MaxBodySize)));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "HTTP Server", .Description = "", .ParamsSchema = kParams.Schema(), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
