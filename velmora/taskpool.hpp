// Worker threads for the extra routes of one dispatch. A caller that waits
// for its tasks runs the ones no worker has taken yet, so nested dispatch
// cannot starve the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class RouteTask {
 public:
  explicit RouteTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Runs the task unless another thread claimed it first.
  bool TryRun();
  void WaitDone();

 private:
  std::function<void()> fn_;
  std::atomic<int> state_{0};  // 0 pending, 1 running, 2 done
  std::mutex mu_;
  std::condition_variable cv_;
};

class TaskPool {
 public:
  static TaskPool& Shared();
  explicit TaskPool(size_t threads);
  ~TaskPool();
  void Submit(std::shared_ptr<RouteTask> task);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<RouteTask>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace velmora
