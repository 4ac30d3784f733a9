/*
 * Counts the CPUs the process may use, runs queued tasks on that many workers, and finds work that
 * sits too long on its own thread. Threads publish their current step in a thread-local slot
 * through Enter, Step and Leave. One watchdog thread samples the slots, calls Stalled when a step
 * has not changed between two looks, and lets the shared pool add a worker when its queue does not
 * move. After a stretch with nothing to do the watchdog parks, and Enter and Submit wake it.
 */
#include "velmora/taskpool.hpp"

#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace velmora {

namespace {

// CPUs a quota of quota per period allows; 0 when unlimited or unknown.
size_t quotaCpus(double quota, double period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up, so 150000 per 100000 gives 2 CPUs and 50000 per 100000 gives 1. A negative quota,
  // which cgroup v1 uses for no limit, has already returned 0.
  return static_cast<size_t>(std::max(1.0, std::ceil(quota / period)));
}

std::string readLine(const std::string& path) {
  // A missing or unreadable file gives an empty line, which the callers take as no limit.
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// The smallest CPU quota of the process's cgroup and its ancestors.
size_t cgroupCpus() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  size_t best = 0;
  auto take = [&](size_t n) {
    if (n && (!best || n < best)) best = n;
  };
  while (std::getline(f, line)) {
    // "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1).
    auto c1 = line.find(':');
    auto c2 = line.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    const bool v2 = controllers.empty();
    // The added commas make this match a whole name: "cpu,cpuacct" matches, "cpuset" does not.
    const bool v1cpu = ("," + controllers + ",").find(",cpu,") != std::string::npos;
    if (!v2 && !v1cpu) continue;
    // Walks from "/a/b" to "/a" to "/", because a parent's quota also limits its children.
    for (;;) {
      if (v2) {
        std::istringstream in(readLine("/sys/fs/cgroup" + path + "/cpu.max"));
        std::string quota;
        double period = 0;
        if (in >> quota >> period && quota != "max") take(quotaCpus(std::atof(quota.c_str()), period));
      } else {
        const std::string dir = "/sys/fs/cgroup/cpu" + path;
        const std::string q = readLine(dir + "/cpu.cfs_quota_us"), p = readLine(dir + "/cpu.cfs_period_us");
        if (!q.empty() && !p.empty()) take(quotaCpus(std::atof(q.c_str()), std::atof(p.c_str())));
      }
      if (path.empty() || path == "/") break;
      auto slash = path.find_last_of('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

// ---- watchdog ----

struct Entry {
  std::atomic<Handoff*> work{nullptr};
  std::atomic<uint64_t> mark{0};  // the slot's counter when the step began
  std::atomic<uint32_t> step{0};
  // Watchdog only:
  uint64_t seen = 0;    // mark at the last tick
  uint64_t handed = 0;  // mark it last handed off
};

// One per thread. All depths share the counter and it is incremented before use, so a mark is
// never reused within the thread and never equals the initial 0 of seen and handed.
struct Slot {
  std::mutex mu;  // guards depth changes against the watchdog's look
  std::atomic<int> depth{0};
  uint64_t counter = 0;  // owner only
  Entry entries[Watchdog::kDepth];
};

class WatchdogThread {
 public:
  static WatchdogThread& Get() {
    // Never destroyed: threads may still dispatch while the process exits.
    static WatchdogThread* w = new WatchdogThread();
    return *w;
  }

  void Add(Slot* s) {
    std::lock_guard lock(mu_);
    slots_.push_back(s);
  }
  void Remove(Slot* s) {
    std::lock_guard lock(mu_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), s), slots_.end());
  }
  // The plain load keeps the usual, unparked case cheap; the exchange lets only one of several
  // callers notify. Call it after the work is visible, or the watchdog could park without seeing
  // it.
  void Wake() {
    if (parked_.load(std::memory_order_seq_cst) && parked_.exchange(0) == 1) parked_.notify_one();
  }

 private:
  // Ticks without any work before the watchdog parks.
  static constexpr int kIdleTicks = 200;

  WatchdogThread() {
    std::thread([this] { run(); }).detach();
  }

  // Looks at every entered work once; true when there was any.
  bool look(bool handOff) {
    bool any = false;
    std::lock_guard lock(mu_);
    for (Slot* s : slots_) {
      std::lock_guard slotLock(s->mu);
      const int depth = std::min(s->depth.load(std::memory_order_relaxed), Watchdog::kDepth);
      for (int d = 0; d < depth; ++d) {
        Entry& e = s->entries[d];
        Handoff* h = e.work.load(std::memory_order_relaxed);
        if (!h) continue;
        any = true;
        if (!handOff) continue;
        const uint64_t mark = e.mark.load(std::memory_order_relaxed);
        // With mark 7 set between ticks, the first tick only records it, the second calls Stalled,
        // and later ones skip it because handed is 7. An outer entry keeps its mark while nested
        // work runs, so it can be reported too.
        if (mark == e.seen && mark != e.handed) {
          e.handed = mark;
          // Both locks are held here, so Stalled must not wait for the owner to leave, nor for a
          // thread that is adding or removing its slot.
          h->Stalled(e.step.load(std::memory_order_relaxed));
        }
        e.seen = mark;
      }
    }
    return any;
  }

  void run() {
    // Ticks need to be short, not approximate.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    int idle = 0;
    for (;;) {
      std::this_thread::sleep_for(Watchdog::kTick);
      const bool any = look(true);
      TaskPool::Shared().GrowIfStuck();
      idle = any || TaskPool::Shared().Busy() ? 0 : idle + 1;
      if (idle < kIdleTicks) continue;
      // Park; work entered meanwhile either sees parked_ or is seen here.
      parked_.store(1, std::memory_order_seq_cst);
      if (look(false) || TaskPool::Shared().Busy()) {
        parked_.store(0);
        idle = 0;
        continue;
      }
      // Returns at once if a Wake has already cleared the flag.
      parked_.wait(1);
      idle = 0;
    }
  }

  std::mutex mu_;
  std::vector<Slot*> slots_;
  std::atomic<uint32_t> parked_{0};
};

struct SlotHolder {
  Slot slot;
  bool added = false;
  // Remove takes the watchdog's lock, so the slot is not freed in the middle of a look.
  ~SlotHolder() {
    if (added) WatchdogThread::Get().Remove(&slot);
  }
};

Slot& mySlot() {
  thread_local SlotHolder h;
  if (!h.added) {
    WatchdogThread::Get().Add(&h.slot);
    h.added = true;
  }
  return h.slot;
}

}  // namespace

size_t UsableCpus() {
  size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  // The quota can only lower the count: with 8 CPUs in the mask, a quota of 3 gives 3 and one of
  // 12 leaves 8.
  if (size_t q = cgroupCpus(); q && q < n) n = q;
  return n;
}

struct Watchdog::Watch {
  Slot* slot;
  Entry* entry;  // null when nested deeper than kDepth
};

namespace {
// Levels beyond kDepth share the last element, which works because they all store the same slot
// and a null entry.
thread_local Watchdog::Watch watches[Watchdog::kDepth + 1];
}

Watchdog::Watch* Watchdog::Enter(Handoff* h) {
  Slot& s = mySlot();
  const int d = s.depth.load(std::memory_order_relaxed);
  Watch* w = &watches[std::min(d, kDepth)];
  w->slot = &s;
  w->entry = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (d < kDepth) {
      Entry& e = s.entries[d];
      e.mark.store(++s.counter, std::memory_order_relaxed);
      e.step.store(0, std::memory_order_relaxed);
      e.work.store(h, std::memory_order_relaxed);
      w->entry = &e;
    }
    s.depth.store(d + 1, std::memory_order_relaxed);
  }
  WatchdogThread::Get().Wake();
  return w;
}

void Watchdog::Step(Watch* w, uint32_t step) {
  if (!w->entry) return;
  w->entry->step.store(step, std::memory_order_relaxed);
  w->entry->mark.store(++w->slot->counter, std::memory_order_relaxed);
}

// Calls must mirror Enter in reverse order, since this drops the innermost level. The lock makes
// it wait for a Stalled call in progress, so the caller may destroy the work afterwards.
void Watchdog::Leave(Watch* w) {
  Slot& s = *w->slot;
  std::lock_guard lock(s.mu);
  if (w->entry) w->entry->work.store(nullptr, std::memory_order_relaxed);
  s.depth.store(s.depth.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void Watchdog::Wake() { WatchdogThread::Get().Wake(); }

// ---- pool ----

TaskPool& TaskPool::Shared() {
  // Never destroyed, like the watchdog that feeds it.
  static TaskPool* pool = [] {
    const size_t base = UsableCpus();
    return new TaskPool(base, base + kExtraThreads);
  }();
  return *pool;
}

TaskPool::TaskPool(size_t baseThreads, size_t maxThreads)
    : base_(std::max<size_t>(1, baseThreads)), max_(std::max(base_, maxThreads)) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < base_; ++i) spawn(false);
}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // The workers are detached, so their count stands in for a join. They empty the queue before
  // they end.
  exitCv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::spawn(bool extra) {
  // Needs mu_ held. Counting before the thread runs makes the destructor wait for it too.
  ++threads_;
  std::thread([this, extra] { work(extra); }).detach();
}

void TaskPool::Submit(Task task) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // With no idle worker no notify is needed: a busy one checks the queue again before it sleeps.
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
  // The watchdog grows the pool if this waits.
  Watchdog::Wake();
}

void TaskPool::GrowIfStuck() {
  std::lock_guard lock(mu_);
  // If taken_ is 40 at two successive calls while tasks queue and nobody is idle, one worker is
  // added; a call never adds more.
  const bool stuck = !queue_.empty() && idle_ == 0 && taken_ == takenSeen_;
  takenSeen_ = taken_;
  if (stuck && threads_ < max_ && !stopping_) spawn(true);
}

bool TaskPool::Busy() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || idle_ < threads_;
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void TaskPool::work(bool extra) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool timedOut = false;
    if (extra) {
      timedOut = !cv_.wait_for(lock, kExtraIdle, [&] { return stopping_ || !queue_.empty(); });
    } else {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    }
    --idle_;
    // Tasks still queued are run even when stopping or after a timeout.
    if (queue_.empty() && (stopping_ || timedOut)) break;
    if (queue_.empty()) continue;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    lock.unlock();
    task();
    // Destroys the task's captures before mu_ is taken again, so that their destructors may use
    // the pool.
    task = nullptr;
    lock.lock();
  }
  --threads_;
  // Notified with mu_ held, so the destructor cannot go on and destroy exitCv_ during the call.
  exitCv_.notify_all();
}

}  // namespace velmora
