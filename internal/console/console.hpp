// The operator's console and /metrics, served beside the control API's own
// paths (same listener, same trust model: no authentication, trusted show
// networks only).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"

namespace velmora::console {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The console page at "/", its files under "/console/", and "/metrics";
// nullopt for every other path, which the API answers itself. GET and HEAD
// are answered, other methods get 405. running is called for /metrics only.
std::optional<Answer> Serve(std::string_view method, std::string_view path,
                            const std::function<config::Config()>& running);

}  // namespace velmora::console
