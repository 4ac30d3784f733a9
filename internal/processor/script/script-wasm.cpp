// script.wasm: a WebAssembly plug-in turns the payload bytes into new bytes.
#include "internal/common/coerce.hpp"
#include "internal/processor/processor.hpp"
#include "lib/jsengine/script.hpp"
#include "lib/wasmhost/plugin.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "script.wasm";
// As for script.js: a plug-in stuck in a loop must not hold its route.
constexpr int64_t kDefaultTimeLimitMs = 1000;

struct Params {
  std::string Path, Function;
  bool EnableWasi = false;
  int64_t TimeLimitMs = kDefaultTimeLimitMs;
};

const config::Spec<Params> kSpec(
    kType, config::String("path", &Params::Path).Title("Path").Required(),
    config::String("function", &Params::Function).Title("Function").Default("process"),
    config::Bool("enableWasi", &Params::EnableWasi).Title("Enable WASI").Default(false),
    config::Int("timeLimit", &Params::TimeLimitMs)
        .Title("Time Limit")
        .Description("Longest time in milliseconds that one call of the plug-in may take; a call that takes "
                     "longer is stopped and fails. Default 1000.")
        .Minimum(1)
        .Default(kDefaultTimeLimitMs)
        .Check([](const int64_t& ms) {
          return ms < 1 ? Error::New("script.wasm timeLimit must be at least 1") : Error();
        }));

class ScriptWASM : public ProcessorBase {
 public:
  ScriptWASM(config::ProcessorConfig cfg, std::unique_ptr<wasmhost::Plugin> program, std::string function)
      : ProcessorBase(std::move(cfg)), Program(std::move(program)), Function(std::move(function)) {}

  // The plug-in runs one call at a time, so calls never interleave.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto bytes = GetAnyAsByteSlice(wp.Payload);
    if (!bytes) return Fail(wp, Error::New("script.wasm can only process a byte array"));
    auto out = Program->Call(Function, bytes->AsBytes());
    if (!out) {
      if (out.error().Is(jsengine::TimeLimitExceeded())) return Fail(wp, Error::Wrap("script.wasm %w", out.error()));
      return Fail(wp, out.error());
    }
    wp.Payload = Value::OfBytes(std::move(out).value());
    return Error();
  }

  std::unique_ptr<wasmhost::Plugin> Program;
  std::string Function;
};

Result<std::shared_ptr<Processor>> New(const config::ProcessorConfig& cfg, Params p) {
  auto plugin = wasmhost::Plugin::Load(wasmhost::Manifest{
      .path = p.Path,
      .enableWasi = p.EnableWasi,
      .timeLimit = std::chrono::milliseconds(p.TimeLimitMs),
      .logger = log::Default().With({{"component", "processor"}, {"type", kType}}),
  });
  if (!plugin) return plugin.error();
  return std::shared_ptr<Processor>(
      std::make_shared<ScriptWASM>(cfg, std::move(plugin).value(), std::move(p.Function)));
}

const bool registered = RegisterProcessor("Run WASM Plugin", kSpec, New);

}  // namespace
}  // namespace velmora::processor
