// The console's paths, /metrics, --check and --describe, on the real binary.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "tests/integration/api/support.hpp"

namespace velmora::apitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kVelmora = std::string(VELMORA_BINARY_DIR) + "/cmd/velmora/velmora";

// The status stays -1 until the process has been waited for, so a run that never got that far
// can't look like success.
struct CheckRun {
  int status = -1;
  std::string out;
};

// Standard error goes to a file in dir, so the result holds only what the binary reports on its
// output. The caller must keep dir alive during the call.
CheckRun RunCheck(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv{kVelmora};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, dir.path() + "/stderr");
  CheckRun r;
  while (auto line = p.ReadLine(5s)) r.out += *line + "\n";
  // The output is read until no further line comes, and only then is the exit awaited, so the
  // report is whole when the status is known.
  r.status = p.Wait();
  return r;
}

TEST(Check, ExitStatusAndEveryErrorWithItsPlace) {
  struct Case {
    const char* name;
    std::string yaml;
    int status;
    // Each entry is looked for with the file's path and ": " in front, and may be just the start
    // of a longer message.
    std::vector<std::string> lines;
  };
  // The second case breaks the schema in three places and expects all three, so the check must not
  // stop at the first. The third passes the schema and fails when entries are built: a repeated id
  // and an unclosed regular expression. Places count from zero, so /modules/1 is the second
  // module.
  const std::vector<Case> cases = {
      {"valid",
       "modules:\n  - {id: in, type: net.udp.server, params: {port: 9000}}\n"
       "  - {id: out, type: net.udp.client, params: {host: 127.0.0.1, port: 9001}}\n"
       "routes:\n  - {input: in, processors: [{type: router.output, params: {module: out}}]}\n",
       0, {"ok (2 modules, 1 routes)"}},
      {"schema violations, all of them",
       "api: {enabled: true, port: 80}\nmodules:\n  - {id: in, type: net.udp.server, params: {port: 99999}}\n"
       "routes:\n  - {input: \"\"}\n",
       2,
       {"/api/port: minimum", "/modules/0/params/port: maximum: got 99999", "/routes/0/input: minLength"}},
      {"entries that fail to build",
       "modules:\n  - {id: a, type: net.udp.server, params: {port: 9000}}\n"
       "  - {id: a, type: net.udp.client, params: {host: 127.0.0.1, port: 9001}}\n"
       "routes:\n  - {input: a, processors: [{type: filter.regex, params: {pattern: \"((\"}}]}\n",
       2,
       {"/modules/1 (id \"a\", type \"net.udp.client\"): module id already exists",
        "/routes/0 (input \"a\"): error parsing regexp"}},
      {"YAML syntax", "modules: [\n", 2, {"yaml: line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/show.yaml";
    WriteFile(path, c.yaml);
    CheckRun r = RunCheck({"--check", "--config", path}, dir);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const auto& line : c.lines) EXPECT_THAT(r.out, HasSubstr(path + ": " + line)) << r.out;
  }
  TempDir dir;
  CheckRun missing = RunCheck({"--check", "--config", dir.path() + "/absent.yaml"}, dir);
  EXPECT_EQ(missing.status, 2);
  // This is the system's own text for a file that doesn't exist.
  EXPECT_THAT(missing.out, HasSubstr("No such file or directory"));
}

TEST(Check, StartsNothing) {
  // A module that would bind the API port if it ran: the port stays free.
  TempDir dir;
  // The file below enables the API on this port, so a normal start would listen there.
  const int port = FreePort();
  const std::string path = dir.path() + "/show.yaml";
  WriteFile(path, "api: {enabled: true, port: " + std::to_string(port) +
                      "}\nmodules:\n  - {id: t, type: time.interval, params: {duration: 10}}\n");
  CheckRun r = RunCheck({"--check", "--config", path}, dir);
  // Status 0 matters for the next line: a refused file would leave the port free as well and prove
  // nothing.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Accepts(port));
}

TEST(Describe, CommittedReferenceIsCurrent) {
  // The log needs a directory of its own. Inside the first one it would count as a generated page
  // and be missed in the committed tree.
  TempDir dir, logs;
  CheckRun r = RunCheck({"--describe", dir.path()}, logs);
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path committed = fs::path(VELMORA_SOURCE_DIR) / "docs" / "reference";
  const std::string hint = "; regenerate with: build/cmd/velmora/velmora --describe docs/reference";
  std::set<std::string> generated;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    // Paths are taken relative to each root, so that the two trees can be compared by name.
    const std::string rel = fs::relative(e.path(), dir.path()).string();
    generated.insert(rel);
    ASSERT_TRUE(fs::exists(committed / rel)) << "missing page " << rel << hint;
    EXPECT_EQ(ReadFile((committed / rel).string()), ReadFile(e.path().string())) << "stale page " << rel << hint;
  }
  // The first loop finds missing and stale pages. This one goes the other way and finds committed
  // pages that are no longer generated.
  for (const auto& e : fs::recursive_directory_iterator(committed)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), committed).string();
    EXPECT_TRUE(generated.count(rel)) << "page of a type that no longer exists: " << rel << hint;
  }
  // Two known pages must be there, because two empty trees would pass both loops.
  EXPECT_TRUE(generated.count("modules/net.udp.server.md"));
  EXPECT_TRUE(generated.count("processors/router.output.md"));
}

