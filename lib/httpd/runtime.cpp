#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/httpd/httpd.hpp"

namespace velmora::httpd {

namespace {
// A worker (or a spare io thread) without work this long ends; a burst
// leaves no crowd behind.
constexpr std::chrono::seconds kWorkerIdleExit{30};
// An inline handler running this long counts as blocked: another io thread
// takes over the connections while it finishes. Short enough that other
// connections hardly notice, long enough that an ordinary route (some
// microseconds) never pays for a thread switch.
constexpr std::chrono::microseconds kStallThreshold{1000};
// How often the watch looks at the handlers in flight: a blocked handler
// holds the others up for at most about kStallThreshold + kStallCheck.
constexpr std::chrono::microseconds kStallCheck{1000};
// After this many looks without a handler in flight the watch sleeps until
// the next handler wakes it, so that an idle server costs nothing.
constexpr int kWatchIdleChecks = 1000;

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One io thread's handler in flight: 0 when none, else the start time in
// nanoseconds with the low bit set once the watch has counted it as blocked.
struct Slot {
  std::atomic<uint64_t> word{0};
};

}  // namespace

class Runtime::Impl {
 public:
  explicit Impl(Options options) : options_(options), guard_(io_.get_executor()) {
    target_ = options_.ioThreads == 0 ? 1 : options_.ioThreads;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < target_; ++i) spawnIoLocked();
    serving_ = target_;
    if (options_.inlineHandlers) watch_ = std::thread([this] { watch(); });
  }

