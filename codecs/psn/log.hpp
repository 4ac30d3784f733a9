// The codec logs sub-chunk ids it does not know at error level, with the
// attribute "id". It cannot depend on the process logger, so the process
// installs a sink here; until then records go to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace psn {

using ErrorLogger = std::function<void(std::string_view message, std::uint16_t id)>;

// Thread-safe. An empty function restores the standard-error default.
void SetErrorLogger(ErrorLogger logger);

namespace detail {
void logError(std::string_view message, std::uint16_t id);
}  // namespace detail

}  // namespace psn
