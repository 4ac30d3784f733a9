#include "velmora/taskpool.hpp"

#include <algorithm>

namespace velmora {

bool RouteTask::TryRun() {
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return false;
  fn_();
  {
    std::lock_guard lock(mu_);
    state_.store(2);
  }
  cv_.notify_all();
  return true;
}

void RouteTask::WaitDone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_.load() == 2; });
}

TaskPool& TaskPool::Shared() {
  static TaskPool pool(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

TaskPool::TaskPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::Submit(std::shared_ptr<RouteTask> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::shared_ptr<RouteTask> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task->TryRun();
  }
}

}  // namespace velmora
