/*
 * Connects blocking route code with the stack's loop thread. OpenServer gives each incoming call
 * its own thread through TaskGroup, and that thread first waits until the opened stack is known.
 * The server module then puts a CallRef into the context with WithCall, and OutputToCall takes it
 * out again to find the call an output belongs to. The CallRef's lock and the call's ended flag
 * are shared between these threads.
 */
#include "internal/module/sip/sip-call.hpp"

#include <future>
#include <system_error>
#include <thread>

#include "internal/module/sip/sip-audio.hpp"
#include "internal/processor/sip/sip-records.hpp"

namespace velmora::module::sip {

namespace {

constexpr char kCallKey[] = "call";

struct SIPCallMessage final : Record {
  std::string To;
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "module.SIPCallMessage",
        .fields = {{.name = "To",
                    .get = [](const Record& r) { return Value::OfString(static_cast<const SIPCallMessage&>(r).To); }}},
    };
    return t;
  }
};

struct SIPDTMFMessage final : Record {
  std::string To;
  std::string Digits;
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "module.SIPDTMFMessage",
        .fields = {{.name = "To",
                    .get = [](const Record& r) { return Value::OfString(static_cast<const SIPDTMFMessage&>(r).To); }},
                   {.name = "Digits",
                    .get =
                        [](const Record& r) { return Value::OfString(static_cast<const SIPDTMFMessage&>(r).Digits); }}},
    };
    return t;
  }
};

}  // namespace

const void* CallContextKey() { return kCallKey; }

Context WithCall(const Context& ctx, std::shared_ptr<const CallRef> ref) {
  return ctx.WithValue(CallContextKey(), std::move(ref));
}

Value MakeSIPCallMessage(std::string to) {
  auto m = std::make_shared<SIPCallMessage>();
  m->To = std::move(to);
  return Value::OfRecord(m);
}

Value MakeSIPDTMFMessage(std::string to, std::string digits) {
  auto m = std::make_shared<SIPDTMFMessage>();
  m->To = std::move(to);
  m->Digits = std::move(digits);
  return Value::OfRecord(m);
}

Error OutputToCall(const std::string& type, const Context& ctx, const Value& payload) {
  auto ref = ctx.Value<CallRef>(CallContextKey());
  if (!ref || ref->ModuleType() != type) return Error::New(type + " output must originate from " + type + " input");
  // The lock is taken before the payload is looked at, so an output that fails further down still
  // uses up the input's single chance.
  if (!ref->TryLock()) return Error::New(type + " call is already locked");
  CallState& call = ref->call();
  if (call.Ended()) return Error::New(type + " inDialog already ended");

  if (const auto* dtmf = payload.As<processor::SipDTMFResponse>()) {
    call.Sleep(ctx, dtmf->PreWait);
    for (size_t i = 0; i < dtmf->Digits.size(); i++) {
      char c = dtmf->Digits[i];
      if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
      // Blocks until the loop has sent this digit, which keeps the digits in order. The index
      // counts from zero: if the third digit fails, the error says 2 and the first two have
      // already gone out.
      if (ref->stack().SendDigit(ctx, call.Id(), c)) {
        return Error::New(type + " error output dtmf digit at index " + std::to_string(i));
      }
    }
    call.Sleep(ctx, dtmf->PostWait);
    return Error();
  }
  if (const auto* audio = payload.As<processor::SipAudioFileResponse>()) {
    // Loaded before PreWait, so a bad file fails at once and the wait is not stretched by
    // decoding.
    auto pcmu = LoadCallAudio(type, audio->AudioFile);
    if (!pcmu) return pcmu.error();
    if (call.Ended()) return Error::New(type + " inDialog already ended");
    auto frames = std::make_shared<const std::vector<uint8_t>>(std::move(pcmu).value());
    call.Sleep(ctx, audio->PreWait);
    Error err = ref->stack().Play(ctx, call.Id(), frames);
    // Also reached when Play failed; the wait is cut short if the call or the context has ended.
    call.Sleep(ctx, audio->PostWait);
    return err;
  }
  return Error::New(type + " can only output SipDTMFResponse or SipAudioFileResponse");
}

bool TaskGroup::Go(std::function<void()> task) {
  {
    // Counted before the thread exists, otherwise Wait could see zero while a task is just
    // starting.
    std::lock_guard lock(mu_);
    running_++;
  }
  try {
    std::thread([this, task = std::move(task)]() mutable {
      // What the task holds goes before the group hears of its end.
      std::function<void()>(std::move(task))();
      done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    done();
    return false;
  }
}

void TaskGroup::done() {
  std::lock_guard lock(mu_);
  // Notifying under the lock keeps Wait from returning, and the group from being destroyed, while
  // cv_ is still in use.
  if (--running_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

Result<std::shared_ptr<Stack>> OpenServer(const StackConfig& cfg, TaskGroup& tasks, const log::Logger& logger,
                                          ServerCallHandler handle) {
  std::promise<std::shared_ptr<Stack>> opened;
  std::shared_future<std::shared_ptr<Stack>> stack = opened.get_future().share();
  // Runs on the loop thread, which must not block on the future: Open may still need that thread's
  // progress, so the task does the waiting. Returning false makes the loop end the call.
  auto dg = Stack::Open(cfg, [&tasks, &logger, stack, handle](std::shared_ptr<CallState> call) -> bool {
    if (tasks.Go([stack, handle, call] { handle(stack.get(), call); })) return true;
    logger.Error("no thread for an incoming call");
    return false;
  });
  if (!dg) {
    // Releases tasks already waiting; an abandoned promise would make their get() throw instead.
    opened.set_value(nullptr);
    return dg.error();
  }
  opened.set_value(*dg);
  return dg;
}

}  // namespace velmora::module::sip
