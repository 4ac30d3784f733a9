/*
 * Add and Done change a mutex-guarded count, and Wait blocks until it is zero or below.
 */
#include "base/waitgroup.hpp"

namespace velmora {

void WaitGroup::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

}  // namespace velmora
