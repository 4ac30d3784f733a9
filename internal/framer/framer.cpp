/*
 * Maps configuration names to framing methods and builds the framer for a method.
 */
#include "internal/framer/framer.hpp"

namespace velmora::framer {

std::optional<Method> ParseMethod(std::string_view name) {
  for (size_t i = 0; i < kMethodNames.size(); ++i) {
    // The index is the enum value, so kMethodNames must keep the enum's order: "SLIP" at index 3
    // gives Method::SLIP.
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::unique_ptr<Framer> New(Method method, Options options) {
  switch (method) {
    case Method::LF:
      return std::make_unique<ByteSeparatorFramer>(Bytes{0x0A}, std::move(options));
    case Method::CR:
      return std::make_unique<ByteSeparatorFramer>(Bytes{0x0D}, std::move(options));
    case Method::CRLF:
      return std::make_unique<ByteSeparatorFramer>(Bytes{0x0D, 0x0A}, std::move(options));
    case Method::SLIP:
      return std::make_unique<SlipFramer>(std::move(options));
    case Method::RAW:
      // Options are not passed on, as this framer buffers nothing.
      return std::make_unique<RawFramer>();
  }
  return nullptr;
}

}  // namespace velmora::framer
