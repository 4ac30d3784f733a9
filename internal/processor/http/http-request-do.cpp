// http.request.do: sends an HTTP request to a templated URL; the response,
// whatever its status, becomes an HTTPResponse payload.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "internal/config/param-table.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/http/http-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "http.request.do";
// Connection, request, redirects and the whole body together.
constexpr long kTimeoutMs = 10'000;
constexpr long kMaxRedirects = 10;
// A body is held in memory as one payload; a server that sends without end
// gets an error instead of the process's memory.
constexpr size_t kMaxBodySize = size_t{64} << 20;
// Handles kept for reuse (each keeps its own connections open); more run at
// once when more routes do, the surplus is closed after use.
constexpr size_t kMaxIdleHandles = 8;

struct Params {
  std::string Method;
  std::string URL;
};

const config::ParamTable<Params> kParams(
    kType, config::String("method", &Params::Method).Title("HTTP Method").Enum({"GET", "POST", "PUT", "PATCH", "DELETE"}).Required(),
    config::String("url", &Params::URL).Title("URL").Required());

bool curlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct HandleDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

// Easy handles are not for two threads at once: each request takes one of
// its own from the pool and gives it back for the next request to reuse.
class HandlePool {
 public:
  class Lease {
   public:
    Lease(HandlePool& pool, Handle h) : pool_(pool), h_(std::move(h)) {}
    ~Lease() {
      if (h_) pool_.put(std::move(h_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return h_.get(); }

   private:
    HandlePool& pool_;
    Handle h_;
  };

  std::optional<Lease> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Handle h = std::move(idle_.back());
        idle_.pop_back();
        return std::optional<Lease>(std::in_place, *this, std::move(h));
      }
    }
    Handle h(curl_easy_init());
    if (!h) return std::nullopt;
    return std::optional<Lease>(std::in_place, *this, std::move(h));
  }

 private:
  void put(Handle h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }
  std::mutex mu_;
  std::vector<Handle> idle_;
};

// The URL as errors show it: a password in it is replaced.
std::string redacted(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

struct Body {
  Bytes data;
  bool tooLarge = false;
};

size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->data.size() + len > kMaxBodySize) {
    body->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  body->data.insert(body->data.end(), p, p + len);
  return len;
}

class HTTPRequestDo : public ProcessorBase {
 public:
  HTTPRequestDo(config::ProcessorConfig cfg, std::string method, tmpl::Template url)
      : ProcessorBase(std::move(cfg)), Method(std::move(method)), URL(std::move(url)) {}

  // The request runs on the route's task and is bounded by its time limit:
  // it is not cancelled with the route, and nothing is left running when
  // the step returns.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto url = Render(URL, wp);
    if (!url) return Fail(wp, url.error());
    auto lease = pool_.Take();
    if (!lease) return Fail(wp, Error::New("http.request.do unable to create an HTTP client"));
    CURL* c = lease->get();
    curl_easy_reset(c);
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    Body body;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_URL, url->c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Only web requests: a rendered URL (or a redirect) naming file: or
    // another scheme is refused.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "velmora");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    setMethod(c);
    CURLcode rc = curl_easy_perform(c);
    // The handle goes back to the pool; it must not point at this frame.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    if (body.tooLarge) {
      return Fail(wp, Error::New(Method + " \"" + redacted(*url) + "\": response body larger than " +
                                 std::to_string(kMaxBodySize) + " bytes"));
    }
    if (rc != CURLE_OK) {
      std::string reason = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc));
      return Fail(wp, Error::New(Method + " \"" + redacted(*url) + "\": " + reason));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    wp.Payload = MakeHTTPResponse(status, std::move(body.data));
    return Error();
  }

  const std::string Method;
  const tmpl::Template URL;

 private:
  // An empty body: POST, PUT and PATCH say so with a zero length.
  void setMethod(CURL* c) const {
    if (Method == "GET" || Method.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (Method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      return;
    }
    if (Method == "POST" || Method == "PUT" || Method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    }
    // POST stays POST so that 301, 302 and 303 turn it into GET.
    if (Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, Method.c_str());
  }

  mutable HandlePool pool_;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Do HTTP Request",
      .ParamsSchema = kParams.Schema(),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = kParams.Read(cfg.Params);
        if (!p) return p.error();
        auto url = tmpl::Template::Parse("url", p->URL);
        if (!url) return url.error();
        if (!curlReady()) return Error::New("http.request.do unable to initialise the HTTP client");
        return std::shared_ptr<Processor>(std::make_shared<HTTPRequestDo>(cfg, p->Method, std::move(url).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