// A running relay with the API on: one route that sends on, one that fails.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ports come first because they are written into the configuration. Both routes take the
    // same input, so each datagram runs both, and the index label in the metrics follows their
    // order in the file.
    apiPort_ = FreePort();
    inPort_ = FreeUdpPort();
    outPort_ = FreeUdpPort();
    const std::string path = dir_.path() + "/show.yaml";
    WriteFile(path, "api: {enabled: true, port: " + std::to_string(apiPort_) +
                        "}\nmodules:\n  - {id: in, type: net.udp.server, params: {port: " + std::to_string(inPort_) +
                        "}}\n  - {id: out, type: net.udp.client, params: {host: 127.0.0.1, port: " +
                        std::to_string(outPort_) +
                        "}}\nroutes:\n  - {input: in, processors: [{type: router.output, params: {module: out}}]}\n"
                        "  - {input: in, processors: [{type: filter.regex, params: {pattern: x}}]}\n");
    // Something must take the relayed datagrams, or the sends are refused.
    sink_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(outPort_));
    ::bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    velmora_ = std::make_unique<Process>(std::vector<std::string>{kVelmora, "--config", path}, dir_.path() + "/err");
    // The tests send requests at once, so the API must accept connections first. If this fails,
    // the test body is skipped but TearDown still runs.
    ASSERT_TRUE(WaitUntil([&] { return Accepts(apiPort_); })) << ReadFile(dir_.path() + "/err");
  }
  void TearDown() override {
    // The binary goes before the sink, so the port it sends to is open as long as it is held here.
    velmora_.reset();
    ::close(sink_);
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(apiPort_) + path; }

  TempDir dir_;
  int apiPort_ = 0, inPort_ = 0, outPort_ = 0, sink_ = -1;
  std::unique_ptr<Process> velmora_;
};