  ~Impl() {
    std::list<std::thread> workers;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      spareCv_.notify_all();
      watchCv_.notify_all();
      workers.swap(workers_);
    }
    if (watch_.joinable()) watch_.join();
    // Queued jobs are run, not dropped: each one resumes a connection.
    for (auto& t : workers) t.join();
    // Inline handlers finish (and their answers go out) before the io stops,
    // as jobs on workers do.
    {
      std::unique_lock lock(mu_);
      spareCv_.notify_all();
    }
    while (inFlight()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guard_.reset();
    io_.stop();
    std::list<IoThread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(ioThreads_);
    }
    for (auto& t : threads) t.thread.join();
  }

  boost::asio::io_context& io() { return io_; }

  bool Submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopping_ || options_.maxWorkers == 0) return false;
    joinFinished();
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && running_ < options_.maxWorkers) {
      try {
        auto it = workers_.emplace(workers_.end());
        try {
          *it = std::thread([this, it] { work(it); });
          ++running_;
        } catch (...) {
          workers_.erase(it);
          throw;
        }
      } catch (const std::exception&) {
        // Out of threads: a running worker will get to the job; with none
        // the request is refused.
        if (running_ == 0) {
          jobs_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

  bool InlineHandlers() const { return options_.inlineHandlers; }

  Admission BeginHandler() {
    if (options_.maxWorkers == 0) return Admission::Never;
    // Each blocked handler holds a thread; beyond the limit the request
    // waits rather than risk the last thread that serves the others.
    if (stalled_.load(std::memory_order_relaxed) >= options_.maxWorkers) return Admission::Later;
    if (tlsOwner != this || !tlsSlot) return Admission::Now;
    tlsSlot->word.store(NowNanos() & ~uint64_t{1});
    // Paired with the watch's store before it sleeps: one of the two sees the other.
    if (watchAsleep_.load()) {
      std::lock_guard lock(mu_);
      watchAsleep_ = false;
      watchCv_.notify_one();
    }
    return Admission::Now;
  }

  void EndHandler() {
    if (tlsOwner != this || !tlsSlot) return;
    uint64_t started = tlsSlot->word.load(std::memory_order_relaxed);
    if ((started & 1) == 0 && tlsSlot->word.compare_exchange_strong(started, 0)) return;
    // The watch counted this thread as blocked and found a replacement: the
    // thread that has more than enough company goes back to the spares.
    tlsSlot->word.store(0);
    std::lock_guard lock(mu_);
    stalled_.fetch_sub(1, std::memory_order_relaxed);
    if (serving_ >= target_) {
      tlsPark = true;
    } else {
      ++serving_;
    }
  }

 private:
  struct IoThread {
    std::thread thread;
    std::shared_ptr<Slot> slot;
  };

  static thread_local Impl* tlsOwner;
  static thread_local Slot* tlsSlot;
  static thread_local bool tlsPark;

  bool inFlight() {
    std::lock_guard lock(mu_);
    for (auto& t : ioThreads_) {
      if (t.slot->word.load() != 0) return true;
    }
    return false;
  }

  // Under mu_.
  void spawnIoLocked() {
    auto it = ioThreads_.emplace(ioThreads_.end());
    it->slot = std::make_shared<Slot>();
    it->thread = std::thread([this, it, slot = it->slot] { ioLoop(it, slot.get()); });
  }

  void ioLoop(std::list<IoThread>::iterator self, Slot* slot) {
    tlsOwner = this;
    tlsSlot = slot;
    for (;;) {
      try {
        while (!tlsPark && !io_.stopped()) io_.run_one();
      } catch (...) {
        // A handler's exception must not take the io thread (and every
        // connection on it) down; the failed operation is dropped.
        continue;
      }
      if (io_.stopped()) return;
      tlsPark = false;
      std::unique_lock lock(mu_);
      ++spares_;
      bool woke = spareCv_.wait_for(lock, kWorkerIdleExit, [&] { return wakeups_ > 0 || stopping_; });
      --spares_;
      if (woke && wakeups_ > 0) {
        --wakeups_;
        continue;
      }
      if (stopping_) {
        // Back to serving until the io stops: its connections still need
        // a thread to finish on.
        continue;
      }
      // Idle long enough: this thread ends; the watch joins it.
      finishedIo_.push_back(self);
      return;
    }
  }

  void watch() {
    std::unique_lock lock(mu_);
    int quiet = 0;
    while (!stopping_) {
      watchCv_.wait_for(lock, kStallCheck, [&] { return stopping_; });
      if (stopping_) break;
      for (auto it : finishedIo_) {
        it->thread.join();
        ioThreads_.erase(it);
      }
      finishedIo_.clear();
      const uint64_t now = NowNanos();
      const auto threshold = static_cast<uint64_t>(std::chrono::nanoseconds(kStallThreshold).count());
      bool busy = false;
      for (auto& t : ioThreads_) {
        uint64_t w = t.slot->word.load();
        if (w == 0) continue;
        busy = true;
        if ((w & 1) != 0 || now < w + threshold) continue;
        if (!t.slot->word.compare_exchange_strong(w, w | 1)) continue;
        stalled_.fetch_add(1, std::memory_order_relaxed);
        --serving_;
      }
      while (serving_ < target_ && ioThreads_.size() < target_ + options_.maxWorkers) {
        ++serving_;
        if (spares_ > wakeups_) {
          ++wakeups_;
          spareCv_.notify_one();
        } else {
          try {
            spawnIoLocked();
          } catch (const std::exception&) {
            --serving_;
            break;  // out of threads: the next look tries again
          }
        }
      }
      quiet = busy ? 0 : quiet + 1;
      if (quiet >= kWatchIdleChecks) {
        watchAsleep_ = true;
        bool idle = true;
        for (auto& t : ioThreads_) idle = idle && t.slot->word.load() == 0;
        if (idle) watchCv_.wait(lock, [&] { return !watchAsleep_ || stopping_; });
        watchAsleep_ = false;
        quiet = 0;
      }
    }
  }

  void joinFinished() {
    for (auto it : finished_) {
      it->join();
      workers_.erase(it);
    }
    finished_.clear();
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(lock, kWorkerIdleExit, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woke) {
          --running_;
          finished_.push_back(self);
          return;
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --running_;
  }

  const Options options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> workers_;
  std::vector<std::list<std::thread>::iterator> finished_;
  size_t running_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;

  // The io threads: target_ of them serve; with inline handlers, one more
  // for each handler the watch found blocked, and spares parked on spareCv_.
  std::list<IoThread> ioThreads_;
  std::vector<std::list<IoThread>::iterator> finishedIo_;
  size_t target_ = 1;
  size_t serving_ = 0;
  size_t spares_ = 0;
  size_t wakeups_ = 0;
  std::condition_variable spareCv_;
  std::atomic<size_t> stalled_{0};
  std::thread watch_;
  std::condition_variable watchCv_;
  std::atomic<bool> watchAsleep_{false};
};

thread_local Runtime::Impl* Runtime::Impl::tlsOwner = nullptr;
thread_local Slot* Runtime::Impl::tlsSlot = nullptr;
thread_local bool Runtime::Impl::tlsPark = false;

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;
boost::asio::io_context& Runtime::io() { return impl_->io(); }
bool Runtime::Submit(std::function<void()> job) { return impl_->Submit(std::move(job)); }
bool Runtime::InlineHandlers() const { return impl_->InlineHandlers(); }
Runtime::Admission Runtime::BeginHandler() { return impl_->BeginHandler(); }
void Runtime::EndHandler() { impl_->EndHandler(); }

}  // namespace velmora::httpd
