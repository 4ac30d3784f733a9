// Cancellation, values by key and the current span, handed to every
// operation that may block or is traced. Copies are cheap: deriving a
// context with another span allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/trace/trace.hpp"

namespace velmora {

class Context {
 public:
  // Never cancelled.
  static Context Background() { return Context(); }

  // A child that is cancelled by cancel() or when this context is.
  std::pair<Context, std::function<void()>> WithCancel() const;
  Context WithValue(const void* key, std::shared_ptr<const void> value) const;
  Context WithSpan(trace::Span span) const {
    Context c = *this;
    c.span_ = std::move(span);
    return c;
  }

  // The value stored under key by this context or an ancestor.
  template <typename T>
  std::shared_ptr<const T> Value(const void* key) const {
    return std::static_pointer_cast<const T>(FindValue(key));
  }
  const trace::Span& Span() const { return span_; }

  bool Done() const;
  // Waits until cancelled or the timeout passes; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void Wait() const;

  // Called once on cancellation (at once when already cancelled). The
  // returned handle unregisters the callback when dropped.
  std::shared_ptr<void> OnDone(std::function<void()> callback) const;

 private:
  struct CancelState;
  struct ValueNode {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> parent;
  };
  std::shared_ptr<const void> FindValue(const void* key) const;

  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const ValueNode> values_;
  trace::Span span_;
};

}  // namespace velmora
