/*
 * Cancellation and keyed values live in state held by shared_ptr, so copies of a context share one
 * cancel state and value list. WithCancel gives the child its own CancelState and hooks it to the
 * parent's through OnDone, so cancelling travels down to children and not up. Waiters sleep on the
 * state's condition variable until Cancel sets done, which is never reset. A context without a
 * cancel state is never done.
 */
#include "internal/common/context.hpp"

#include <algorithm>

namespace velmora {

struct Context::CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Ids start at 1 because Add returns 0 for a refusal.
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::shared_ptr<void> parentLink;  // unregisters from the parent when dropped

  void Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      // Callbacks are taken out under the lock but run after its release, so one that calls Done
      // or drops its handle does not deadlock on mu.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, cb] : run) cb();
  }
  // Returns 0 when already cancelled (callback not stored).
  uint64_t Add(std::function<void()> cb) {
    std::lock_guard lock(mu);
    if (done) return 0;
    uint64_t id = nextId++;
    callbacks.emplace_back(id, std::move(cb));
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(), [&](const auto& p) { return p.first == id; }),
                    callbacks.end());
  }
};

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  Context child = *this;
  child.cancel_ = state;
  if (cancel_) {
    std::weak_ptr<CancelState> weak = state;
    // If the parent is already cancelled, OnDone runs the lambda here and the child starts out
    // cancelled. The weak pointer keeps the parent's callback list from owning the child.
    state->parentLink = OnDone([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  auto cancel = [state]() { state->Cancel(); };
  return {std::move(child), std::function<void()>(cancel)};
}

Context Context::WithValue(const void* key, std::shared_ptr<const void> value) const {
  Context c = *this;
  // The new node goes in front, so it hides an older value of the same key for this copy only.
  c.values_ = std::make_shared<const ValueNode>(ValueNode{key, std::move(value), values_});
  return c;
}

std::shared_ptr<const void> Context::FindValue(const void* key) const {
  for (auto n = values_; n; n = n->parent) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard lock(cancel_->mu);
  return cancel_->done;
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
  if (!cancel_) {
    // Never cancelled: just let the time pass.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, timeout, [] { return false; });
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, timeout, [&] { return cancel_->done; });
}

void Context::Wait() const {
  if (!cancel_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->done; });
}

std::shared_ptr<void> Context::OnDone(std::function<void()> callback) const {
  if (!cancel_) return nullptr;
  uint64_t id = cancel_->Add(callback);
  if (id == 0) {
    callback();
    return nullptr;
  }
  std::weak_ptr<CancelState> weak = cancel_;
  // The pointer is null, yet its deleter runs when the last copy goes, so comparing the handle
  // with nullptr does not tell whether a callback is registered.
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    if (auto s = weak.lock()) s->Remove(id);
  });
}

}  // namespace velmora
