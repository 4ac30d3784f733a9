/*
 * Holds the shared state behind the header's inline counting calls and does their rare, slower
 * work. A call finds its module entry or route slot in a fixed table, comes here through Insert or
 * Relabel when the entry is missing or carries another input, then bumps its own thread's block.
 * Totals exist only on reading, summed under the lock that guards the list of blocks. Relabel
 * takes that lock while holding gRelabelMu, so no code may take the two in the opposite order.
 */
#include "internal/metrics/metrics.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::metrics {

namespace detail {
constinit std::array<std::atomic<ModuleCounters*>, kModuleTableSize> gModules{};
constinit std::array<RouteSlot, kMaxRoutes> gRoutes{};
// Null until the thread first counts something; Mine then asks NewThreadCounters for the block.
constinit thread_local ThreadCounters* tCounters = nullptr;
}  // namespace detail

namespace {

constinit std::mutex gInsertMu;
size_t gModuleCount = 0;  // under gInsertMu
// Set once and never cleared, so that new ids are turned away without the lock when the table is
// full.
std::atomic<bool> gTableFull{false};
constinit std::mutex gRelabelMu;
std::atomic<uint64_t> gDropped{0};

// The blocks of live threads, and the sums ended threads left; never
// destroyed, as threads may end after static destruction has begun.
struct Threads {
  std::mutex mu;
  std::vector<ThreadCounters*> live;
  ThreadCounters retired;
};
Threads& AllThreads() {
  static Threads* t = new Threads();
  return *t;
}

// Folds the block into the retired sums when its thread ends.
struct ThreadBlock {
  std::unique_ptr<ThreadCounters> counters = std::make_unique<ThreadCounters>();
  // Registers the block before its first count, so that no total misses it.
  ThreadBlock() {
    Threads& t = AllThreads();
    std::lock_guard lock(t.mu);
    t.live.push_back(counters.get());
  }
  ~ThreadBlock() {
    detail::tCounters = nullptr;
    Threads& t = AllThreads();
    // Held over both the folding and the erase: a reader finds these counts either in the live
    // block or in the retired sums, never twice or not at all.
    std::lock_guard lock(t.mu);
    for (size_t i = 0; i < kModuleTableSize; ++i) {
      for (size_t k = 0; k < kModuleCounts; ++k) {
        t.retired.modules[i][k].fetch_add(counters->modules[i][k].load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
      }
    }
    for (size_t i = 0; i < kMaxRoutes; ++i) {
      for (size_t k = 0; k < kRouteCounts; ++k) {
        t.retired.routes[i][k].fetch_add(counters->routes[i][k].load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
      }
    }
    std::erase(t.live, counters.get());
  }
};

// The caller holds t.mu, which keeps the blocks from being freed during the sum, and passes an
// index below kMaxRoutes.
uint64_t RouteTotalLocked(Threads& t, size_t index, RouteCount what) {
  uint64_t sum = t.retired.routes[index][what].load(std::memory_order_relaxed);
  for (const ThreadCounters* c : t.live) sum += c->routes[index][what].load(std::memory_order_relaxed);
  return sum;
}

// Latency sampling keeps the measured runs of one route between about a
// hundred and a thousand a second.
constexpr int64_t kFastGapNs = 1'000'000;
// The wide band between the two gaps leaves the shift alone; one doubling of the gap cannot jump
// from one edge to the other.
constexpr int64_t kSlowGapNs = 10'000'000;
// At most one run in 65536 is measured.
constexpr uint32_t kMaxSampleShift = 16;

}  // namespace

namespace detail {

ThreadCounters& NewThreadCounters() {
  thread_local ThreadBlock block;
  tCounters = block.counters.get();
  return *tCounters;
}

// Searches again under the lock, because another thread may have added the same id since the
// caller's lookup. Returns null at the id limit.
ModuleCounters* Insert(std::string_view id) {
  if (gTableFull.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(gInsertMu);
  // Probing starts at the hash and wraps by the mask: slot 2047 is followed by slot 0.
  for (size_t i = Hash(id), n = 0; n < kModuleTableSize; ++i, ++n) {
    auto& slot = gModules[i & (kModuleTableSize - 1)];
    ModuleCounters* m = slot.load(std::memory_order_relaxed);
    if (m && Same(m->id, id)) return m;
    if (m) continue;
    // Stopping at half the table leaves empty slots, which are what ends the search for an unknown
    // id.
    if (gModuleCount >= kMaxModules) {
      gTableFull.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    m = new ModuleCounters(id, i & (kModuleTableSize - 1));
    // The release pairs with the acquire of the lock-free lookups, so they see the entry's id and
    // slot complete.
    slot.store(m, std::memory_order_release);
    ++gModuleCount;
    return m;
  }
  return nullptr;
}

RouteSlot* Relabel(RouteSlot& s, std::string_view input) {
  ModuleCounters* m = Module(input);
  if (!m) return nullptr;
  std::lock_guard lock(gRelabelMu);
  // Checked again under the lock: a second reset would throw away what was counted since another
  // thread relabelled the slot.
  if (s.input.load(std::memory_order_relaxed) != m) {
    // Another route now holds the position: its counts start from zero.
    const size_t index = static_cast<size_t>(&s - gRoutes.data());
    Threads& t = AllThreads();
    {
      std::lock_guard threads(t.mu);
      for (size_t k = 0; k < kRouteCounts; ++k) {
        // Thread blocks may be written only by their owners, so the counts are not zeroed but
        // noted: with 500 runs at the takeover, a later sum of 620 reads as 120.
        s.base[k].store(RouteTotalLocked(t, index, static_cast<RouteCount>(k)), std::memory_order_relaxed);
      }
    }
    for (auto& b : s.buckets) b.store(0, std::memory_order_relaxed);
    s.sampledNs.store(0, std::memory_order_relaxed);
    s.sampleShift.store(0, std::memory_order_relaxed);
    // Stored last, so that a thread that sees the new label also sees the values reset above.
    s.input.store(m, std::memory_order_release);
  }
  return &s;
}

}  // namespace detail

// A steady clock, unmoved by changes of the system time; its values serve only for differences.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const ModuleCounters* FindModule(std::string_view id) {
  for (size_t i = detail::Hash(id), n = 0; n < kModuleTableSize; ++i, ++n) {
    const ModuleCounters* m = detail::gModules[i & (kModuleTableSize - 1)].load(std::memory_order_acquire);
    // Entries are never removed, so an empty slot proves the id is absent.
    if (!m) return nullptr;
    if (detail::Same(m->id, id)) return m;
  }
  return nullptr;
}

const RouteSlot* FindRoute(size_t index) { return index < kMaxRoutes ? &detail::gRoutes[index] : nullptr; }

uint64_t ModuleTotal(const ModuleCounters& m, ModuleCount what) {
  Threads& t = AllThreads();
  std::lock_guard lock(t.mu);
  uint64_t sum = t.retired.modules[m.slot][what].load(std::memory_order_relaxed);
  for (const ThreadCounters* c : t.live) sum += c->modules[m.slot][what].load(std::memory_order_relaxed);
  return sum;
}

uint64_t RouteTotal(size_t index, RouteCount what) {
  if (index >= kMaxRoutes) return 0;
  Threads& t = AllThreads();
  uint64_t sum = 0;
  {
    std::lock_guard lock(t.mu);
    sum = RouteTotalLocked(t, index, what);
  }
  const uint64_t base = detail::gRoutes[index].base[what].load(std::memory_order_relaxed);
  // A relabel between the two reads can leave the base above the sum; zero is given instead of a
  // wrapped, huge number.
  return sum > base ? sum - base : 0;
}

void RouteRun::observe() {
  const int64_t end = NowNs();
  const int64_t d = end - startNs_;
  const double seconds = static_cast<double>(d) / 1e9;
  // Finds the first bound not below the duration: 0.0003 s passes 0.00025 and lands at index 5,
  // bound 0.0005. Above 5 s the index is 16, the +Inf slot.
  size_t b = 0;
  while (b < kLatencyBuckets.size() && seconds > kLatencyBuckets[b]) ++b;
  slot_->buckets[b].fetch_add(1, std::memory_order_relaxed);
  slot_->sampledNs.fetch_add(static_cast<uint64_t>(d > 0 ? d : 0), std::memory_order_relaxed);
  // Measured from start to start of sampled runs, so it reflects how often the route is sampled,
  // not how long it takes.
  const int64_t gap = startNs_ - slot_->lastSampleNs.exchange(startNs_, std::memory_order_relaxed);
  uint32_t shift = slot_->sampleShift.load(std::memory_order_relaxed);
  // Each step halves the share of runs measured.
  if (gap < kFastGapNs && shift < kMaxSampleShift) {
    slot_->sampleShift.store(shift + 1, std::memory_order_relaxed);
  } else if (gap > kSlowGapNs && shift > 0) {
    // Down at once by the whole slowdown, so that a route that turns quiet
    // is measured again on its next runs.
    uint32_t down = 0;
    // Halves the gap, in milliseconds, down to one: 16 ms gives 4 steps, or fewer if the shift is
    // smaller.
    for (int64_t g = gap / kFastGapNs; g > 1 && down < shift; g >>= 1) ++down;
    slot_->sampleShift.store(shift - down, std::memory_order_relaxed);
  }
}

void CountDroppedInput(std::string_view source) {
  // Counted before the id is looked up, so the drop shows in the total even when the id has no
  // entry.
  gDropped.fetch_add(1, std::memory_order_relaxed);
  CountModule(source, kDroppedInputs);
}

uint64_t DroppedInputs() { return gDropped.load(std::memory_order_relaxed); }

}  // namespace velmora::metrics
