// script.wasm: a WebAssembly plug-in turns the payload bytes into new bytes.
#include "internal/common/coerce.hpp"
#include "internal/processor/processor.hpp"
#include "lib/jsengine/script.hpp"
#include "lib/wasmhost/memory.hpp"
#include "lib/wasmhost/plugin.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "script.wasm";
// As for script.js: a plug-in stuck in a loop must not hold its route.
constexpr int64_t kDefaultTimeLimitMs = 1000;

// Protection against a plug-in that allocates or stores without end; a
// plug-in that needs more (the reference host has no such caps) raises them.
constexpr auto kDefaultMaxHostMemoryBytes = static_cast<int64_t>(wasmhost::kMaxHostMemoryBytes);
// Cast to int64_t because the parameter table reads integers into int64_t fields; New casts both
// limits back to uint64_t.
constexpr auto kDefaultMaxVarBytes = static_cast<int64_t>(wasmhost::kMaxVarBytes);

// The limits start from the same constants that the table names as defaults, so a change to a
// constant reaches both places.
struct Params {
  std::string Path, Function;
  bool EnableWasi = false;
  int64_t TimeLimitMs = kDefaultTimeLimitMs;
  int64_t MaxHostMemoryBytes = kDefaultMaxHostMemoryBytes;
  int64_t MaxVarBytes = kDefaultMaxVarBytes;
};

const config::ParamTable<Params> kParams(
    kType, config::String("path", &Params::Path).Title("Path").Required(),
    config::String("function", &Params::Function).Title("Function").Default("process"),
    config::Bool("enableWasi", &Params::EnableWasi).Title("Enable WASI").Default(false),
    config::Int("timeLimit", &Params::TimeLimitMs)
        .Title("Time Limit")
        .Description("Longest time in milliseconds that one call of the plug-in may take, and each step of "
                     "starting it (start function, _initialize, hs_init); a call or step that takes longer is "
                     "stopped and fails. Default 1000.")
        .Minimum(1)
        .Default(kDefaultTimeLimitMs)
        .Check([](const int64_t& ms) {
          // Zero is refused as well as negative values, so no setting here stands for "no limit".
          return ms < 1 ? Error::New("script.wasm timeLimit must be at least 1") : Error();
        }),
    config::Int("maxHostMemoryBytes", &Params::MaxHostMemoryBytes)
        .Title("Maximum Host Memory Bytes")
        .Description("Most bytes of host memory blocks that one call of the plug-in may allocate, its input "
                     "included; an allocation beyond it fails the call. Default 67108864 (64 MiB).")
        .Minimum(1)
        .Default(kDefaultMaxHostMemoryBytes)
        .Check([](const int64_t& n) {
          // New casts this limit to uint64_t, where -1 would become 18446744073709551615 and lift
          // the cap; refusing values below 1 prevents that.
          return n < 1 ? Error::New("script.wasm maxHostMemoryBytes must be at least 1") : Error();
        }),
    config::Int("maxVarBytes", &Params::MaxVarBytes)
        .Title("Maximum Variable Bytes")
        .Description("Most bytes that the plug-in's variables, keys and values together, may hold; storing "
                     "beyond it fails the call. Default 1048576 (1 MiB).")
        .Minimum(1)
        .Default(kDefaultMaxVarBytes)
        .Check([](const int64_t& n) {
          // Needed for the same cast in New as the host memory limit.
          return n < 1 ? Error::New("script.wasm maxVarBytes must be at least 1") : Error();
        }));

// Owns one loaded plug-in and calls the same exported function of it for each payload. Process is
// const but can still call into the plug-in, since a const unique_ptr does not make its target
// const.
class ScriptWASM : public ProcessorBase {
 public:
  ScriptWASM(config::ProcessorConfig cfg, std::unique_ptr<wasmhost::Plugin> program, std::string function)
      : ProcessorBase(std::move(cfg)), Program(std::move(program)), Function(std::move(function)) {}

  // The plug-in runs one call at a time, so calls never interleave.
  Error Process(const Context&, WrappedPayload& wp) const override {
    // Accepts what GetAnyAsByteSlice can turn into bytes; a payload it cannot convert fails before
    // the plug-in is called.
    auto bytes = GetAnyAsByteSlice(wp.Payload);
    if (!bytes) return Fail(wp, Error::New("script.wasm can only process a byte array"));
    auto out = Program->Call(Function, bytes->AsBytes());
    if (!out) {
      // The time limit error is the sentinel shared with the JavaScript engine. It gets the type
      // name in front, while other errors go back unchanged.
      if (out.error().Is(jsengine::TimeLimitExceeded())) return Fail(wp, Error::Wrap("script.wasm %w", out.error()));
      return Fail(wp, out.error());
    }
    // The result is a bytes value whatever kind the payload had before, so later steps must expect
    // bytes.
    wp.Payload = Value::OfBytes(std::move(out).value());
    return Error();
  }

  std::unique_ptr<wasmhost::Plugin> Program;
  std::string Function;
};

// Loads the plug-in once, when the processor is made; if loading fails, the error is returned and
// no processor exists. The function name is not part of the manifest and is first used by Process.
Result<std::shared_ptr<Processor>> New(const config::ProcessorConfig& cfg, Params p) {
  auto plugin = wasmhost::Plugin::Load(wasmhost::Manifest{
      .path = p.Path,
      .enableWasi = p.EnableWasi,
      .timeLimit = std::chrono::milliseconds(p.TimeLimitMs),
      .maxHostMemoryBytes = static_cast<uint64_t>(p.MaxHostMemoryBytes),
      .maxVarBytes = static_cast<uint64_t>(p.MaxVarBytes),
      .logger = log::Default().With({{"component", "processor"}, {"type", kType}}),
  });
  if (!plugin) return plugin.error();
  // The plug-in moves into the processor, which from then on is its only owner and frees it when
  // destroyed.
  return std::shared_ptr<Processor>(
      std::make_shared<ScriptWASM>(cfg, std::move(plugin).value(), std::move(p.Function)));
}

const bool registered = RegisterProcessor("Run WASM Plugin", kParams, New);

}  // namespace
}  // namespace velmora::processor
