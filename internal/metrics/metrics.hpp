// Counters of the routing core, read by the /metrics exposition. Counting
// sits on the dispatch path, so it is relaxed atomics only: no lock and no
// allocation per message (a module id or route seen for the first time
// takes one lock, once).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"

namespace velmora::metrics {

// Distinct source and destination ids ever counted; ids beyond are not.
inline constexpr size_t kMaxModules = 1024;
// Routes beyond this position in the route list are not counted.
inline constexpr size_t kMaxRoutes = 1024;
// Upper bounds of the route latency buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 16> kLatencyBuckets = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005,
                                                          0.001,   0.0025,   0.005,   0.01,   0.025,   0.05,
                                                          0.1,     0.25,     1,       5};

// What is counted per module id and per route position.
enum ModuleCount { kInputs, kDroppedInputs, kOutputs, kOutputErrors, kModuleCounts };
enum RouteCount { kRuns, kErrors, kRouteCounts };

struct ModuleCounters {
  ModuleCounters(std::string_view id, size_t slot) : id(id), slot(slot) {}
  const std::string id;
  const size_t slot;  // its place in the table and in every thread's counts
};

// Open addressing over a power of two twice the id limit: lookups read
// published entries without a lock; entries are never removed, so a pointer
// once handed out stays valid for the life of the process.
inline constexpr size_t kModuleTableSize = 2 * kMaxModules;
static_assert((kModuleTableSize & (kModuleTableSize - 1)) == 0);

// One position in the route list. Its label is the route's input; a new
// route at the position with another input starts the counts afresh.
// Latency is measured on every run while a route runs rarely and on one run
// in 2^n once it runs more than about a thousand times a second, so the
// clock stays off the hot path; the histogram's count says how many runs it
// saw.
struct alignas(64) RouteSlot {
  std::atomic<const ModuleCounters*> input{nullptr};
  // Totals when the position got its present route, subtracted on reading.
  std::array<std::atomic<uint64_t>, kRouteCounts> base{};
  std::atomic<uint32_t> sampleShift{0};
  std::atomic<int64_t> lastSampleNs{0};
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> buckets{};
  std::atomic<uint64_t> sampledNs{0};
};

// Each thread counts into its own block with plain relaxed stores (no
// locked instruction on the hot path); reading sums the blocks of live
// threads and what ended threads left behind.
struct ThreadCounters {
  std::array<std::array<std::atomic<uint64_t>, kModuleCounts>, kModuleTableSize> modules{};
  std::array<std::array<std::atomic<uint64_t>, kRouteCounts>, kMaxRoutes> routes{};
};

namespace detail {
// Constant-initialised with trivial destructors: module threads that still
// count during exit never meet a destroyed table.
extern std::array<std::atomic<ModuleCounters*>, kModuleTableSize> gModules;
extern std::array<RouteSlot, kMaxRoutes> gRoutes;

// Few cycles for the short ids of a show: the first and last bytes and the
// length, mixed by one wide multiply. Ids alike at both ends only probe
// further.
inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline size_t Hash(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = Load64(p);
    b = Load64(p + n - 8);
  } else if (n >= 4) {
    a = Load32(p);
    b = Load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  const unsigned __int128 m =
      static_cast<unsigned __int128>(a ^ 0x9e3779b97f4a7c15ull) * (b ^ n ^ 0xbf58476d1ce4e5b9ull);
  return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64));
}
inline bool Same(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (b.size() > 16) return std::memcmp(a.data(), b.data(), b.size()) == 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
ModuleCounters* Insert(std::string_view id);
RouteSlot* Relabel(RouteSlot& slot, std::string_view input);

extern thread_local ThreadCounters* tCounters;
ThreadCounters& NewThreadCounters();
inline ThreadCounters& Mine() {
  ThreadCounters* t = tCounters;
  return t ? *t : NewThreadCounters();
}
// Only this thread writes its block.
inline uint64_t Bump(std::atomic<uint64_t>& c) {
  uint64_t n = c.load(std::memory_order_relaxed);
  c.store(n + 1, std::memory_order_relaxed);
  return n;
}
}  // namespace detail

// The counters of one id, made on first use; nullptr once kMaxModules ids
// are known.
inline ModuleCounters* Module(std::string_view id) {
  for (size_t i = detail::Hash(id), n = 0; n < kModuleTableSize; ++i, ++n) {
    ModuleCounters* m = detail::gModules[i & (kModuleTableSize - 1)].load(std::memory_order_acquire);
    if (!m) return detail::Insert(id);
    if (detail::Same(m->id, id)) return m;
  }
  return nullptr;
}
// Lookup only, for the exposition.
const ModuleCounters* FindModule(std::string_view id);

inline RouteSlot* RouteAt(size_t index, std::string_view input) {
  if (index >= kMaxRoutes) return nullptr;
  RouteSlot& s = detail::gRoutes[index];
  const ModuleCounters* label = s.input.load(std::memory_order_acquire);
  if (label && detail::Same(label->id, input)) return &s;
  return detail::Relabel(s, input);
}
const RouteSlot* FindRoute(size_t index);

// Totals over every thread.
uint64_t ModuleTotal(const ModuleCounters& m, ModuleCount what);
uint64_t RouteTotal(size_t index, RouteCount what);

int64_t NowNs();

// Counts one run of the route at a position: construct before the run, End
// after it.
class RouteRun {
 public:
  RouteRun(size_t index, std::string_view input) : slot_(RouteAt(index, input)), index_(index) {
    if (!slot_) return;
    uint64_t n = detail::Bump(detail::Mine().routes[index][kRuns]);
    uint32_t shift = slot_->sampleShift.load(std::memory_order_relaxed);
    if ((n & ((uint64_t{1} << shift) - 1)) == 0) startNs_ = NowNs();
  }
  void End(bool failed) {
    if (!slot_) return;
    if (failed) detail::Bump(detail::Mine().routes[index_][kErrors]);
    if (startNs_) observe();
  }

 private:
  void observe();
  RouteSlot* slot_;
  size_t index_;
  int64_t startNs_ = 0;
};

inline void CountModule(std::string_view id, ModuleCount what) {
  if (auto* m = Module(id)) detail::Bump(detail::Mine().modules[m->slot][what]);
}
inline void CountInput(std::string_view source) { CountModule(source, kInputs); }
// Every output call, and apart those that failed.
inline void CountOutput(std::string_view destination, bool failed) {
  auto* m = Module(destination);
  if (!m) return;
  auto& mine = detail::Mine().modules[m->slot];
  detail::Bump(mine[kOutputs]);
  if (failed) detail::Bump(mine[kOutputErrors]);
}
void CountDroppedInput(std::string_view source);
uint64_t DroppedInputs();

// The Prometheus text exposition (version 0.0.4) of the counters of the
// running configuration's modules and routes and of the process.
std::string Render(const config::Config& running);

}  // namespace velmora::metrics
