// Cost of one payload through the filter and expression processors, built
// from their registrations as a route would (ns per payload).
#include <benchmark/benchmark.h>

#include "internal/processor/processor.hpp"
#include "lib/expr/expr.hpp"
#include "lib/json/json.hpp"

namespace {

using namespace velmora;

// Measures what one payload costs in a single processor. build looks the type up in the registry,
// decodes the JSON parameters if there are some, and returns null when the type is unknown or
// construction fails. runProcessor then feeds the same payload through that instance on each pass.
// The filter.change benchmark has its own loop because its payload must vary, and the last
// benchmark times expression compilation with no processor involved.
std::shared_ptr<processor::Processor> build(const std::string& type, const std::string& params) {
  auto reg = processor::FindProcessor(type);
  if (!reg) return nullptr;
  config::ProcessorConfig cfg;
  cfg.Type = type;
  if (!params.empty()) cfg.Params = config::Params(json::Decode(params)->AsMap());
  auto p = reg->New(cfg);
  return p.ok() ? *p : nullptr;
}

// A failed build or a Process error marks the run as skipped with a message, so a broken setup
// can't pass for a fast one.
void runProcessor(benchmark::State& state, const std::string& type, const std::string& params, const Value& payload) {
  auto p = build(type, params);
  if (!p) {
    state.SkipWithError("build failed");
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    WrappedPayload wp;
    // Process may change the wrapper, so each pass starts from a new one; filling it is part of
    // the measured time.
    wp.Payload = payload;
    // BM_FilterExprCondition compares Source with 'desk', so its condition depends on this value.
    wp.Source = "desk";
    Error err = p->Process(ctx, wp);
    benchmark::DoNotOptimize(wp.Payload);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}

Value faderMap() {
  Map m;
  for (const char* k : {"bank", "channel", "id", "label", "level", "mute", "page", "solo"}) {
    m.Set(k, Value::OfFloat64(0.75));
  }
  return Value::OfMap(std::move(m));
}

void BM_FilterRegex(benchmark::State& state) {
  runProcessor(state, "filter.regex", R"({"pattern": "^/cue/[0-9]+/go$"})", Value::OfString("/cue/12/go"));
}
BENCHMARK(BM_FilterRegex);

void BM_FilterRegexNoMatch(benchmark::State& state) {
  runProcessor(state, "filter.regex", R"({"pattern": "^/cue/[0-9]+/go$"})",
               Value::OfString("/mixer/channel/12/fader/level"));
}
BENCHMARK(BM_FilterRegexNoMatch);

void BM_ScriptExprDouble(benchmark::State& state) {
  runProcessor(state, "script.expr", R"({"expression": "Payload * 2"})", Value::OfInt(21));
}
BENCHMARK(BM_ScriptExprDouble);

void BM_ScriptExprMapLookup(benchmark::State& state) {
  runProcessor(state, "script.expr", R"({"expression": "Payload.level"})", faderMap());
}
BENCHMARK(BM_ScriptExprMapLookup);

void BM_FilterExprCondition(benchmark::State& state) {
  // Level is 0.75 and Source is "desk", so the left side holds and the right side has to be
  // evaluated too.
  runProcessor(state, "filter.expr", R"({"expression": "Payload.level > 0.5 and Source == 'desk'"})", faderMap());
}
BENCHMARK(BM_FilterExprCondition);

void BM_ScriptExprListPipeline(benchmark::State& state) {
  List l;
  for (int i = 0; i < 16; ++i) l.push_back(Value::OfInt(i));
  // The filter keeps 0, 2, up to 14, whose squares sum to 560. The j delimiter is needed because
  // the expression itself contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  runProcessor(state, "script.expr", R"j({"expression": "sum(map(filter(Payload, x => x % 2 == 0), x => x * x))"})j",
               Value::OfList(std::move(l)));
}
BENCHMARK(BM_ScriptExprListPipeline);

void BM_FilterChange(benchmark::State& state) {
  auto p = build("filter.change", "");
  const Context ctx = Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    WrappedPayload wp;
    // The shift turns i = 0, 1, 2, 3 into 0, 0, 1, 1.
    wp.Payload = Value::OfInt((i++ >> 1));  // every other payload is a change
    Error err = p->Process(ctx, wp);
    benchmark::DoNotOptimize(wp.End);
  }
}
BENCHMARK(BM_FilterChange);

void BM_CompileExpression(benchmark::State& state) {
  for (auto _ : state) {
    auto p = expr::Program::Compile("Payload.level > 0.5 and Source == 'desk' ? Payload.level * 100 : nil");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CompileExpression);

}  // namespace

BENCHMARK_MAIN();
