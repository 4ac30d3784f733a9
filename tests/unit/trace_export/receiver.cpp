/*
 * Runs a Node script as a child process that plays the OTLP collector, and turns the JSON lines it
 * prints into decoded requests for the tests. Start wires up two pipes, spawns the child and waits
 * until a line reports its port. After that, Next and CollectSpans both pull lines through
 * ReadLine, which keeps unfinished input in a shared buffer, and hand them to ParseLine; a line
 * taken by one is gone for the other. The object owns the child and the parent's pipe ends until
 * its destructor stops the child.
 */
#include "tests/unit/trace_export/receiver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <simdjson.h>

extern char** environ;

namespace velmora::trace::testing {

namespace {

const std::string kDir = std::string(VELMORA_SOURCE_DIR) + "/tests/node/otlp";
constexpr auto kStartWait = std::chrono::seconds(30);

bool NodeOnPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p = path;
  size_t pos = 0;
  // The last entry has no colon after it, so the end of the string stands in for one. With
  // "/bin:/usr/bin" (13 characters) the colons are taken at 4 and 13, and pos then becomes 14,
  // which ends the loop.
  while (pos <= p.size()) {
    size_t colon = p.find(':', pos);
    if (colon == std::string::npos) colon = p.size();
    std::string dir = p.substr(pos, colon - pos);
    if (!dir.empty() && access((dir + "/node").c_str(), X_OK) == 0) return true;
    pos = colon + 1;
  }
  return false;
}

template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    // High half first, so 0x0e gives "0e" and the leading zero is kept.
    s += kHex[b >> 4];
    s += kHex[b & 0xf];
  }
  return s;
}

std::string Str(simdjson::dom::element e) { return std::string(e.get_string().value()); }

// Nanosecond times arrive as decimal strings because a JavaScript number is exact only up to 2^53;
// stoull covers the full unsigned range.
uint64_t U64String(simdjson::dom::element e) { return std::stoull(Str(e)); }

std::vector<DecodedAttr> Attrs(simdjson::dom::element list) {
  std::vector<DecodedAttr> out;
  for (auto a : list.get_array()) {
    DecodedAttr d;
    d.key = Str(a["key"]);
    d.type = Str(a["type"]);
    simdjson::dom::element v = a["value"];
    if (d.type == "string") {
      d.value = Str(v);
    } else if (d.type == "int") {
      d.value = static_cast<int64_t>(std::stoll(Str(v)));
    } else if (d.type == "bool") {
      d.value = v.get_bool().value();
    } else if (d.type == "double") {
      // JSON has no number for these values, so they come as strings: "NaN", a text starting with
      // a minus for negative infinity, and anything else as positive infinity.
      if (v.is_string()) {
        std::string s = Str(v);
        d.value = s == "NaN" ? std::nan("") : (s[0] == '-' ? -INFINITY : INFINITY);
      } else {
        d.value = v.get_double().value();
      }
    } else {
      // An unexpected type is kept as a visible marker, so the comparison in the test fails and
      // names it instead of the value being dropped.
      d.value = std::string("<" + d.type + ">");
    }
    out.push_back(std::move(d));
  }
  return out;
}

ReceiverEvent ParseLine(const std::string& line) {
  ReceiverEvent ev;
  // Parsed elements refer to memory owned by the parser, so text is copied into strings before
  // this function returns.
  simdjson::dom::parser parser;
  try {
    simdjson::dom::element root = parser.parse(line);
    ev.event = Str(root["event"]);
    if (ev.event == "rejected") {
      ev.status = static_cast<int>(root["status"].get_int64().value());
      ev.error = Str(root["error"]);
      return ev;
    }
    if (ev.event != "request") return ev;
    DecodedRequest& r = ev.request;
    r.path = Str(root["path"]);
    r.contentType = Str(root["contentType"]);
    r.protocol = Str(root["protocol"]);
    // Left unset unless the receiver sent a boolean, which lets tests tell "not checked" from
    // "different".
    if (root["canonical"].is_bool()) r.canonical = root["canonical"].get_bool().value();
    for (auto [k, v] : root["headers"].get_object()) {
      if (v.is_string()) r.headers[std::string(k)] = Str(v);
    }
    for (auto rs : root["request"]["resourceSpans"].get_array()) {
      auto more = Attrs(rs["resource"]["attributes"]);
      r.resource.insert(r.resource.end(), more.begin(), more.end());
      r.schemaUrl = Str(rs["schemaUrl"]);
      for (auto ss : rs["scopeSpans"].get_array()) {
        std::string scope = Str(ss["scope"]["name"]);
        // Added once per group, even when a name repeats, so a test can notice spans of one tracer
        // split over several groups.
        r.scopes.push_back(scope);
        for (auto s : ss["spans"].get_array()) {
          DecodedSpan d;
          d.scope = scope;
          d.name = Str(s["name"]);
          d.traceId = Str(s["traceId"]);
          d.spanId = Str(s["spanId"]);
          d.parentSpanId = Str(s["parentSpanId"]);
          d.kind = s["kind"].get_int64().value();
          d.startUnixNano = U64String(s["startTimeUnixNano"]);
          d.endUnixNano = U64String(s["endTimeUnixNano"]);
          d.attributes = Attrs(s["attributes"]);
          for (auto e : s["events"].get_array()) {
            d.events.push_back(DecodedEvent{Str(e["name"]), U64String(e["timeUnixNano"]), Attrs(e["attributes"])});
          }
          d.statusCode = s["status"]["code"].get_int64().value();
          d.statusMessage = Str(s["status"]["message"]);
          r.spans.push_back(std::move(d));
        }
      }
    }
  } catch (const std::exception& e) {
    // A missing field, a wrong type or a bad number throws and ends up here. The request may be
    // half filled by then, so callers look at the event name first.
    ev.event = "unreadable";
    ev.error = std::string(e.what()) + " in: " + line;
  }
  return ev;
}

}  // namespace

