// The Prometheus text format: families with HELP and TYPE, then samples.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/metrics/metrics.hpp"

namespace velmora::metrics {

namespace {

// Escapes a label value: a raw quote would end the value early and a raw line feed would split the
// sample, so a"b becomes a\"b.
std::string Escaped(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Seventeen significant digits let every finite double be read back unchanged, at the price of
// forms like 0.10000000000000001 for 0.1. The longest such text has 24 characters, so the buffer
// holds it with its terminator.
std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Collects the text in the order of the calls. The format wants a family's header before its
// samples and those samples together, and it is the caller who keeps that order.
class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // Whole counters stay in integer digits, since a double would round them above 2^53. The value
  // must be exactly uint64_t or double: a plain int makes the call ambiguous between the two
  // overloads.
  void Sample(std::string_view name, const std::string& labels, uint64_t v) {
    out_ << name << labels << ' ' << v << '\n';
  }
  void Sample(std::string_view name, const std::string& labels, double v) {
    out_ << name << labels << ' ' << Number(v) << '\n';
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Builds a label set such as {module="a",type="b"}. Only the values are escaped; the keys are
// written as given.
std::string Labels(std::initializer_list<std::pair<const char*, std::string_view>> pairs) {
  std::string s = "{";
  for (const auto& [k, v] : pairs) {
    // Before the first pair the string holds just the opening brace, so a greater length means a
    // pair precedes this one.
    if (s.size() > 1) s += ',';
    s += k;
    s += "=\"";
    s += Escaped(v);
    s += '"';
  }
  return s + "}";
}

// A figure whose source cannot be read keeps its zero and is still rendered. All are doubles, to
// suit the gauge samples.
struct ProcessFigures {
  double residentBytes = 0;
  double virtualBytes = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;
  double openFds = 0;
  double maxFds = 0;
};

ProcessFigures ReadProcess() {
  ProcessFigures p;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    // The kernel gives both sizes in pages: with 4096-byte pages, 1000 resident pages become
    // 4096000 bytes.
    if (statm >> size >> resident) {
      p.virtualBytes = size * page;
      p.residentBytes = resident * page;
    }
  }
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // The microsecond parts may add up to more than a second, and the division carries that over:
    // 700000 and 600000 give 1.3.
    p.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  {
    // Field 22 of /proc/self/stat, after the command name in parentheses.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so the last closing one marks its
    // end.
    auto close = text.rfind(')');
    double bootTime = 0;
    std::ifstream procStat("/proc/stat");
    for (std::string line; std::getline(procStat, line);) {
      // Searching backwards from position 0 tests the prefix alone. The number after it is the
      // boot time in Unix seconds.
      if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
    }
    if (close != std::string::npos) {
      // Skips the parenthesis and the space after it, so the first word read is field 3, where the
      // loop starts counting.
      std::istringstream fields(text.substr(close + 2));
      std::string f;
      for (int i = 3; i <= 22 && fields >> f; ++i) {
        // The field counts clock ticks since boot: at 100 ticks a second, 12345 means 123.45
        // seconds after boot time.
        if (i == 22) p.startTimeSeconds = bootTime + std::stod(f) / ticks;
      }
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and ".."; the descriptors themselves are named by numbers.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    p.openFds = n - 1;  // the directory's own descriptor
  }
  rlimit rl{};
  // The soft limit is the one the kernel enforces.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) p.maxFds = static_cast<double>(rl.rlim_cur);
  return p;
}

}  // namespace

// Counting goes on while this reads, so the page is no snapshot of a single instant. Modules and
// routes come from the running configuration, their figures from the global tables.
std::string Render(const config::Config& running) {
  Writer w;
  struct Mod {
    std::string id, type;
    const ModuleCounters* c;
  };
  std::vector<Mod> modules;
  std::set<std::string> seen;
  if (running.Modules) {
    for (const auto& m : *running.Modules) {
      // A repeated id would yield the same series again, so only its first entry is rendered.
      if (!seen.insert(m.Id).second) continue;
      // A lookup that never inserts, so rendering uses up no table entry. It gives null for an id
      // nothing has counted yet, which shows below as an explicit zero.
      modules.push_back({m.Id, m.Type, FindModule(m.Id)});
    }
  }
  auto moduleFamily = [&](const char* name, const char* help, ModuleCount what) {
    w.Family(name, "counter", help);
    for (const auto& m : modules) {
      w.Sample(name, Labels({{"module", m.id}, {"type", m.type}}), m.c ? ModuleTotal(*m.c, what) : uint64_t{0});
    }
  };
  moduleFamily("velmora_module_inputs_total", "Values the module handed to the router.", kInputs);
  moduleFamily("velmora_module_outputs_total", "Values routes sent out through the module, failed ones included.",
               kOutputs);
  moduleFamily("velmora_module_output_errors_total", "Outputs through the module that failed.",
               kOutputErrors);
  moduleFamily("velmora_module_dropped_inputs_total",
               "Inputs of the module dropped because a reconfiguration held the router.",
               kDroppedInputs);

  w.Family("velmora_dispatch_dropped_inputs_total", "counter",
           "Inputs of any source dropped because a reconfiguration held the router.");
  // Not always the sum of the per-module figures: it also holds drops of ids that found no room in
  // the module table.
  w.Sample("velmora_dispatch_dropped_inputs_total", "", DroppedInputs());

  struct RouteRow {
    std::string labels;
    const RouteSlot* s;
    size_t index;
  };
  std::vector<RouteRow> routes;
  const size_t configured = running.Routes ? running.Routes->size() : 0;
  // The second bound keeps FindRoute from returning null, which the loop does not check.
  for (size_t i = 0; i < configured && i < kMaxRoutes; ++i) {
    const RouteSlot* s = FindRoute(i);
    // The label is taken from the slot, not the configuration, so that it matches the counts:
    // after a change it names the old input until the new route first runs. Null means no run was
    // counted here, and the route gets no row.
    const ModuleCounters* input = s->input.load(std::memory_order_acquire);
    if (!input) continue;
    routes.push_back({Labels({{"index", std::to_string(i)}, {"input", input->id}}), s, i});
  }
  w.Family("velmora_route_runs_total", "counter", "Runs of the route at this position of the route list.");
  for (const auto& r : routes) w.Sample("velmora_route_runs_total", r.labels, RouteTotal(r.index, kRuns));
  w.Family("velmora_route_errors_total", "counter", "Runs of the route that ended with an error.");
  for (const auto& r : routes) {
    w.Sample("velmora_route_errors_total", r.labels, RouteTotal(r.index, kErrors));
  }
  w.Family("velmora_route_duration_seconds", "histogram",
           "Time of a route run: every run up to about a thousand a second, a sample of the runs beyond.");
  for (const auto& r : routes) {
    // Reopens the label set by cutting its closing brace: {index="0",input="a"} becomes
    // {index="0",input="a",le=" and waits for the bound.
    const std::string open = r.labels.substr(0, r.labels.size() - 1) + ",le=\"";
    uint64_t cumulative = 0;
    // Runs one past the bounds, as the last slot holds the runs above them all. Slots count apart
    // while the format wants running totals: 2, 1, 0 are written as 2, 3, 3.
    for (size_t b = 0; b <= kLatencyBuckets.size(); ++b) {
      cumulative += r.s->buckets[b].load(std::memory_order_relaxed);
      const std::string le = b < kLatencyBuckets.size() ? Number(kLatencyBuckets[b]) : "+Inf";
      w.Sample("velmora_route_duration_seconds_bucket", open + le + "\"}", cumulative);
    }
    w.Sample("velmora_route_duration_seconds_sum", r.labels,
             static_cast<double>(r.s->sampledNs.load(std::memory_order_relaxed)) / 1e9);
    // The buckets are read one by one while runs go on: the count is their
    // total, so that the histogram stays consistent in itself.
    w.Sample("velmora_route_duration_seconds_count", r.labels, cumulative);
  }

  const ProcessFigures p = ReadProcess();
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.Sample("process_resident_memory_bytes", "", p.residentBytes);
  w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  w.Sample("process_virtual_memory_bytes", "", p.virtualBytes);
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.Sample("process_open_fds", "", p.openFds);
  w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.Sample("process_max_fds", "", p.maxFds);
  w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.Sample("process_cpu_seconds_total", "", p.cpuSeconds);
  w.Family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  w.Sample("process_start_time_seconds", "", p.startTimeSeconds);
  return w.Text();
}

}  // namespace velmora::metrics
