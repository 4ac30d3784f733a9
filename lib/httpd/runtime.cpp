#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/httpd/httpd.hpp"

namespace velmora::httpd {

namespace {
// A worker without work this long ends; a burst leaves no crowd behind.
constexpr std::chrono::seconds kWorkerIdleExit{30};
}  // namespace

class Runtime::Impl {
 public:
  explicit Impl(Options options) : options_(options), guard_(io_.get_executor()) {
    const size_t n = options_.ioThreads == 0 ? 1 : options_.ioThreads;
    for (size_t i = 0; i < n; ++i) {
      ioThreads_.emplace_back([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler's exception must not take the io thread (and every
            // connection on it) down; the failed operation is dropped.
          }
        }
      });
    }
  }

  ~Impl() {
    std::list<std::thread> workers;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      workers.swap(workers_);
    }
    // Queued jobs are run, not dropped: each one resumes a connection.
    for (auto& t : workers) t.join();
    guard_.reset();
    io_.stop();
    for (auto& t : ioThreads_) t.join();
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

 private:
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
  std::vector<std::thread> ioThreads_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> workers_;
  std::vector<std::list<std::thread>::iterator> finished_;
  size_t running_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;
boost::asio::io_context& Runtime::io() { return impl_->io(); }
bool Runtime::Submit(std::function<void()> job) { return impl_->Submit(std::move(job)); }

}  // namespace velmora::httpd
