// Cost of one HandleInput: one matching route on the common path, and many
// routes on one input of which all but one filter the input out (tracing
// off, no event subscriber).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"
#include "velmora/router.hpp"

namespace {

std::atomic<uint64_t> gAllocations{0};

class Identity : public velmora::processor::Processor {
 public:
  velmora::Error Process(const velmora::Context&, velmora::WrappedPayload&) const override { return {}; }
  const std::string& Type() const override { return type_; }

 private:
  std::string type_ = "bench.identity";
};

const bool registered = [] {
  velmora::processor::ProcessorRegistration r;
  r.Type = "bench.identity";
  r.New = [](const velmora::config::ProcessorConfig&)
      -> velmora::Result<std::shared_ptr<velmora::processor::Processor>> {
    return std::shared_ptr<velmora::processor::Processor>(std::make_shared<Identity>());
  };
  velmora::processor::RegisterProcessor(r);
  return true;
}();

std::unique_ptr<velmora::Router> MakeRouter(int processors) {
  velmora::config::Config cfg;
  velmora::config::RouteConfig route;
  route.Input = "in";
  route.Processors = std::vector<velmora::config::ProcessorConfig>(processors, {"bench.identity", {}});
  cfg.Routes = std::vector<velmora::config::RouteConfig>{route, {"other", std::nullopt}};
  return velmora::Router::NewRouter(cfg).router;
}

void BM_HandleInput(benchmark::State& state) {
  auto router = MakeRouter(static_cast<int>(state.range(0)));
  velmora::Context ctx;
  velmora::Value payload = velmora::Value::OfBytes(velmora::Bytes(64, 1));
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto r = router->HandleInput(ctx, "in", payload);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/input"] =
      benchmark::Counter(static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HandleInput)->Arg(0)->Arg(3);

// One relaying route (identity here) and routes-1 routes of other cue
// families: string.decode and a filter.regex that does not match.
void BM_ManyRoutes(benchmark::State& state) {
  using namespace velmora;
  config::Config cfg;
  std::vector<config::RouteConfig> routes;
  routes.push_back({"in", std::vector<config::ProcessorConfig>{{"bench.identity", {}}}});
  config::ProcessorConfig filter{"filter.regex", config::Params(json::Decode(R"({"pattern":"^/cue/[0-9]+/go$"})")->AsMap())};
  for (int64_t i = 1; i < state.range(0); ++i) {
    routes.push_back({"in", std::vector<config::ProcessorConfig>{{"string.decode", {}}, filter}});
  }
  cfg.Routes = std::move(routes);
  auto built = Router::NewRouter(cfg);
  if (built.routeErrors) {
    state.SkipWithError("routes did not build");
    return;
  }
  Context ctx;
  Value payload = Value::OfBytes(Bytes(28, '/'));
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto r = built.router->HandleInput(ctx, "in", payload);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/input"] =
      benchmark::Counter(static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ManyRoutes)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace

// Counting replacements of the global allocator; malloc and free pair up
// even though the compiler cannot see it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
