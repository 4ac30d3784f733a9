// Errors whose log line the router rate-limits: routes meet them on input
// that a network carries all the time and that a route cannot use (Art-Net
// opcodes of other nodes on a shared port). The route still fails with the
// error; only the router's "unable to process input" line is thinned out.
// A processor family registers its sentinel once, at initialisation.
#pragma once

#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace velmora::common {

namespace log_limited_detail {
struct Sentinels {
  std::mutex mu;
  std::vector<Error> errors;
};
inline Sentinels& sentinels() {
  static Sentinels s;
  return s;
}
}  // namespace log_limited_detail

inline bool LimitLogging(const Error& sentinel) {
  auto& s = log_limited_detail::sentinels();
  std::lock_guard lock(s.mu);
  s.errors.push_back(sentinel);
  return true;
}

// Whether err has a registered sentinel in its chain.
inline bool IsLogLimited(const Error& err) {
  auto& s = log_limited_detail::sentinels();
  std::lock_guard lock(s.mu);
  for (const auto& sentinel : s.errors) {
    if (err.Is(sentinel)) return true;
  }
  return false;
}

}  // namespace velmora::common
