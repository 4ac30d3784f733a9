// SpiderMonkey as the process uses it: one root runtime made first and
// outliving the rest, and one engine thread per script or plug-in that owns
// a context of its own (a context is bound to the thread that made it).
// Engine-side code includes this header; processors use script.hpp and
// lib/wasmhost/plugin.hpp, which keep the engine out of sight.
#pragma once

#include <jsapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace velmora::jsengine {

// Native stack of an engine thread and the part of it scripts may use; the
// rest is headroom for the engine's own frames past its last check.
constexpr size_t kThreadStackBytes = size_t{16} << 20;
constexpr size_t kNativeStackQuotaBytes = size_t{12} << 20;
// Garbage-collected heap of one context.
constexpr uint32_t kHeapMaxBytes = uint32_t{256} << 20;
// How long each side of a hand-off spins before it sleeps: a payload that
// follows soon after the last one then costs no thread wake-up.
constexpr std::chrono::microseconds kSpinBeforeSleep{20};

// A thread that owns one JSContext and runs jobs on it, one at a time, for
// callers on any thread.
class EngineThread {
 public:
  // Starts the thread and makes its context (a child of the root runtime).
  static Result<std::unique_ptr<EngineThread>> Start();
  // Owners release everything they rooted (with a last Run) first.
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Runs job(cx) on the engine thread and waits for it; concurrent callers
  // take turns. With a positive limit, a job still running at the deadline
  // is interrupted at the engine's next check (TimedOut then tells so).
  template <typename F>
  std::invoke_result_t<F&, JSContext*> Run(F&& job, std::chrono::nanoseconds limit = {}) {
    using R = std::invoke_result_t<F&, JSContext*>;
    if constexpr (std::is_void_v<R>) {
      runErased(&invoke<F>, &job, limit);
    } else {
      std::optional<R> result;
      auto wrapped = [&](JSContext* cx) { result.emplace(job(cx)); };
      runErased(&invoke<decltype(wrapped)>, &wrapped, limit);
      return std::move(*result);
    }
  }

  // Inside a job: whether the engine stopped it for its time limit.
  bool TimedOut() const { return stopRun_.load(std::memory_order_acquire) == runSeq_.load(std::memory_order_relaxed); }

 private:
  EngineThread() = default;
  template <typename F>
  static void invoke(void* f, JSContext* cx) {
    (*static_cast<F*>(f))(cx);
  }
  void runErased(void (*fn)(void*, JSContext*), void* arg, std::chrono::nanoseconds limit);
  static void* threadMain(void* self);
  void loop();
  static bool onInterrupt(JSContext* cx);

  enum : uint32_t { kIdle = 0, kSubmitted = 1, kDone = 2 };
  std::atomic<uint32_t> state_{kIdle};  // futex word of the hand-off
  std::atomic<bool> engineSleeping_{false};
  std::atomic<bool> callerSleeping_{false};
  void (*jobFn_)(void*, JSContext*) = nullptr;
  void* jobArg_ = nullptr;
  std::exception_ptr jobError_;
  bool quit_ = false;
  std::atomic<uint64_t> runSeq_{0};
  std::atomic<uint64_t> stopRun_{0};

  std::mutex callers_;
  pthread_t thread_{};
  JSContext* cx_ = nullptr;
  Error startError_;
};

// The pending exception as text ("Error: boom"), cleared from the context.
// Without one (the run was terminated), the fallback text.
std::string TakeException(JSContext* cx, std::string_view fallback);

// UTF-8 text of a string; unpaired surrogates become U+FFFD.
bool StringToUtf8(JSContext* cx, JSString* s, std::string& out);
// A string from UTF-8 text; malformed sequences become U+FFFD.
JSString* StringFromUtf8(JSContext* cx, std::string_view text);

// The class of every global object the engines make.
const JSClass* GlobalClass();

}  // namespace velmora::jsengine
