// test.sink: keeps the payloads routes send it (see udp_harness.hpp).
#include "internal/module/module.hpp"
#include "tests/integration/udp/udp_harness.hpp"

namespace velmora::udptest {
namespace {

// Payloads are filed in the process-wide Sinks under the module's id, so a test reads them without
// holding the instance.
class Sink final : public module::ModuleBase, public OutputModule {
 public:
  using ModuleBase::ModuleBase;
  Error Start(const Context& parent, RouteIO* router) override {
    // Nothing is read here: Start just blocks in Wait, and EndStart must follow it.
    BeginStart(parent, router).Wait();
    EndStart();
    return Error();
  }
  Error Output(const Context&, const Value& payload) override {
    Sinks::Get().Add(Id(), payload);
    return Error();
  }
};

// Initialising this constant runs the lambda, so the type is registered without a call from any
// test.
const bool registered = [] {
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.sink",
      .Title = "Test Sink",
      .Description = "",
      .ParamsSchema = std::nullopt,
      .New = [](const config::ModuleConfig& cfg) -> Result<std::shared_ptr<Module>> {
        return std::shared_ptr<Module>(std::make_shared<Sink>(cfg));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::udptest
