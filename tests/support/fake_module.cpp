/*
 * Start publishes its router and context under the mutex, then blocks until Stop or cancellation
 * sets the stop flag; meanwhile a test thread waits for the router and pushes payloads through it.
 */
#include "tests/support/fake_module.hpp"

namespace velmora::testing {

Error FakeSource::Start(const Context& ctx, RouteIO* router) {
  ++starts;
  auto handle = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    router_ = router;
    ctx_ = ctx;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop_; });
  }
  ++returns;
  return Error();
}

void FakeSource::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

bool FakeSource::WaitStarted(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return router_ != nullptr; });
}

bool FakeSource::Input(const Value& payload) {
  if (!WaitStarted()) return false;
  RouteIO* router;
  Context ctx;
  {
    std::lock_guard lock(mu_);
    router = router_;
    ctx = ctx_;
  }
  // Called without the lock, so a route may call Stop on this module.
  router->HandleInput(ctx, id_, payload);
  return true;
}

}  // namespace velmora::testing
