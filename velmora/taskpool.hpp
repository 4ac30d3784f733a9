// Worker threads for the routes a dispatch hands off, and the watchdog that
// decides when to hand them off.
//
// A dispatch runs its routes one after another on its own thread and tells
// the watchdog which one it is running (Watchdog::Enter/Step/Leave: a few
// relaxed stores, no system call). The watchdog looks every tick; a thread
// that has run the same route for a whole tick is stalled, and the watchdog
// asks its work to hand the rest to the pool (Handoff::Stalled). So fast
// routes cost no thread hand-off, and a slow one delays its siblings by at
// most about two ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora {

// CPUs this process may use: its affinity mask, capped by the CPU quota of
// its cgroup (cpu.max, or cfs_quota_us on cgroup v1). At least 1.
size_t UsableCpus();

// Work whose remaining steps can go to the pool when the thread running it
// stalls.
class Handoff {
 public:
  virtual ~Handoff() = default;
  // The thread has run step for at least one tick. Called by the watchdog
  // while the work is entered, so the object is alive for the call.
  virtual void Stalled(uint32_t step) = 0;
};

class Watchdog {
 public:
  static constexpr std::chrono::microseconds kTick{100};
  // Nesting levels watched per thread; deeper ones run unwatched.
  static constexpr int kDepth = 16;

  // Where the calling thread's work is watched (null when too deep).
  struct Watch;
  // The calling thread works on h from now until Leave (nests).
  static Watch* Enter(Handoff* h);
  // The thread starts step of the work w was entered for.
  static void Step(Watch* w, uint32_t step);
  static void Leave(Watch* w);
  // Makes a parked watchdog look again (work was queued).
  static void Wake();
};

class TaskPool {
 public:
  using Task = std::function<void()>;
  // Sized from UsableCpus(); it grows while its workers block (see
  // GrowIfStuck), up to kExtraThreads more.
  static TaskPool& Shared();
  static constexpr size_t kExtraThreads = 64;
  // Extra workers end after this long without work.
  static constexpr std::chrono::seconds kExtraIdle{2};

  TaskPool(size_t baseThreads, size_t maxThreads);
  ~TaskPool();
  void Submit(Task task);
  // Adds a worker when work has waited a whole tick with every worker busy
  // (their routes block or run long). The watchdog calls it each tick.
  void GrowIfStuck();
  // Queued or running work.
  bool Busy() const;
  size_t Threads() const;
  size_t BaseThreads() const { return base_; }

 private:
  void work(bool extra);
  void spawn(bool extra);

  const size_t base_;
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exitCv_;
  std::deque<Task> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  uint64_t taken_ = 0;      // tasks taken off the queue so far
  uint64_t takenSeen_ = 0;  // taken_ at the last GrowIfStuck
  bool stopping_ = false;
};

}  // namespace velmora
