// Round trips per second of routes that use the store modules: kv.set,
// kv.get and db.query routes dispatched by a real router, from 1 or N
// threads at once (one route per thread). Prints "case,threads,ops,seconds".
//
//   store_route_bench REDIS_PORT DB_DIR [SECONDS] [THREADS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.hpp"
#include "lib/json/json.hpp"
#include "velmora/router.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Builds n route objects, each with a leading comma, so lists can be chained after an earlier
// entry; a list that comes first has its comma cut with substr(1), which needs n to be at least 1.
// Each "$I" in the processor text becomes the route's index: prefix "get" with i = 2 gives input
// "get2" and key "bench:2".
std::string routes(const std::string& prefix, int n, const std::string& processor) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string p = processor;
    for (size_t at; (at = p.find("$I")) != std::string::npos;) p.replace(at, 2, std::to_string(i));
    out += R"(,{"input":")" + prefix + std::to_string(i) + R"(","processors":[)" + p + "]}";
  }
  return out;
}

// Owns a router and the thread that runs it. The destructor needs both members set, and stops the
// router before joining, since the thread uses the router until Start returns.
struct Running {
  std::unique_ptr<Router> router;
  std::thread thread;
  ~Running() {
    router->Stop();
    thread.join();
  }
};

std::unique_ptr<Running> start(const std::string& json) {
  auto v = json::Decode(json);
  if (!v) {
    std::fprintf(stderr, "bad config: %s\n", v.error().Message().c_str());
    std::exit(2);
  }
  auto cfg = config::FromValue(*v);
  if (!cfg) {
    std::fprintf(stderr, "bad config: %s\n", cfg.error().Message().c_str());
    std::exit(2);
  }
  auto built = Router::NewRouter(*cfg);
  // An error list that is present counts as refusal even if a router was built, so no case is
  // measured with routes missing.
  if (built.moduleErrors || built.routeErrors || !built.router) {
    std::fprintf(stderr, "config refused\n");
    std::exit(2);
  }
  auto r = std::make_unique<Running>();
  r->router = std::move(built.router);
  // The thread captures the plain router pointer and not r, so handing r over to the caller
  // changes nothing it uses.
  r->thread = std::thread([p = r->router.get()] { p->Start(Context::Background()); });
  return r;
}

// Runs input PREFIX<k> from k = 0..threads-1 for the given time; returns
// the number of dispatches that ended without error.
long drive(Router& router, const std::string& prefix, int threads, double seconds) {
  // Wait until the modules answer (they start in threads of their own).
  auto until = Clock::now() + std::chrono::seconds(10);
  // Each probe is a real dispatch on route 0, side effects included, but is not counted. After ten
  // seconds without success the run starts anyway and the failures show up on stderr.
  while (Clock::now() < until) {
    auto res = router.HandleInput(Context::Background(), prefix + "0", Value::OfInt(0));
    if (res.matched && res.errors.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Relaxed counting is enough, because the totals are read only after the joins.
  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    ts.emplace_back([&, t] {
      const std::string source = prefix + std::to_string(t);
      long i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // The payload counts 1, 2, 3 and so on in each thread. kv.set stores it as the value, the
        // select route looks it up as the row id.
        auto res = router.HandleInput(Context::Background(), source, Value::OfInt(++i));
        (res.errors.empty() ? ok : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Goes to stderr so that stdout holds nothing but the result lines.
  if (failed) std::fprintf(stderr, "%s: %ld dispatches failed\n", prefix.c_str(), failed.load());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REDIS_PORT DB_DIR [SECONDS] [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string redisPort = argv[1], dir = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3;
  const int many = argc > 4 ? std::atoi(argv[4]) : 8;

  const std::string set = R"({"type":"kv.set","params":{"module":"kv","key":"bench:$I","value":"{{.Payload}}"}})";
  const std::string get = R"({"type":"kv.get","params":{"module":"kv","key":"bench:$I"}})";
  // The j delimiter is needed because the SQL contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  const std::string insert =
      R"j({"type":"db.query","params":{"module":"db","query":"INSERT INTO t(route, n) VALUES (?1, ?2)","args":["$I","{{.Payload}}"]}})j";
  const std::string select =
      R"j({"type":"db.query","params":{"module":"db","query":"SELECT route, n FROM t WHERE id = ?1","args":["{{.Payload}}"]}})j";
  // SQLite numbers the rows itself, since the insert leaves id out; in a new table the ids count
  // up from 1, which is what the select payloads ask for.
  const std::string create =
      R"j({"type":"db.query","params":{"module":"db","query":"CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, route, n)"}})j";

  for (int threads : {1, many}) {
    auto r = start(R"({"modules":[{"id":"kv","type":"redis.client","params":{"host":"127.0.0.1","port":)" + redisPort +
                   "}}]" + R"(,"routes":[)" + routes("set", threads, set).substr(1) + routes("get", threads, get) + "]}");
    // Set runs before get, so the keys hold values when they are read.
    long n = drive(*r->router, "set", threads, seconds);
    std::printf("kv.set,%d,%ld,%.3f\n", threads, n, seconds);
    n = drive(*r->router, "get", threads, seconds);
    std::printf("kv.get,%d,%ld,%.3f\n", threads, n, seconds);
    std::fflush(stdout);
  }

  for (const std::string journal : {"", "?_journal_mode=WAL"}) {
    for (int threads : {1, many}) {
      // Each thread count and journal mode has a file of its own, such as bench-8-wal.db. A file
      // left by an earlier run is used again, rows included.
      const std::string file = dir + "/bench-" + std::to_string(threads) + (journal.empty() ? "" : "-wal") + ".db";
      auto r = start(R"({"modules":[{"id":"db","type":"db.sqlite","params":{"dsn":")" + file + journal +
                     R"("}}],"routes":[{"input":"create0","processors":[)" + create + "]}" +
                     routes("insert", threads, insert) + routes("select", threads, select) + "]}");
      // With zero seconds the work is done by the readiness probe in drive(), which repeats until
      // create0 succeeds. Extra dispatches do no harm because of IF NOT EXISTS.
      drive(*r->router, "create", 1, 0);
      const std::string name = journal.empty() ? "" : " (WAL)";
      long n = drive(*r->router, "insert", threads, seconds);
      std::printf("db.query insert%s,%d,%ld,%.3f\n", name.c_str(), threads, n, seconds);
      n = drive(*r->router, "select", threads, seconds);
      std::printf("db.query select%s,%d,%ld,%.3f\n", name.c_str(), threads, n, seconds);
      std::fflush(stdout);
    }
  }
  return 0;
}
