/*
 * Runs script work on dedicated threads, each with its own JSContext, and converts strings and
 * exceptions between the engine and UTF-8. Start takes the parent runtime from Root, creates a
 * thread and waits until its context is ready or has failed. After that runErased hands over one
 * job at a time: it fills the job fields, sets state_ to kSubmitted, loop runs the job and sets
 * kDone, and the caller puts back kIdle. Both sides spin briefly, then sleep on state_ as a futex.
 * A run past its limit is stopped through the interrupt callback.
 */
#include "lib/jsengine/engine.hpp"

#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <jsfriendapi.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

namespace velmora::jsengine {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel sleeps only if word still equals expected, so a change just before the call is not
// missed. It may also return on a signal or timeout; the result is ignored, and callers must check
// the word again. The timeout is relative, null meaning none.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Negative durations become zero, as the kernel rejects a negative timespec. 1.5 s is 1500000000
// ns and gives tv_sec 1, tv_nsec 500000000.
timespec toTimespec(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  return timespec{.tv_sec = static_cast<time_t>(d.count() / 1000000000),
                  .tv_nsec = static_cast<long>(d.count() % 1000000000)};
}

// The root runtime: made first, on a thread of its own that it stays bound
// to, and parent of every engine thread's context. It is torn down at exit
// only when no child context is left; otherwise it is left to the OS (a
// child still alive then may not outlive its parent).
class Root {
 public:
  static Root& Get() {
    // Never destroyed: children may end during static destruction.
    static Root* root = [] {
      auto* r = new Root();
      r->thread_ = std::thread([r] { r->threadMain(); });
      std::atexit(&Root::atExit);
      return r;
    }();
    return *root;
  }

  // Blocks until threadMain has finished its set-up, well or badly. The count goes up under the
  // lock that atExit takes to read it, so teardown cannot begin between the check and the
  // hand-out.
  Result<JSRuntime*> Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
    if (error_) return error_;
    if (stopping_) return Error::New("javascript engine has shut down");
    ++children_;
    return runtime_;
  }

  void Release() {
    std::lock_guard lock(mu_);
    --children_;
  }

 private:
  void threadMain() {
    JSContext* cx = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!JS_Init()) {
        error_ = Error::New("javascript engine failed to initialise");
      } else if (cx = JS_NewContext(JS::DefaultHeapMaxBytes); cx == nullptr) {
        error_ = Error::New("javascript engine failed to make its root context");
      } else if (!JS::InitSelfHostedCode(cx)) {
        error_ = Error::New("javascript engine failed to load its built-in code");
      } else {
        runtime_ = JS_GetRuntime(cx);
      }
      ready_ = true;
    }
    cv_.notify_all();
    // Reading error_ without mu_ is fine here: no other thread writes it.
    if (error_) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
    JS_DestroyContext(cx);
    JS_ShutDown();
  }

  static void atExit() {
    Root& r = Get();
    {
      std::lock_guard lock(r.mu_);
      if (!r.ready_ || r.error_ || r.children_ > 0) {
        r.thread_.detach();
        return;
      }
      r.stopping_ = true;
    }
    // mu_ must be free by now, since the root thread needs it to wake up and destroy its context
    // before the join can return.
    r.cv_.notify_all();
    r.thread_.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool stopping_ = false;
  int children_ = 0;
  JSRuntime* runtime_ = nullptr;
  Error error_;
  std::thread thread_;
};

struct StartArgs {
  EngineThread* self;
  JSRuntime* parent;
  std::promise<void> ready;
};

}  // namespace

Result<std::unique_ptr<EngineThread>> EngineThread::Start() {
  auto parent = Root::Get().Acquire();
  if (!parent) return parent.error();
  std::unique_ptr<EngineThread> t(new EngineThread());
  StartArgs args{.self = t.get(), .parent = *parent, .ready = {}};
  auto ready = args.ready.get_future();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  int rc = pthread_create(&t->thread_, &attr, &EngineThread::threadMain, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    Root::Get().Release();
    return Error::New(std::string("javascript engine thread: ") + std::strerror(rc));
  }
  // args lives in this stack frame and the new thread works through a pointer to it, so Start may
  // not return earlier. startError_ is written before the promise is set and can be read after
  // this.
  ready.wait();
  if (t->startError_) {
    pthread_join(t->thread_, nullptr);
    Root::Get().Release();
    return t->startError_;
  }
  return t;
}

