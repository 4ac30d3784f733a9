// The test plug-ins give the same outputs on our host as on the reference
// JavaScript host (@extism/extism under node, tests/node/extism), and fail
// on both where they fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "lib/json/json.hpp"
#include "tests/unit/processors/harness.hpp"
#include "tests/unit/scripts/wasm_fixtures.hpp"

namespace velmora {
namespace {

// Two lowercase digits per byte, high half first: 0x5A gives "5a". Arbitrary bytes can then travel
// inside JSON strings, and outputs of both hosts compare as text.
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Outcome of one input on either host; a failed run of ours leaves output empty.
struct Result1 {
  bool failed = false;
  std::string output;  // hex
  std::string error;
};

// All inputs go through one processor in order, so state kept by the plug-in carries over from one
// input to the next. If the processor cannot be built, there is a single failed result however
// many inputs were given.
std::vector<Result1> RunOurs(const std::string& path, const std::string& function, bool wasi,
                             const std::vector<Bytes>& inputs) {
  std::string params = R"({"path":)";
  // AppendString writes a quoted and escaped JSON string, so a path with quotes or backslashes
  // keeps the document valid.
  json::AppendString(params, path);
  params += R"(,"function":)";
  json::AppendString(params, function);
  params += std::string(R"(,"enableWasi":)") + (wasi ? "true" : "false") + "}";
  auto p = testing::Build("script.wasm", params);
  if (!p.ok()) return {Result1{.failed = true, .output = "", .error = p.error().Message()}};
  std::vector<Result1> out;
  for (const auto& in : inputs) {
    auto r = testing::Run(**p, Value::OfBytes(in));
    if (r.error) {
      out.push_back({.failed = true, .output = "", .error = r.error.Message()});
    } else {
      out.push_back({.failed = false, .output = Hex(r.payload.AsBytes()), .error = ""});
    }
  }
  return out;
}

// Starts node once for the whole list: a JSON job goes in on standard input and a JSON list with
// an entry per input comes back. A plug-in failure is an ordinary result; problem is set only when
// the run as a whole gave no usable list.
std::vector<Result1> RunPeer(const std::string& runner, const std::string& path, const std::string& function,
                             bool wasi, const std::vector<Bytes>& inputs, std::string& problem) {
  std::string job = R"({"path":)";
  json::AppendString(job, path);
  job += R"(,"function":)";
  json::AppendString(job, function);
  job += std::string(R"(,"wasi":)") + (wasi ? "true" : "false") + R"(,"inputs":[)";
  // The separator goes before every item but the first: the byte 0x01 followed by an empty input
  // gives "01","".
  for (size_t i = 0; i < inputs.size(); ++i) job += (i ? ",\"" : "\"") + Hex(inputs[i]) + "\"";
  job += "]}";
  // The echo fixture only lends its location here. The process id keeps test processes running
  // side by side from overwriting each other's job.
  const std::string jobFile = testing::BuildWasmFixture("echo").path + ".job." + std::to_string(getpid());
  // The temporary stream is closed at the end of this statement, so the job is complete on disk
  // before node reads it.
  std::ofstream(jobFile) << job;
  std::string command = "node '" + runner + "' < '" + jobFile + "' 2>/dev/null";
  FILE* f = popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
  // pclose returns a wait status rather than the exit code, so on Linux exit code 1 shows up as
  // 256 in the message. -1 also stands for a popen that failed.
  int status = f != nullptr ? pclose(f) : -1;
  std::filesystem::remove(jobFile);
  auto v = json::Decode(text);
  if (status != 0 || !v || !v->Is(Kind::List)) {
    problem = "reference host failed (status " + std::to_string(status) + "): " + text;
    return {};
  }
  std::vector<Result1> out;
  for (const auto& r : v->AsList()) {
    const Value* output = r.AsMap().Find("output");
    const Value* error = r.AsMap().Find("error");
    // The presence of "error" alone marks a failure; a missing "output" reads as empty.
    out.push_back({.failed = error != nullptr,
                   .output = output ? output->AsString() : "",
                   .error = error ? error->AsString() : ""});
  }
  return out;
}

TEST(ExtismPeer, SameOutputsAsTheReferenceHost) {
  namespace fs = std::filesystem;
  const fs::path peer = fs::path(VELMORA_SOURCE_DIR) / "tests/node/extism";
  if (!testing::HaveTool("node")) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(peer / "node_modules/@extism/extism/package.json")) {
    GTEST_SKIP() << "the reference host is not installed: run tests/node/extism/install.sh";
  }
  // The seed is fixed and the generator's sequence is set by the C++ standard, so every run sends
  // the same 1024 bytes.
  std::mt19937 rng(11);
  Bytes random1k(1024);
  for (auto& b : random1k) b = static_cast<uint8_t>(rng());
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);

  struct Case {
    std::string fixture;
    std::string function;
    bool wasi;
    std::vector<Bytes> inputs;
  };
  // Repeated empty inputs, as for counter, state and blocks_cleared, show whether both hosts keep
  // or clear the same things between calls.
  const std::vector<Case> cases = {
      {"echo", "process", false, {{}, Text("hi"), {0x00, 0xFF, 0x00}, Bytes(16, 0x5A), random1k}},
      {"upper", "process", false, {Text("Hello, World!"), all}},
      {"counter", "process", false, {{}, Text("x"), {}, {}}},
      {"fail", "process", false, {Text("x"), {}}},
      {"trap", "process", false, {Text("x")}},
      {"wasi", "process", true, {Text("ab"), {}}},
      {"state", "process", true, {{}, {}, {}}},
      {"misc", "input_block", false, {{0, 1, 2, 0xFF}, {}}},
      {"misc", "blocks_cleared", false, {{}, {}, {}}},
      {"misc", "read_outside", false, {{}}},
  };
  for (const auto& c : cases) {
    WASM_FIXTURE(path, c.fixture);
    auto ours = RunOurs(path, c.function, c.wasi, c.inputs);
    std::string problem;
    auto theirs = RunPeer((peer / "run.mjs").string(), path, c.function, c.wasi, c.inputs, problem);
    // Stops here because a failed reference run returns no results to compare.
    ASSERT_TRUE(problem.empty()) << c.fixture << "." << c.function << ": " << problem;
    ASSERT_EQ(ours.size(), theirs.size()) << c.fixture << "." << c.function;
    for (size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(c.fixture + "." + c.function + " input " + std::to_string(i));
      EXPECT_EQ(ours[i].failed, theirs[i].failed) << "ours: " << ours[i].error << " theirs: " << theirs[i].error;
      EXPECT_EQ(ours[i].output, theirs[i].output);
      // The wording of a failure is each host's own, except the plug-in's.
      if (c.fixture == "fail") {
        // Checked one way: our message must occur within theirs, which may have more text around
        // it.
        EXPECT_NE(theirs[i].error.find(ours[i].error), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace velmora
