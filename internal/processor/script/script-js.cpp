// script.js: a JavaScript program computes the new payload from the global
// payload, in a global scope that persists from one payload to the next.
#include "internal/processor/processor.hpp"
#include "lib/jsengine/script.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "script.js";
// Long enough for any sensible per-payload computation, short enough that a
// runaway program does not hold its route (and a reconfiguration) for long.
constexpr int64_t kDefaultTimeLimitMs = 1000;

struct Params {
  std::string Program;
  int64_t TimeLimitMs = kDefaultTimeLimitMs;
};

const config::ParamTable<Params> kParams(
    kType, config::String("program", &Params::Program).Title("Program").Required(),
    config::Int("timeLimit", &Params::TimeLimitMs)
        .Title("Time Limit")
        .Description("Longest time in milliseconds that one run of the program may take; a run that takes "
                     "longer is stopped and fails. Default 1000.")
        .Minimum(1)
        .Default(kDefaultTimeLimitMs)
        .Check([](const int64_t& ms) {
          return ms < 1 ? Error::New("script.js timeLimit must be at least 1") : Error();
        }));

class ScriptJS : public ProcessorBase {
 public:
  ScriptJS(config::ProcessorConfig cfg, std::string program, std::unique_ptr<jsengine::Script> engine)
      : ProcessorBase(std::move(cfg)), Program(std::move(program)), engine_(std::move(engine)) {}

  // The engine runs one payload at a time, so runs never interleave.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto out = engine_->Run(wp.Payload);
    if (!out) {
      // Exceptions come back as the program's own text ("Error: boom").
      if (out.error().Is(jsengine::TimeLimitExceeded())) return Fail(wp, Error::Wrap("script.js %w", out.error()));
      return Fail(wp, out.error());
    }
    if (out->undefined) {
      wp.Payload = Value();
      wp.End = true;
      return Error();
    }
    wp.Payload = std::move(out->payload);
    return Error();
  }

  std::string Program;

 private:
  std::unique_ptr<jsengine::Script> engine_;
};

Result<std::shared_ptr<Processor>> New(const config::ProcessorConfig& cfg, Params p) {
  auto engine = jsengine::Script::New(p.Program, std::chrono::milliseconds(p.TimeLimitMs));
  if (!engine) return engine.error();
  return std::shared_ptr<Processor>(std::make_shared<ScriptJS>(cfg, std::move(p.Program), std::move(engine).value()));
}

const bool registered = RegisterProcessor("Run JavaScript", kParams, New);

}  // namespace
}  // namespace velmora::processor
