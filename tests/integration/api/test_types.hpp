// Module and processor types that exist only in the control API tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/common.hpp"

namespace velmora::apitest {

// "apitest.source": runs until stopped; tests hand input in under its id.
class SourceModule : public Module {
 public:
  SourceModule(std::string id, std::string type) : id_(std::move(id)), type_(std::move(type)) {}
  const std::string& Id() const override { return id_; }
  const std::string& Type() const override { return type_; }
  Error Start(const Context& ctx, RouteIO* router) override;
  void Stop() override;
  // Waits (bounded) until Start runs; false when it did not.
  bool WaitStarted();
  // Routes payload as this module's input; false when not started.
  bool Input(const Value& payload);
  std::atomic<int> starts{0};
  std::atomic<int> returns{0};

 private:
  std::string id_, type_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  RouteIO* router_ = nullptr;
  Context ctx_;
};

// The latest "apitest.source" built with this id.
std::shared_ptr<SourceModule> FindSource(const std::string& id);

// "apitest.gate" holds every payload until the gate opens.
void CloseGate();
void OpenGate();
// Payloads waiting at the gate now.
int WaitingAtGate();

}  // namespace velmora::apitest