const DecodedAttr* DecodedSpan::Attr(const std::string& key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

const DecodedAttr* DecodedRequest::ResourceAttr(const std::string& key) const {
  for (const auto& a : resource) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

std::string Hex(const TraceId& id) { return HexOf(id); }
std::string Hex(const SpanId& id) { return HexOf(id); }

std::optional<std::string> Receiver::Unavailable() {
  if (!NodeOnPath()) return "node is not installed";
  if (!std::filesystem::exists(kDir + "/node_modules/@opentelemetry/otlp-transformer/package.json")) {
    return "@opentelemetry/otlp-transformer is missing: run tests/node/otlp/install.sh";
  }
  return std::nullopt;
}

std::unique_ptr<Receiver> Receiver::Start(const std::vector<std::string>& options, std::string& error) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other spawned children; the dup2 actions below
  // give this child its own copies as stdin and stdout, without the flag.
  if (pipe2(in, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  // From here on the object owns the parent's two ends, so the early returns below release them
  // through the destructor.
  std::unique_ptr<Receiver> r(new Receiver());
  r->in_ = in[1];
  r->out_ = out[0];

  std::vector<std::string> args = {"node", kDir + "/receiver.js"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers refer into args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawnp(&r->pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept the write end of out open, a child that died
  // would never show up as end of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    r->pid_ = -1;
    error = std::string("cannot start node: ") + std::strerror(rc);
    return nullptr;
  }

  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (auto line = r->ReadLine(deadline)) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // Lines that are not JSON, or that carry no port, are skipped until the deadline.
    if (parser.parse(*line).get(root) != simdjson::SUCCESS) continue;
    int64_t port = 0;
    if (root["port"].get(port) == simdjson::SUCCESS) {
      r->port_ = static_cast<int>(port);
      return r;
    }
  }
  error = "the receiver did not report a port";
  return nullptr;
}

Receiver::~Receiver() {
  if (in_ >= 0) close(in_);
  // The check matters beyond tidiness: kill with -1 would signal every process it may reach.
  // waitpid then reaps the child so no zombie is left.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string Receiver::Base(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::optional<std::string> Receiver::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // One read can bring several lines or part of one, so the buffer is searched first. A complete
    // line already held is returned even after the deadline.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // A signal interrupted the wait; the loop works out the remaining time again instead of
    // starting afresh.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[65536];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

std::optional<ReceiverEvent> Receiver::Next(std::chrono::milliseconds wait) {
  auto line = ReadLine(std::chrono::steady_clock::now() + wait);
  if (!line) return std::nullopt;
  return ParseLine(*line);
}

// Counts spans, not requests, since a batch may be split; whole requests are returned, so the
// total can exceed spanCount. One deadline covers the entire wait. On a timeout or a closed pipe
// the result is simply shorter, and the caller must check its size.
std::vector<DecodedRequest> Receiver::CollectSpans(size_t spanCount, std::chrono::milliseconds wait) {
  std::vector<DecodedRequest> out;
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (seen < spanCount) {
    auto line = ReadLine(deadline);
    if (!line) break;
    ReceiverEvent ev = ParseLine(*line);
    if (ev.event != "request") {
      ADD_FAILURE() << "receiver: " << ev.event << " " << ev.status << ": " << ev.error;
      break;  // what was refused will not arrive
    }
    seen += ev.request.spans.size();
    out.push_back(std::move(ev.request));
  }
  return out;
}

}  // namespace velmora::trace::testing
