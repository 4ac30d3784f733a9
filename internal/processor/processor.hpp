// The processor contract and type registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/common.hpp"
#include "internal/config/config.hpp"
#include "internal/config/param-table.hpp"

namespace velmora::processor {

class Processor {
 public:
  virtual ~Processor() = default;
  // Works on the envelope in place: replaces the payload to pass it on,
  // sets End to drop it, or returns an error (with End set) to fail.
  virtual Error Process(const Context& ctx, WrappedPayload& payload) const = 0;
  virtual const std::string& Type() const = 0;
};

// What every processor record shares: its configuration.
class ProcessorBase : public Processor {
 public:
  explicit ProcessorBase(config::ProcessorConfig cfg) : config_(std::move(cfg)) {}
  const std::string& Type() const override { return config_.Type; }

 protected:
  config::ProcessorConfig config_;
};

// Fails a step: the envelope comes back with End set beside the error.
inline Error Fail(WrappedPayload& wp, Error err) {
  wp.End = true;
  return err;
}

struct ProcessorRegistration {
  std::string Type{};
  std::string Title{};
  std::string Description{};
  std::optional<Value> ParamsSchema{};
  std::function<Result<std::shared_ptr<Processor>>(const config::ProcessorConfig&)> New{};
};

void RegisterProcessor(ProcessorRegistration registration);

// Registers a type with its table: make(cfg, params) gives the instance
// from what the table read. The table outlives every call (a static).
template <typename S, typename Make>
bool RegisterProcessor(std::string title, const config::ParamTable<S>& table, Make make) {
  RegisterProcessor(
      ProcessorRegistration{.Type = table.Type(),
                            .Title = std::move(title),
                            .ParamsSchema = table.Schema(),
                            .New = config::NewWith<Processor, config::ProcessorConfig>(table, std::move(make))});
  return true;
}

// The same for a type made as P(cfg, params).
template <typename P, typename S>
bool RegisterProcessor(std::string title, const config::ParamTable<S>& table) {
  return RegisterProcessor(std::move(title), table, config::Construct<Processor, P, config::ProcessorConfig, S>);
}

// A parameterless type whose whole behaviour is one function of the envelope.
void RegisterFunction(std::string type, std::string title,
                      std::function<Error(const Context&, WrappedPayload&)> process);
std::optional<ProcessorRegistration> FindProcessor(const std::string& type);
std::vector<ProcessorRegistration> ListProcessors();

}  // namespace velmora::processor
