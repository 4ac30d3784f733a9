// One configured chain: an input id and its processors, run in order over
// each value handed to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/common.hpp"
#include "internal/config/config.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::route {

class Route {
 public:
  static Result<std::shared_ptr<const Route>> NewRoute(
      std::string input, const std::optional<std::vector<config::ProcessorConfig>>& processors);

  const std::string& Input() const { return input_; }
  // Runs the chain; the payload of the last step, or the first error.
  Result<Value> ProcessPayload(const Context& ctx, WrappedPayload payload) const;

 private:
  std::string input_;
  std::vector<std::shared_ptr<processor::Processor>> processors_;
};

}  // namespace velmora::route
