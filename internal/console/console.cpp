/*
 * Answers the console's page, its files and the metrics text, leaving other paths to the caller
 * through nullopt. Serve first settles which resource the path names, then checks the method, and
 * only then builds the body. Files come from the compiled-in list, so no path reaches the file
 * system.
 */
#include "internal/console/console.hpp"

#include "assets.hpp"
#include "internal/metrics/metrics.hpp"

namespace velmora::console {

namespace {

constexpr std::string_view kAssetPrefix = "/console/";

std::string_view ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  // With nosniff set in Page, a browser will not run a file of unknown extension as a script.
  return "application/octet-stream";
}

const Asset* FindAsset(std::string_view name) {
  for (const auto& a : Assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Answer Page(const Asset& a) {
  return Answer{.status = 200,
                .headers = {{"Content-Type", std::string(ContentType(a.name))},
                            {"Cache-Control", "no-cache"},
                            {"X-Content-Type-Options", "nosniff"},
                            // Everything comes from this server; no other page may frame the console.
                            {"Content-Security-Policy",
                             "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
                            {"Referrer-Policy", "no-referrer"}},
                .body = std::string(a.content)};
}

}  // namespace

std::optional<Answer> Serve(std::string_view method, std::string_view path,
                            const std::function<config::Config()>& running) {
  const Asset* asset = nullptr;
  const bool metrics = path == "/metrics";
  if (path == "/") {
    asset = FindAsset("index.html");
  } else if (path.starts_with(kAssetPrefix)) {
    // The rest must equal an asset name exactly: "/console/app.js" looks up "app.js", and
    // "/console/" looks up an empty name.
    asset = FindAsset(path.substr(kAssetPrefix.size()));
    if (!asset) return std::nullopt;
  } else if (!metrics) {
    return std::nullopt;
  }
  // Comes after the path test so that a POST to a path not served here yields nullopt, not 405.
  if (method != "GET" && method != "HEAD") return Answer{.status = 405, .headers = {{"Allow", "GET, HEAD"}}, .body = {}};
  if (metrics) {
    return Answer{.status = 200,
                  .headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}},
                  .body = metrics::Render(running())};
  }
  // Reached with null only for "/" when index.html is not among the assets.
  if (!asset) return std::nullopt;
  return Page(*asset);
}

}  // namespace velmora::console
