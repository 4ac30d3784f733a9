/*
 * Answers control API requests as plain values, with no socket in sight. HandleRequest looks the
 * path up in the table from Routes and picks the handler by method; a path outside the table is
 * offered to the console and otherwise ends in a 404. Reading and replacing the running
 * configuration both go through the Configurable passed in, so the functions here keep no state of
 * their own beyond the constant table.
 */
#include "internal/api/handlers.hpp"

#include <functional>

#include "internal/console/console.hpp"
#include "internal/schema/schema.hpp"
#include "lib/json/json.hpp"

namespace velmora::api {

namespace {

const char* const kAllowOrigin = "Access-Control-Allow-Origin";

HttpResponse Empty(int status) { return HttpResponse{.status = status, .headers = {{kAllowOrigin, "*"}}, .body = {}}; }

HttpResponse Json(int status, std::string body) {
  return HttpResponse{
      .status = status, .headers = {{"Content-Type", "application/json"}, {kAllowOrigin, "*"}}, .body = std::move(body)};
}

HttpResponse Preflight(const char* methods) {
  return HttpResponse{.status = 200,
                      .headers = {{kAllowOrigin, "*"},
                                  {"Access-Control-Allow-Methods", methods},
                                  {"Access-Control-Allow-Headers", "Content-Type"}},
                      .body = {}};
}

HttpResponse InternalError() { return PlainError(500, "Internal server error"); }
HttpResponse BadRequest() { return PlainError(400, "Bad request"); }

HttpResponse EncodedJson(const Value& v) {
  auto text = json::Encode(v);
  if (!text) return InternalError();
  return Json(200, std::move(text).value());
}

HttpResponse PutConfig(const HttpRequest& req, Configurable& configurable) {
  auto decoded = json::Decode(req.body);
  if (!decoded || !decoded->Is(Kind::Map)) return BadRequest();
  Value generic = std::move(decoded).value();
  // Defaults go in before validation, so the schema check sees the completed document and a client
  // may leave out whatever has a default. Both steps work on the generic value; the typed config
  // is built only once they pass.
  if (Error err = schema::ApplyDefaults(generic)) return PlainError(400, err.Message());
  if (Error err = schema::ValidateConfig(generic)) return PlainError(400, err.Message());
  auto cfg = config::FromValue(generic);
  if (!cfg) return BadRequest();

  auto result = configurable.UpdateConfig(std::move(cfg).value(), true);
  // A 409 carries an error of the update as a whole; failures of single modules or routes come
  // back as a JSON body with status 400 instead.
  if (result.error) return PlainError(409, result.error.Message());
  if (!result.moduleErrors && !result.routeErrors) return Empty(200);

  // Applied all the same: the body is the only account of what failed.
  std::string body = "{";
  if (result.moduleErrors && !result.moduleErrors->empty()) {
    body += "\"moduleErrors\":" + config::ToJSON(*result.moduleErrors);
  }
  if (result.routeErrors && !result.routeErrors->empty()) {
    // A size above 1 means that something follows the opening brace, so the comma appears only
    // when moduleErrors was written first.
    if (body.size() > 1) body += ',';
    body += "\"routeErrors\":" + config::ToJSON(*result.routeErrors);
  }
  body += '}';
  return Json(400, std::move(body));
}

struct Route {
  std::string_view path;
  const char* methods;  // the pre-flight's list
  std::function<HttpResponse(const HttpRequest&, Configurable&)> get;
  std::function<HttpResponse(const HttpRequest&, Configurable&)> put;  // empty: not answered
};

// Built on the first call and shared read-only afterwards; initialization of a function-local
// static is thread-safe, so concurrent requests may race to it.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"/api/v1/config", "GET, PUT, OPTIONS",
       [](const HttpRequest&, Configurable& c) { return Json(200, config::ToJSON(c.GetRunningConfig())); }, PutConfig},
      {"/health", "GET, OPTIONS", [](const HttpRequest&, Configurable&) { return Empty(200); }, nullptr},
      {"/schema/config.schema.json", "GET, OPTIONS",
       [](const HttpRequest&, Configurable&) { return EncodedJson(schema::GetConfigSchema()); }, nullptr},
      {"/schema/routes.schema.json", "GET, OPTIONS",
       [](const HttpRequest&, Configurable&) { return EncodedJson(schema::GetRoutesSchema()); }, nullptr},
      {"/schema/modules.schema.json", "GET, OPTIONS",
       [](const HttpRequest&, Configurable&) { return EncodedJson(schema::GetModulesSchema()); }, nullptr},
      {"/schema/processors.schema.json", "GET, OPTIONS",
       [](const HttpRequest&, Configurable&) { return EncodedJson(schema::GetProcessorsSchema()); }, nullptr},
  };
  return routes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HttpResponse PlainError(int status, std::string_view message) {
  return HttpResponse{.status = status,
                      .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                      .body = std::string(message) + "\n"};
}

std::string RequestPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Cut before decoding, so an escaped "%3F" stays in the path as a literal question mark. Without
  // a query, find_first_of returns npos and substr keeps everything.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    // Both digits must lie inside the target: "%41" has size 3, so at i = 0 the test 2 < 3 holds
    // and 4 * 16 + 1 = 65 gives "A", while "%4" fails it and takes the malformed path below.
    int hi = i + 2 < target.size() ? HexDigit(target[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigit(target[i + 2]) : -1;
    // Drops what was decoded so far, so the result is never half decoded.
    if (lo < 0) return std::string(target);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

HttpResponse HandleRequest(const HttpRequest& req, Configurable& configurable) {
  for (const auto& route : Routes()) {
    if (route.path != req.path) continue;
    if (req.method == "GET") return route.get(req, configurable);
    if (req.method == "PUT" && route.put) return route.put(req, configurable);
    if (req.method == "OPTIONS") return Preflight(route.methods);
    // The path is known but the method is not served, which covers HEAD and a PUT on a route whose
    // put is empty. Returning here also keeps table paths from reaching the console.
    return Empty(405);
  }
  // The configuration is passed as a callable, so this function does not fetch it itself for paths
  // the console may not answer.
  if (auto a = console::Serve(req.method, req.path, [&] { return configurable.GetRunningConfig(); })) {
    return HttpResponse{.status = a->status, .headers = std::move(a->headers), .body = std::move(a->body)};
  }
  return PlainError(404, "404 page not found");
}

}  // namespace velmora::api