// Label values are kept as written in the text, with their escapes still in place.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The text format, strictly: HELP and TYPE once per family before its
// samples, every other line a sample with well-formed labels and a number.
std::vector<Sample> ParseExposition(const std::string& text, std::map<std::string, std::string>& types) {
  // For velmora_route_runs_total{index="1"} 50, group 1 is the name, group 3 is index="1" without
  // the braces and group 4 is 50. A line with a timestamp after the value doesn't match.
  static const std::regex sampleRx(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? ([-+0-9.eE]+|\+Inf|NaN)$)");
  // A backslash takes the next character with it, so an escaped quote doesn't end the value. The
  // raw string needs its own delimiter because the pattern contains a bracket followed by a quote.
  static const std::regex labelRx(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  std::vector<Sample> out;
  std::istringstream in(text);
  std::set<std::string> helped;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The family name runs from the end of the seven-character prefix to the next blank. The
      // insert reports false for a name already seen, which catches a second HELP line.
      EXPECT_TRUE(helped.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream f(line.substr(7));
      std::string name, type;
      f >> name >> type;
      // The types go to the caller's map, which must be empty at the start: a family left from an
      // earlier call would count as declared twice.
      EXPECT_TRUE(types.emplace(name, type).second) << line;
      EXPECT_THAT((std::vector<std::string>{"counter", "gauge", "histogram"}), ::testing::Contains(type));
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, sampleRx)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    // std::stod also reads +Inf and NaN, the two words the pattern lets through.
    Sample s{m[1], {}, std::stod(m[4])};
    std::string family = s.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // A histogram declares one family, but its samples carry suffixes:
      // velmora_route_duration_seconds_bucket belongs to velmora_route_duration_seconds. The
      // suffix is cut only if the full name has no TYPE, so a family whose own name ends in _count
      // keeps it.
      if (!types.count(family) && family.ends_with(suffix)) family.resize(family.size() - strlen(suffix));
    }
    EXPECT_TRUE(types.count(family)) << "sample before its TYPE: " << line;
    // The iterator below keeps pointing into this string, so it needs a named copy. Without labels
    // the group is empty and the loop does nothing.
    std::string labels = m[3];
    for (std::sregex_iterator it(labels.begin(), labels.end(), labelRx), end; it != end; ++it) {
      s.labels[(*it)[1]] = (*it)[2];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the first sample with this name that carries the given labels; further labels on it are
// ignored, and an empty map fits any sample. A missing sample gives -1, which differs from a
// counter that stands at 0.
double Value(const std::vector<Sample>& samples, const std::string& name,
             const std::map<std::string, std::string>& labels) {
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool all = true;
    // The count comes before at(), which would throw for a label the sample doesn't have.
    for (const auto& [k, v] : labels) all = all && s.labels.count(k) && s.labels.at(k) == v;
    if (all) return s.value;
  }
  return -1;
}

TEST_F(Running, MetricsParseAndCountTheTraffic) {
  constexpr int kDatagrams = 50;
  // The length is given because the text contains zero bytes. The OSC message is 16 bytes: the
  // address padded to 8, the type tag ",i" padded to 4, and the integer 42 in 4 bytes, highest
  // first.
  const std::string osc("/cue\0\0\0\0,i\0\0\0\0\0\x2a", 16);
  for (int i = 0; i < kDatagrams; ++i) SendUdp(inPort_, osc);
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = Curl({}, Url("/metrics"));
    // Each poll parses the whole page again, so the types of the last one have to go first.
    types.clear();
    samples = ParseExposition(r.body, types);
    // While the sample is missing Value gives -1, so the wait simply goes on. The samples of the
    // last poll stay for the checks below.
    return Value(samples, "velmora_route_runs_total", {{"index", "1"}}) >= kDatagrams;
  })) << Curl({}, Url("/metrics")).body;
  auto r = Curl({}, Url("/metrics"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");

  EXPECT_EQ(Value(samples, "velmora_module_inputs_total", {{"module", "in"}, {"type", "net.udp.server"}}), kDatagrams);
  EXPECT_EQ(Value(samples, "velmora_module_outputs_total", {{"module", "out"}}), kDatagrams);
  EXPECT_EQ(Value(samples, "velmora_module_output_errors_total", {{"module", "out"}}), 0);
  EXPECT_EQ(Value(samples, "velmora_route_runs_total", {{"index", "0"}, {"input", "in"}}), kDatagrams);
  EXPECT_EQ(Value(samples, "velmora_route_errors_total", {{"index", "0"}}), 0);
  // A failed run counts both as a run and as an error, so route 1 shows 50 in each counter while
  // route 0 shows no error.
  EXPECT_EQ(Value(samples, "velmora_route_errors_total", {{"index", "1"}}), kDatagrams);
  EXPECT_EQ(Value(samples, "velmora_dispatch_dropped_inputs_total", {}), 0);
  EXPECT_EQ(types["velmora_route_duration_seconds"], "histogram");
  for (const char* index : {"0", "1"}) {
    // Buckets are cumulative and end in +Inf, which equals the count; a
    // burst is measured on a sample of its runs.
    double last = 0;
    // The loop relies on the order of the lines in the page, since the bounds must rise from one
    // bucket to the next. The last value it keeps is therefore that of +Inf.
    for (const auto& s : samples) {
      if (s.name != "velmora_route_duration_seconds_bucket" || s.labels.at("index") != index) continue;
      EXPECT_GE(s.value, last) << s.labels.at("le");
      last = s.value;
    }
    EXPECT_EQ(last, Value(samples, "velmora_route_duration_seconds_bucket", {{"index", index}, {"le", "+Inf"}}));
    EXPECT_EQ(last, Value(samples, "velmora_route_duration_seconds_count", {{"index", index}}));
    EXPECT_GT(last, 0);
    // Not every run has to be timed, so the count may be anything from 1 to 50.
    EXPECT_LE(last, kDatagrams);
    EXPECT_GT(Value(samples, "velmora_route_duration_seconds_sum", {{"index", index}}), 0);
  }
  EXPECT_GT(Value(samples, "process_resident_memory_bytes", {}), 1e6);
  EXPECT_GT(Value(samples, "process_open_fds", {}), 3);
  EXPECT_GT(Value(samples, "process_cpu_seconds_total", {}), 0);
  const double start = Value(samples, "process_start_time_seconds", {});
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_GT(start, now - 600);
  // time() cuts off fractions, so a start at 100.7 can be read while the clock says 100. One
  // second of slack covers that.
  EXPECT_LE(start, now + 1);

  // An independent reader of the format, where installed.
  // Debian's interpreter first: the package installs its module there.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : FindTool("python3");
  // Without the module this part is skipped and the test still passes.
  if (!python.empty() && std::system((python + " -c 'import prometheus_client' 2>/dev/null").c_str()) == 0) {
    const std::string file = dir_.path() + "/metrics.txt";
    WriteFile(file, r.body);
    // This parser drops _total from the names of counter families, so the script looks for
    // velmora_route_runs.
    const std::string script =
        "import sys\nfrom prometheus_client.parser import text_string_to_metric_families as p\n"
        "fams = {f.name: f for f in p(open(sys.argv[1]).read())}\n"
        "runs = [s.value for s in fams['velmora_route_runs'].samples if s.labels['index'] == '1']\n"
        "sys.exit(0 if runs and runs[0] >= 50 and fams['velmora_route_duration_seconds'].type == 'histogram' else 1)\n";
    WriteFile(dir_.path() + "/parse.py", script);
    EXPECT_EQ(std::system((python + " " + dir_.path() + "/parse.py " + file).c_str()), 0) << r.body;
  }
}

TEST_F(Running, ConsolePathsBesideTheApi) {
  auto page = Curl({}, Url("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("No authentication"));
  EXPECT_THAT(page.headers["content-security-policy"], HasSubstr("default-src 'self'"));
  // Every file the page names is served from the binary itself.
  std::regex src(R"re((?:src|href)="(/console/[^"]+)")re");
  int assets = 0;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), src), end; it != end; ++it, ++assets) {
    auto a = Curl({}, Url((*it)[1]));
    EXPECT_EQ(a.status, 200) << (*it)[1];
    EXPECT_FALSE(a.body.empty()) << (*it)[1];
  }
  // If the pattern found nothing, the loop would check nothing and still pass.
  EXPECT_GE(assets, 4);
  EXPECT_EQ(Curl({"-I"}, Url("/")).status, 200);
  // A known path with a wrong method gives 405, while a path that isn't served gives 404 below.
  EXPECT_EQ(Curl({"-X", "POST"}, Url("/")).status, 405);
  EXPECT_EQ(Curl({"-X", "PUT"}, Url("/metrics")).status, 405);
  EXPECT_EQ(Curl({}, Url("/console/absent.js")).status, 404);
  // The page is served at "/" alone and not under a file name.
  EXPECT_EQ(Curl({}, Url("/index.html")).status, 404);
  // The API's own paths answer as before.
  EXPECT_EQ(Curl({}, Url("/health")).status, 200);
  EXPECT_EQ(Curl({"-X", "POST"}, Url("/health")).status, 405);
  EXPECT_EQ(Curl({}, Url("/api/v1/config")).headers["content-type"], "application/json");
}

}  // namespace
}  // namespace velmora::apitest
