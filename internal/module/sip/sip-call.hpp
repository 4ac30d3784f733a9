// What the two SIP modules share: the payload records they hand in, the
// per-input record a route's output refers to, the output itself and the
// set of call tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/value.hpp"
#include "internal/common/context.hpp"
#include "internal/module/sip/sip-stack.hpp"
#include "lib/log/log.hpp"

namespace velmora::module::sip {

// The context key both modules put their per-input record under ("call").
const void* CallContextKey();

// The per-input record (SIPCall, SIPDTMFCall): the answered call and the
// lock that the first output takes and never gives back.
class CallRef {
 public:
  CallRef(std::string moduleType, std::shared_ptr<Stack> stack, std::shared_ptr<CallState> call)
      : moduleType_(std::move(moduleType)), stack_(std::move(stack)), call_(std::move(call)) {}
  const std::string& ModuleType() const { return moduleType_; }
  bool TryLock() const { return !locked_.exchange(true); }
  Stack& stack() const { return *stack_; }
  CallState& call() const { return *call_; }

 private:
  const std::string moduleType_;
  const std::shared_ptr<Stack> stack_;
  const std::shared_ptr<CallState> call_;
  mutable std::atomic<bool> locked_{false};
};

// The module context with ref under the call key.
Context WithCall(const Context& ctx, std::shared_ptr<const CallRef> ref);

// Output of either module: the per-input record's lock, the waits, the
// DTMF digits or the WAV file played into the call.
Error OutputToCall(const std::string& moduleType, const Context& ctx, const Value& payload);

// SIPCallMessage {To} and SIPDTMFMessage {To, Digits}.
Value MakeSIPCallMessage(std::string to);
Value MakeSIPDTMFMessage(std::string to, std::string digits);

// The call tasks of one module run: Wait returns when all have ended.
class TaskGroup {
 public:
  // False when no thread could be started for the task.
  bool Go(std::function<void()> task);
  void Wait();

 private:
  void done();
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

// Opens the stack of a server module and runs handle for every incoming
// call on a task of tasks. A call may come before Open has returned: its
// task waits for the stack (and gets none when Open failed).
using ServerCallHandler =
    std::function<void(const std::shared_ptr<Stack>& stack, const std::shared_ptr<CallState>& call)>;
Result<std::shared_ptr<Stack>> OpenServer(const StackConfig& cfg, TaskGroup& tasks, const log::Logger& logger,
                                          ServerCallHandler handle);

}  // namespace velmora::module::sip
