/*
 * Registers a source module and two processors with the program's registries during static
 * initialization, so configurations can name them by type. Sources are recorded by id as they are
 * built, which lets a test reach the instance that the program made. The gate processor blocks the
 * threads that call it on one condition variable, and tests steer it through the open flag and
 * watch the count of waiters, both guarded by gGateMu.
 */
#include "tests/integration/api/test_types.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/module/module.hpp"
#include "internal/processor/processor.hpp"
#include "tests/integration/api/support.hpp"

namespace velmora::apitest {

namespace {

std::mutex gSourcesMu;
// Weak pointers, so this map does not keep a module alive after its owners drop it.
std::map<std::string, std::weak_ptr<SourceModule>> gSources;

std::mutex gGateMu;
std::condition_variable gGateCv;
bool gGateOpen = true;
int gWaiting = 0;

class GateProcessor : public processor::ProcessorBase {
 public:
  using ProcessorBase::ProcessorBase;
  // With the gate open the wait returns without releasing the lock, so WaitingAtGate counts only
  // blocked payloads. After kDeadline a payload passes even if the gate is still closed.
  Error Process(const Context&, WrappedPayload&) const override {
    std::unique_lock lock(gGateMu);
    ++gWaiting;
    gGateCv.notify_all();
    // Bounded so that a failing test cannot hang the suite.
    gGateCv.wait_for(lock, kDeadline, [] { return gGateOpen; });
    --gWaiting;
    return Error();
  }
};

const bool registered = [] {
  module::RegisterModule(module::ModuleRegistration{
      .Type = "apitest.source",
      .Title = "Test source",
      .New = [](const config::ModuleConfig& c) -> Result<std::shared_ptr<Module>> {
        auto m = std::make_shared<SourceModule>(c.Id, c.Type);
        std::lock_guard lock(gSourcesMu);
        // A rebuilt module with the same id replaces the earlier entry.
        gSources[c.Id] = m;
        return std::shared_ptr<Module>(m);
      }});
  processor::RegisterProcessor(processor::ProcessorRegistration{
      .Type = "apitest.gate",
      .New = [](const config::ProcessorConfig& c) -> Result<std::shared_ptr<processor::Processor>> {
        return std::shared_ptr<processor::Processor>(std::make_shared<GateProcessor>(c));
      }});
  processor::RegisterProcessor(processor::ProcessorRegistration{
      .Type = "apitest.refuse",
      .New = [](const config::ProcessorConfig&) -> Result<std::shared_ptr<processor::Processor>> {
        // Building this type always fails, which gives tests a configuration error on demand.
        return Error::New("apitest.refuse error: refused");
      }});
  return true;
}();

}  // namespace

// Null for an unknown id and also for a module already destroyed.
std::shared_ptr<SourceModule> FindSource(const std::string& id) {
  std::lock_guard lock(gSourcesMu);
  auto it = gSources.find(id);
  return it == gSources.end() ? nullptr : it->second.lock();
}

void CloseGate() {
  std::lock_guard lock(gGateMu);
  gGateOpen = false;
}

void OpenGate() {
  std::lock_guard lock(gGateMu);
  gGateOpen = true;
  gGateCv.notify_all();
}

int WaitingAtGate() {
  std::lock_guard lock(gGateMu);
  return gWaiting;
}

}  // namespace velmora::apitest
