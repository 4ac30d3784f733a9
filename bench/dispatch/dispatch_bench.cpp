// Cost of one HandleInput on the common path: one matching route, tracing
// off, no event subscriber.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/processor/processor.hpp"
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
