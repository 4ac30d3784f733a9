// A module for tests that runs until stopped and hands in input on demand;
// each test binary registers it under a type string of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/common/common.hpp"
#include "tests/support/support.hpp"

namespace velmora::testing {

class FakeSource : public Module {
 public:
  FakeSource(std::string id, std::string type) : id_(std::move(id)), type_(std::move(type)) {}
  const std::string& Id() const override { return id_; }
  const std::string& Type() const override { return type_; }
  // Runs until Stop or cancellation of ctx.
  Error Start(const Context& ctx, RouteIO* router) override;
  void Stop() override;
  // Waits (bounded) until Start runs; false when it did not.
  bool WaitStarted(std::chrono::milliseconds limit = kDeadline);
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

}  // namespace velmora::testing
