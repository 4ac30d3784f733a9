// Per-payload cost of common processors and of a five-step route.
#include <benchmark/benchmark.h>

#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"
#include "velmora/router.hpp"

namespace {

using namespace velmora;

// Times single processors, the JSON codec and a whole route. Make builds a processor from the
// registry and expects a registered type and valid parameters, since it dereferences the results
// unchecked. BM_Processor calls Process directly, whereas BM_FiveStepRoute goes through
// HandleInput and so includes the router's own work.
std::shared_ptr<processor::Processor> Make(const std::string& type, const std::string& params) {
  config::ProcessorConfig cfg;
  cfg.Type = type;
  if (!params.empty()) cfg.Params = config::Params(json::Decode(params)->AsMap());
  return *processor::FindProcessor(type)->New(cfg);
}

// About 1 KiB of mixed JSON.
std::string OneKiB() {
  std::string s = "{";
  for (int i = 0; i < 24; ++i) {
    // The comma goes in front of every entry but the first, which avoids a trailing one.
    if (i) s += ",";
    // std::to_string writes six decimals, so entry 3 starts with "key3":{"n":4.500000.
    s += "\"key" + std::to_string(i) + "\":{\"n\":" + std::to_string(i * 1.5) + ",\"s\":\"value " +
         std::to_string(i) + "\",\"b\":true}";
  }
  return s + "}";
}

void BM_JsonDecode1KiB(benchmark::State& state) {
  std::string text = OneKiB();
  for (auto _ : state) benchmark::DoNotOptimize(json::Decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonDecode1KiB);

void BM_JsonEncode1KiB(benchmark::State& state) {
  std::string text = OneKiB();
  Value v = *json::Decode(text);
  for (auto _ : state) benchmark::DoNotOptimize(json::Encode(v));
  // The rate is based on the source text, as in the decode benchmark, and not on the length of the
  // encoder's output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonEncode1KiB);

void BM_Processor(benchmark::State& state, const std::string& type, const std::string& params, Value payload) {
  auto p = Make(type, params);
  Context ctx;
  for (auto _ : state) {
    // A new wrapper per pass keeps one pass's result from becoming the next one's input.
    WrappedPayload wp;
    wp.Payload = payload;
    wp.Source = "bench";
    benchmark::DoNotOptimize(p->Process(ctx, wp));
  }
}
BENCHMARK_CAPTURE(BM_Processor, int_parse, "int.parse", "", Value::OfString("123456"));
BENCHMARK_CAPTURE(BM_Processor, string_create_payload, "string.create", R"({"template":"{{.Payload}}"})",
                  Value::OfString("hello"));
// This template ignores the payload; with Source set to "bench" it yields "bench-5".
BENCHMARK_CAPTURE(BM_Processor, string_create_printf, "string.create",
                  R"({"template":"{{printf \"%s-%d\" .Source 5}}"})", Value::OfString("hello"));
BENCHMARK_CAPTURE(BM_Processor, json_decode_small, "json.decode", "", Value::OfString(R"({"a":1,"b":"x"})"));

// The payload bytes 4 and 2 become the text "42", then "42!", then bytes, then text again, and end
// as a JSON string. Each step needs the type its predecessor produces, so the order is fixed.
void BM_FiveStepRoute(benchmark::State& state) {
  config::Config cfg;
  config::RouteConfig r;
  r.Input = "in";
  auto p = [](const char* type, const char* params) {
    config::ProcessorConfig pc;
    pc.Type = type;
    // An empty string leaves Params at its default instead of being decoded as JSON.
    if (*params) pc.Params = config::Params(json::Decode(params)->AsMap());
    return pc;
  };
  // A chain that runs end to end: bytes -> text -> template -> bytes -> JSON.
  r.Processors = std::vector<config::ProcessorConfig>{
      p("string.decode", ""), p("string.create", R"({"template":"{{.Payload}}!"})"), p("string.encode", ""),
      p("string.decode", ""), p("json.encode", "")};
  cfg.Routes = std::vector<config::RouteConfig>{r};
  auto router = Router::NewRouter(cfg).router;
  Value payload = Value::OfBytes(Bytes{'4', '2'});
  Context ctx;
  // The name "in" must equal the route's Input, or the five steps wouldn't run.
  for (auto _ : state) benchmark::DoNotOptimize(router->HandleInput(ctx, "in", payload));
}
BENCHMARK(BM_FiveStepRoute);

}  // namespace

BENCHMARK_MAIN();