void* EngineThread::threadMain(void* p) {
  auto* args = static_cast<StartArgs*>(p);
  EngineThread* self = args->self;
  pthread_setname_np(pthread_self(), "velmora-js");
  JSContext* cx = JS_NewContext(kHeapMaxBytes, args->parent);
  if (cx == nullptr) {
    self->startError_ = Error::New("javascript engine failed to make a context");
    args->ready.set_value();
    return nullptr;
  }
  // The quota has to stay below the stack size that Start gave the thread, so that runaway
  // recursion ends as a script error and not as a stack overflow.
  JS_SetNativeStackQuota(cx, kNativeStackQuotaBytes);
  // onInterrupt gets only the context and finds its EngineThread through this pointer.
  JS_SetContextPrivate(cx, self);
  // With a parent runtime this shares the parent's built-in code.
  if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx) ||
      !JS_AddInterruptCallback(cx, &EngineThread::onInterrupt)) {
    JS_DestroyContext(cx);
    self->startError_ = Error::New("javascript engine failed to set up a context");
    args->ready.set_value();
    return nullptr;
  }
  self->cx_ = cx;
  args->ready.set_value();  // args is gone after this
  self->loop();
  return nullptr;
}

void EngineThread::loop() {
  for (;;) {
    auto spinUntil = Clock::now() + kSpinBeforeSleep;
    for (unsigned i = 0; state_.load(std::memory_order_acquire) != kSubmitted; ++i) {
      // The clock is read on one pass in 64, which keeps the spin cheap.
      if ((i & 63) != 0 || Clock::now() < spinUntil) {
        cpuRelax();
        continue;
      }
      // The flag is raised before state_ is read again, while runErased stores state_ before it
      // reads the flag. With sequentially consistent order at least one side sees the other, so
      // either the engine does not sleep or it gets woken. Weaker ordering could lose the wake-up.
      engineSleeping_.store(true, std::memory_order_seq_cst);
      uint32_t seen = state_.load(std::memory_order_seq_cst);
      if (seen != kSubmitted) futexWait(state_, seen, nullptr);
      engineSleeping_.store(false, std::memory_order_relaxed);
    }
    if (quit_) break;
    try {
      // A C++ exception must not leave the thread function, which would end the process. It is
      // kept in jobError_ and thrown again in the caller by runErased.
      jobFn_(jobArg_, cx_);
    } catch (...) {
      jobError_ = std::current_exception();
    }
    state_.store(kDone, std::memory_order_seq_cst);
    if (callerSleeping_.load(std::memory_order_seq_cst)) futexWake(state_);
  }
  JS_DestroyContext(cx_);
  cx_ = nullptr;
  state_.store(kDone, std::memory_order_seq_cst);
  if (callerSleeping_.load(std::memory_order_seq_cst)) futexWake(state_);
}

// Blocks until fn has run on the engine thread; callers_ lets one caller in at a time. A limit of
// zero or less means no deadline. The job fields are plain members, published by the store of
// kSubmitted, so they must be written before it. A job that calls back into runErased on the same
// engine would wait for itself.
void EngineThread::runErased(void (*fn)(void*, JSContext*), void* arg, std::chrono::nanoseconds limit) {
  std::lock_guard lock(callers_);
  jobFn_ = fn;
  jobArg_ = arg;
  jobError_ = nullptr;
  uint64_t seq = runSeq_.load(std::memory_order_relaxed) + 1;
  runSeq_.store(seq, std::memory_order_relaxed);
  const auto start = Clock::now();
  const auto deadline = limit > std::chrono::nanoseconds::zero() ? start + limit : Clock::time_point::max();
  state_.store(kSubmitted, std::memory_order_seq_cst);
  if (engineSleeping_.load(std::memory_order_seq_cst)) futexWake(state_);

  bool interrupted = false;
  for (unsigned i = 0; state_.load(std::memory_order_acquire) != kDone; ++i) {
    if ((i & 63) != 0) {
      cpuRelax();
      continue;
    }
    auto now = Clock::now();
    if (!interrupted && now >= deadline) {
      // The run's number is stored, not a mere flag, so that a stop names the run it was meant
      // for. It must be in place before the interrupt is requested, because the callback may fire
      // at once.
      stopRun_.store(seq, std::memory_order_release);
      if (cx_ != nullptr) JS_RequestInterruptCallback(cx_);
      interrupted = true;
    }
    if (now - start < kSpinBeforeSleep) {
      cpuRelax();
      continue;
    }
    callerSleeping_.store(true, std::memory_order_seq_cst);
    if (state_.load(std::memory_order_seq_cst) != kDone) {
      // Once the interrupt is requested there is nothing left to time, so the wait is open-ended:
      // the caller returns only when the job has ended, which can be later than the limit.
      if (interrupted || deadline == Clock::time_point::max()) {
        futexWait(state_, kSubmitted, nullptr);
      } else {
        timespec ts = toTimespec(deadline - now);
        futexWait(state_, kSubmitted, &ts);
      }
    }
    callerSleeping_.store(false, std::memory_order_relaxed);
  }
  // jobError_ is emptied as it is rethrown, so the exception does not live on in the engine.
  state_.store(kIdle, std::memory_order_release);
  if (jobError_) std::rethrow_exception(std::exchange(jobError_, nullptr));
}

