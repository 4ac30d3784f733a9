// script.wasm: a WebAssembly plug-in turns the payload bytes into new bytes.
#include "internal/common/coerce.hpp"
#include "internal/config/params.hpp"
#include "internal/processor/processor.hpp"
#include "lib/jsengine/script.hpp"
#include "lib/wasmhost/plugin.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "script.wasm";
// As for script.js: a plug-in stuck in a loop must not hold its route.
constexpr int64_t kDefaultTimeLimitMs = 1000;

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

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Run WASM Plugin",
      .ParamsSchema = config::ParamsSchema({
          config::Param("path").String().Title("Path").Required(),
          config::Param("function").String().Title("Function").Default("process"),
          config::Param("enableWasi").Boolean().Title("Enable WASI").Default(false),
          config::Param("timeLimit")
              .Integer()
              .Title("Time Limit")
              .Description("Longest time in milliseconds that one call of the plug-in may take; a call that takes "
                           "longer is stopped and fails. Default 1000.")
              .Minimum(1)
              .Default(static_cast<int>(kDefaultTimeLimitMs)),
      }),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto path = config::RequireString(kType, cfg.Params, "path");
        if (!path) return path.error();
        auto function = config::OptionalString(kType, cfg.Params, "function", "process");
        if (!function) return function.error();
        auto wasi = config::OptionalBool(kType, cfg.Params, "enableWasi", false);
        if (!wasi) return wasi.error();
        auto limit = config::OptionalInt(kType, cfg.Params, "timeLimit", kDefaultTimeLimitMs);
        if (!limit) return limit.error();
        if (*limit < 1) return Error::New("script.wasm timeLimit must be at least 1");
        auto plugin = wasmhost::Plugin::Load(wasmhost::Manifest{
            .path = *path,
            .enableWasi = *wasi,
            .timeLimit = std::chrono::milliseconds(*limit),
            .logger = log::Default().With({{"component", "processor"}, {"type", kType}}),
        });
        if (!plugin) return plugin.error();
        return std::shared_ptr<Processor>(
            std::make_shared<ScriptWASM>(cfg, std::move(plugin).value(), std::move(function).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
