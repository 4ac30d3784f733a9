// Module and processor types that exist only in the router tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/common.hpp"
#include "tests/support/fake_module.hpp"

namespace velmora::testing {

// "test.source": runs until stopped; tests find it by id and push input.
using SourceModule = FakeSource;

// "test.sink": records what it is asked to output; "fail" makes it refuse.
class SinkModule : public Module, public OutputModule {
 public:
  SinkModule(std::string id, std::string type, bool fail)
      : id_(std::move(id)), type_(std::move(type)), fail_(fail) {}
  const std::string& Id() const override { return id_; }
  const std::string& Type() const override { return type_; }
  Error Start(const Context& ctx, RouteIO* router) override;
  void Stop() override;
  Error Output(const Context& ctx, const Value& payload) override;
  std::vector<Value> Received();

 private:
  std::string id_, type_;
  bool fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Value> received_;
};

// "test.pump": hands input to the router as fast as it can until stopped.
class PumpModule : public Module {
 public:
  PumpModule(std::string id, std::string type) : id_(std::move(id)), type_(std::move(type)) {}
  const std::string& Id() const override { return id_; }
  const std::string& Type() const override { return type_; }
  Error Start(const Context& ctx, RouteIO* router) override;
  void Stop() override { stop_ = true; }
  static std::atomic<int64_t> sent;

 private:
  std::string id_, type_;
  std::atomic<bool> stop_{false};
};

std::shared_ptr<Module> FindTestModule(const std::string& id);
void ForgetTestModules();

// Counts calls of the "test.count" processor by its "name" parameter.
int ProcessorCalls(const std::string& name);
// Payloads the "test.record" processor saw, by its "name" parameter.
std::vector<Value> Recorded(const std::string& name);
// "test.block" waits until its "gate" is open (closed at first).
void SetGate(const std::string& gate, bool open);

}  // namespace velmora::testing
