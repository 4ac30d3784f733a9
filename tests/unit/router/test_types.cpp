/*
 * Registers small module and processor types under "test." names during static initialization and
 * keeps the state that tests read back or change. Modules built by the factories are remembered by
 * id, so a test can look up the instance behind a configured id. Processors take names from their
 * parameters and leave counts and payloads under them, or wait at a gate that a test opens.
 * Modules, call data and gates each have their own mutex, so a processor at a gate does not block
 * counting.
 */
#include "tests/unit/router/test_types.hpp"

#include <chrono>
#include <map>
#include <thread>

#include "internal/module/module.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::testing {

namespace {

std::mutex gModulesMu;
// Weak references, so the map never keeps a module alive; an entry whose module is gone stays
// until its id is reused or the map is cleared.
std::map<std::string, std::weak_ptr<Module>> gModules;
// Guards both gCalls and gRecords.
std::mutex gCallsMu;
std::map<std::string, int> gCalls;
std::map<std::string, std::vector<Value>> gRecords;
std::mutex gGatesMu;
std::condition_variable gGatesCv;
std::map<std::string, bool> gGatesOpen;

// A later module with the same id replaces the earlier entry, so a lookup finds the newest one.
template <typename M>
std::shared_ptr<Module> Remember(std::shared_ptr<M> m) {
  std::lock_guard lock(gModulesMu);
  gModules[m->Id()] = m;
  return m;
}

// Adapter that turns a function into a processor. Process is const, so what a test type must
// remember between payloads lives in the globals above.
class Proc : public processor::Processor {
 public:
  using Fn = std::function<Error(const Context&, WrappedPayload&)>;
  Proc(std::string type, Fn fn) : type_(std::move(type)), fn_(std::move(fn)) {}
  Error Process(const Context& ctx, WrappedPayload& wp) const override { return fn_(ctx, wp); }
  const std::string& Type() const override { return type_; }

 private:
  std::string type_;
  Fn fn_;
};

// A failed lookup becomes an empty string and its error is dropped; test.append reads its
// parameter directly because it must report that error.
std::string StringParam(const config::ProcessorConfig& c, const char* key) {
  auto s = c.Params.GetString(key);
  return s ? *s : std::string();
}

// Splits a type in two steps: make reads the parameters once per processor built, and the function
// it returns runs for each payload. An error from make becomes the construction error. The factory
// keeps the type pointer, not a copy of the text, so pass a string literal.
void RegisterProc(const char* type, std::function<Result<Proc::Fn>(const config::ProcessorConfig&)> make) {
  processor::RegisterProcessor(processor::ProcessorRegistration{
      .Type = type,
      .New = [type, make](const config::ProcessorConfig& c) -> Result<std::shared_ptr<processor::Processor>> {
        auto fn = make(c);
        if (!fn) return fn.error();
        return std::shared_ptr<processor::Processor>(std::make_shared<Proc>(type, *fn));
      }});
}

// Initializing this constant performs the registrations, so the registries must be usable before
// main.
const bool registered = [] {
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.source",
      .New = [](const config::ModuleConfig& c) -> Result<std::shared_ptr<Module>> {
        // Checks only that the key can be found and does not read a bool as "fail" does. It
        // returns before Remember, so a refused module cannot be looked up.
        if (c.Params.Find("refuse")) return Error::New("test.source refuse error: refused");
        return Remember(std::make_shared<SourceModule>(c.Id, c.Type));
      }});
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.sink",
      .New = [](const config::ModuleConfig& c) -> Result<std::shared_ptr<Module>> {
        // A missing "fail", or one that is not a bool, counts as false.
        auto fail = c.Params.GetBool("fail");
        return Remember(std::make_shared<SinkModule>(c.Id, c.Type, fail.ok() && *fail));
      }});
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.pump",
      .New = [](const config::ModuleConfig& c) -> Result<std::shared_ptr<Module>> {
        return Remember(std::make_shared<PumpModule>(c.Id, c.Type));
      }});
  RegisterProc("test.append", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    auto suffix = c.Params.GetString("suffix");
    if (!suffix) return Error::Wrap("test.append suffix error: %w", suffix.error());
    std::string s = *suffix;
    return Proc::Fn([s](const Context&, WrappedPayload& wp) -> Error {
      if (!wp.Payload.Is(Kind::String)) {
        wp.End = true;
        return Error::New("test.append processor only accepts a string");
      }
      wp.Payload = Value::OfString(wp.Payload.AsString() + s);
      return Error();
    });
  });
  RegisterProc("test.fail", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    std::string msg = StringParam(c, "message");
    if (msg.empty()) msg = "boom";
    return Proc::Fn([msg](const Context&, WrappedPayload& wp) -> Error {
      wp.End = true;
      return Error::New(msg);
    });
  });
  RegisterProc("test.end", [](const config::ProcessorConfig&) -> Result<Proc::Fn> {
    return Proc::Fn([](const Context&, WrappedPayload& wp) -> Error {
      wp.End = true;
      return Error();
    });
  });
  RegisterProc("test.sleep", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    auto ms = c.Params.GetInt("ms");
    // Without a usable "ms" the step sleeps for 100 ms.
    int64_t d = ms ? *ms : 100;
    return Proc::Fn([d](const Context&, WrappedPayload&) -> Error {
      std::this_thread::sleep_for(std::chrono::milliseconds(d));
      return Error();
    });
  });
  RegisterProc("test.count", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    std::string name = StringParam(c, "name");
    return Proc::Fn([name](const Context&, WrappedPayload&) -> Error {
      std::lock_guard lock(gCallsMu);
      ++gCalls[name];
      return Error();
    });
  });
  RegisterProc("test.block", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    std::string gate = StringParam(c, "gate");
    return Proc::Fn([gate](const Context&, WrappedPayload&) -> Error {
      // Waiting releases the mutex, so SetGate can get in. The condition is checked first, so a
      // gate opened earlier lets the payload through at once.
      std::unique_lock lock(gGatesMu);
      // Bounded, so that a test that fails does not hang the suite.
      if (!gGatesCv.wait_for(lock, std::chrono::seconds(20), [&] { return gGatesOpen[gate]; })) {
        return Error::New("test.block gate never opened");
      }
      return Error();
    });
  });
  RegisterProc("test.record", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    std::string name = StringParam(c, "name");
    return Proc::Fn([name](const Context&, WrappedPayload& wp) -> Error {
      std::lock_guard lock(gCallsMu);
      // Stores the payload as it is at this point of the chain, after the changes of earlier
      // steps.
      gRecords[name].push_back(wp.Payload);
      return Error();
    });
  });
  RegisterProc("test.output", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    std::string module = StringParam(c, "module");
    return Proc::Fn([module](const Context& ctx, WrappedPayload& wp) -> Error {
      if (Error err = wp.Router->HandleOutput(ctx, module, wp.Payload)) {
        wp.End = true;
        return Error::Wrap("test.output failed to send output: %w", err);
      }
      return Error();
    });
  });
  RegisterProc("test.input", [](const config::ProcessorConfig& c) -> Result<Proc::Fn> {
    std::string source = StringParam(c, "source");
    return Proc::Fn([source](const Context& ctx, WrappedPayload& wp) -> Error {
      auto r = wp.Router->HandleInput(ctx, source, wp.Payload);
      if (!r.errors.empty()) {
        wp.End = true;
        return Error::New("test.input failed to send input");
      }
      return Error();
    });
  });
  return true;
}();

}  // namespace