// Returning false makes the engine end the script with an error that script code cannot catch;
// true lets it go on.
bool EngineThread::onInterrupt(JSContext* cx) {
  auto* self = static_cast<EngineThread*>(JS_GetContextPrivate(cx));
  return self == nullptr || !self->TimedOut();
}

EngineThread::~EngineThread() {
  {
    // Taking callers_ waits for a run in progress. quit_ is then published by the same kSubmitted
    // store as a job, and loop checks it before touching the job fields.
    std::lock_guard lock(callers_);
    quit_ = true;
    state_.store(kSubmitted, std::memory_order_seq_cst);
    if (engineSleeping_.load(std::memory_order_seq_cst)) futexWake(state_);
  }
  pthread_join(thread_, nullptr);
  Root::Get().Release();
}

std::string TakeException(JSContext* cx, std::string_view fallback) {
  if (!JS_IsExceptionPending(cx)) return std::string(fallback);
  JS::RootedValue exc(cx);
  bool got = JS_GetPendingException(cx, &exc);
  // Cleared before the value is turned into text, because ToString may run script code, which must
  // not start with an exception pending. A script ended by the interrupt leaves none pending and
  // gets the fallback above.
  JS_ClearPendingException(cx);
  if (!got) return std::string(fallback);
  std::string text;
  // ToString throws on a symbol, so its description is used; one without a description gives
  // "Symbol()".
  if (exc.isSymbol()) {
    JS::RootedSymbol sym(cx, exc.toSymbol());
    JS::RootedString desc(cx, JS::GetSymbolDescription(sym));
    std::string d;
    if (desc) StringToUtf8(cx, desc, d);
    return "Symbol(" + d + ")";
  }
  JS::RootedString s(cx, JS::ToString(cx, exc));
  if (!s || !StringToUtf8(cx, s, text)) {
    JS_ClearPendingException(cx);
    return "uncaught exception that cannot be shown as text";
  }
  return text;
}

bool StringToUtf8(JSContext* cx, JSString* s, std::string& out) {
  size_t len = JS_GetStringLength(s);
  // A UTF-16 unit needs at most 3 bytes, and a surrogate pair takes 4 for its two units. "é€"
  // reserves 6 bytes, writes 2 + 3 = 5, and is then cut to 5.
  out.resize(len * 3);
  auto done = JS_EncodeStringToUTF8BufferPartial(cx, s, mozilla::Span<char>(out.data(), out.size()));
  if (!done) {
    out.clear();
    return false;
  }
  out.resize(mozilla::Get<1>(*done));
  return true;
}

JSString* StringFromUtf8(JSContext* cx, std::string_view text) {
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  // Malformed UTF-8 leaves an exception pending; it is dropped and the text converted again with
  // replacement characters for the bad bytes. The returned string is not rooted, so the caller
  // must root it before anything that can collect garbage.
  if (s != nullptr || !JS_IsExceptionPending(cx)) return s;
  JS_ClearPendingException(cx);
  size_t len = 0;
  JS::TwoByteCharsZ chars = JS::LossyUTF8CharsToNewTwoByteCharsZ(cx, JS::UTF8Chars(text.data(), text.size()), &len,
                                                                  js::MallocArena);
  if (!chars) return nullptr;
  return JS_NewUCString(cx, JS::UniqueTwoByteChars(chars.get()), len);
}

const JSClass* GlobalClass() {
  // Static because objects keep a pointer to their class, which must outlive them.
  static const JSClass global = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
  return &global;
}

}  // namespace velmora::jsengine