Error SinkModule::Start(const Context& ctx, RouteIO*) {
  // Registered before mu_ is locked, because the callback locks it too. Since locals are destroyed
  // in reverse order, the mutex is also released before the handle goes away.
  auto handle = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_; });
  return Error();
}

// stop_ is never reset, so a Start that comes after Stop returns at once.
void SinkModule::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

// Shared by all pumps and not reset here, so compare two readings rather than expect an absolute
// value.
std::atomic<int64_t> PumpModule::sent{0};

// The result of HandleInput is ignored, so sent also counts inputs that the router reported as
// failed. A stop is noticed only between two inputs.
Error PumpModule::Start(const Context& ctx, RouteIO* router) {
  while (!stop_ && !ctx.Done()) {
    router->HandleInput(ctx, id_, Value::OfInt(1));
    ++sent;
  }
  return Error();
}

// A refused payload is not recorded.
Error SinkModule::Output(const Context&, const Value& payload) {
  if (fail_) return Error::New("sink refused");
  std::lock_guard lock(mu_);
  received_.push_back(payload);
  return Error();
}

std::vector<Value> SinkModule::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

// Null means either an unknown id or a module already destroyed. A non-null result keeps the
// module alive while the caller holds it.
std::shared_ptr<Module> FindTestModule(const std::string& id) {
  std::lock_guard lock(gModulesMu);
  auto it = gModules.find(id);
  return it == gModules.end() ? nullptr : it->second.lock();
}

// Forgets modules only; counts, records and gates stay, so tests sharing a process need distinct
// names for those.
void ForgetTestModules() {
  std::lock_guard lock(gModulesMu);
  gModules.clear();
}

// The lookup inserts a zero for a name not seen yet, so even this read changes the map and needs
// the lock.
int ProcessorCalls(const std::string& name) {
  std::lock_guard lock(gCallsMu);
  return gCalls[name];
}

std::vector<Value> Recorded(const std::string& name) {
  std::lock_guard lock(gCallsMu);
  return gRecords[name];
}

// The flag changes under the mutex so that a waiter cannot miss it between its check and its
// sleep. All gates share one condition variable, hence notify_all: each waiter rechecks its own
// gate.
void SetGate(const std::string& gate, bool open) {
  {
    std::lock_guard lock(gGatesMu);
    gGatesOpen[gate] = open;
  }
  gGatesCv.notify_all();
}

}  // namespace velmora::testing
