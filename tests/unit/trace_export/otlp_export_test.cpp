// The exporter against an independent decoder (tests/node/otlp/receiver.js).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include "lib/trace/otlp.hpp"
#include "tests/support/support.hpp"
#include "tests/unit/trace_export/receiver.hpp"

namespace velmora::trace {
namespace {

using testing::DecodedAttr;
using testing::DecodedRequest;
using testing::DecodedSpan;
using testing::Hex;
using testing::Receiver;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An upper bound only: CollectSpans returns once enough spans have arrived, so a passing run does
// not sit out the 20 seconds.
constexpr auto kWait = std::chrono::seconds(20);
const std::string kVersion = "1.2.3-abc1234";

// This has to be a macro because GTEST_SKIP returns from the function it is written in; inside a
// helper it would leave the helper and let the test run on. The do/while wrapper makes it one
// statement, so it can also stand under an if, as in OtlpFailure.
#define SKIP_WITHOUT_RECEIVER()                                 \
  do {                                                          \
    if (auto why = Receiver::Unavailable()) GTEST_SKIP() << *why; \
  } while (0)

// The EXPECT records the failure but does not stop the test, so the result may be null and callers
// check it before use.
std::unique_ptr<Receiver> StartReceiver(const std::vector<std::string>& options = {}) {
  std::string error;
  auto r = Receiver::Start(options, error);
  EXPECT_TRUE(r) << "receiver: " << error;
  return r;
}

// Builds a lookup over a fixed map, so a test does not depend on the variables of the machine it
// runs on. The map is moved into the closure, which can therefore outlive the caller's copy. An
// empty value is reported as unset.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// Collects the error messages a processor reports. The handler captures this, so the object must
// outlive whatever holds the handler; the tests declare it before the processor for that reason.
// The mutex lets messages arrive on another thread while the test reads.
class Messages {
 public:
  std::function<void(const std::string&)> Handler() {
    return [this](const std::string& m) {
      std::lock_guard lock(mu_);
      all_.push_back(m);
    };
  }
  // Returns a copy made under the lock, so the caller can inspect it while further messages are
  // being added.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

// Makes a processor the process-wide one for the scope.
struct Installed {
  explicit Installed(std::shared_ptr<SpanProcessor> p) { SetProcessor(std::move(p)); }
  // Clears the processor rather than restoring an earlier one, so nested scopes would leave the
  // outer scope with none.
  ~Installed() { SetProcessor(nullptr); }
};

// A loopback port with nothing listening on it: connections are refused.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to pick a free one; getsockname then reads back the
  // choice. The number is returned only after the socket is closed, and listen was never called on
  // it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Accepts connections in the kernel and never answers, like a hung collector.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes handshakes for queued connections even though accept is never called. A
    // client therefore gets past connecting and runs into its timeout while waiting for the
    // response, which is a different path from a refused connection.
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same number twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets (or, for an empty value, unsets) process variables for the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied into a string before the variable changes, because the pointer
      // from getenv may stop being valid after setenv or unsetenv. A variable that was absent is
      // saved as nullopt, which keeps it apart from one that was set to an empty string.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// NaN compares unequal to itself, so plain variant equality would reject a NaN that came through
// correctly. Values of different types stay unequal: an int64 0 does not match a double 0.0.
bool SameValue(const AttrValue& a, const AttrValue& b) {
  auto* x = std::get_if<double>(&a);
  auto* y = std::get_if<double>(&b);
  if (x && y && std::isnan(*x)) return std::isnan(*y);
  return a == b;
}

// Strings are quoted so that the text "1" and the integer 1 look different in a failure message.
// Doubles go through std::to_string, which prints six decimals, so 5e-324 shows as 0.000000; the
// comparison itself uses the real values.
std::string Show(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + x + "\"";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return std::to_string(x);
        }
      },
      v);
}

const char* TypeOf(const AttrValue& v) {
  // Indexed by the variant's active alternative, so the order must follow the order of types in
  // AttrValue. The words are the type names the receiver prints; reordering either side makes the
  // type checks fail.
  static constexpr const char* kNames[] = {"string", "int", "double", "bool"};
  return kNames[v.index()];
}

void ExpectSameAttributes(const std::vector<DecodedAttr>& got, const std::vector<Attribute>& want,
                          const std::string& where) {
  // Stops before the loop can index past the end of got. It leaves only this helper, so the caller
  // goes on with its remaining checks. Attributes are compared by position, which makes their
  // order part of the expectation.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << where;
    EXPECT_EQ(got[i].type, TypeOf(want[i].value)) << where << " " << want[i].key;
    EXPECT_TRUE(SameValue(got[i].value, want[i].value))
        << where << " " << want[i].key << ": got " << Show(got[i].value) << ", want " << Show(want[i].value);
  }
}

// Everything the decoder read back equals what we recorded.
void ExpectSameSpan(const DecodedSpan& got, const SpanData& want) {
  const std::string where = "span " + want.name;
  EXPECT_EQ(got.scope, want.scope) << where;
  EXPECT_EQ(got.name, want.name) << where;
  EXPECT_EQ(got.traceId, Hex(want.traceId)) << where;
  EXPECT_EQ(got.spanId, Hex(want.spanId)) << where;
  // A root span has an all-zero parent in memory, but the decoder reports it as an empty string,
  // not as sixteen zeros.
  EXPECT_EQ(got.parentSpanId, want.parentSpanId == SpanId{} ? "" : Hex(want.parentSpanId)) << where;
  EXPECT_EQ(got.kind, 1) << where << ": kind internal";
  EXPECT_EQ(got.startUnixNano, want.startUnixNano) << where;
  EXPECT_EQ(got.endUnixNano, want.endUnixNano) << where;
  ExpectSameAttributes(got.attributes, want.attributes, where);
  ASSERT_EQ(got.events.size(), want.events.size()) << where;
  for (size_t i = 0; i < want.events.size(); ++i) {
    EXPECT_EQ(got.events[i].name, want.events[i].name) << where;
    EXPECT_EQ(got.events[i].timeUnixNano, want.events[i].timeUnixNano) << where;
    ExpectSameAttributes(got.events[i].attributes, want.events[i].attributes, where + " event");
  }
  // The enum's numeric value is compared with the code read off the wire, so renumbering
  // StatusCode would break this check.
  EXPECT_EQ(got.statusCode, static_cast<int64_t>(want.status)) << where;
  EXPECT_EQ(got.statusMessage, want.statusDescription) << where;
}

std::vector<DecodedSpan> AllSpans(const std::vector<DecodedRequest>& requests) {
  std::vector<DecodedSpan> out;
  for (const auto& r : requests) out.insert(out.end(), r.spans.begin(), r.spans.end());
  return out;
}

// Looks up by id because names repeat: the span tree holds two spans called "process". The pointer
// refers into the given vector, so that vector must stay alive and unchanged while the pointer is
// used.
const DecodedSpan* FindSpan(const std::vector<DecodedSpan>& spans, const std::string& spanId) {
  for (const auto& s : spans) {
    if (s.spanId == spanId) return &s;
  }
  return nullptr;
}

// GoogleTest allows only letters, digits and underscores in a parameter's name, so "http/json"
// cannot serve as one directly.
std::string ProtocolName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "http/json" ? "Json" : "Protobuf";
}

// The parameter is the protocol string, handed unchanged to the exporter through its environment
// variables.
class OtlpExport : public ::testing::TestWithParam<std::string> {};

// One dispatch as the router traces it: input → route → ProcessPayload →
// process (two processors) → output, the second processor failing.
TEST_P(OtlpExport, SpanTreeReachesTheDecoder) {
  SKIP_WITHOUT_RECEIVER();
  auto rx = StartReceiver();
  ASSERT_TRUE(rx);
  Messages errors;
  // The schedule delay of 3600000 ms is one hour, so the timer does not fire during the test and
  // ForceFlush sends the spans as one batch. The header and resource values are percent-encoded to
  // check decoding: "opening%20night" must arrive as "opening night". Both settings that try to
  // change the service name are there to lose.
  auto processor = NewOtlpBatchProcessor(
      MapEnv({{"OTEL_EXPORTER_OTLP_ENDPOINT", rx->Base()},
              {"OTEL_EXPORTER_OTLP_PROTOCOL", GetParam()},
              {"OTEL_EXPORTER_OTLP_HEADERS", "x-show=opening%20night"},
              {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=stage%20left,service.name=not-velmora"},
              {"OTEL_SERVICE_NAME", "also-not-velmora"},
              {"OTEL_BSP_SCHEDULE_DELAY", "3600000"}}),
      kVersion, errors.Handler());
  ASSERT_TRUE(processor.ok()) << processor.error().Message();

  std::vector<SpanData> recorded;
  std::string outputParent;
  {
    // Spans started inside this block go to the processor under test. Leaving the block only
    // uninstalls it; the test still holds it for the flush and shutdown below.
    Installed installed(*processor);
    const Tracer router("router"), route("route"), proc("processor");
    const std::string failure = "router.output failed to send output: no module with id missing";

    Span input = router.Start("input", Span());
    input.SetAttribute("source.id", "osc-in");
    Span r = router.Start("route", input);
    r.SetAttribute("route.index", int64_t{0});
    r.SetAttribute("route.input", "osc-in");
    Span payload = route.Start("ProcessPayload", r);
    payload.SetAttribute("payload.type", "[]uint8");

    Span p0 = proc.Start("process", payload);
    p0.SetAttribute("processor.index", int64_t{0});
    p0.SetAttribute("processor.type", "osc.message.decode");
    p0.SetAttribute("test.ratio", 0.25);
    p0.SetAttribute("test.cached", true);
    p0.SetStatus(StatusCode::Ok, "");
    p0.End();

    Span p1 = proc.Start("process", payload);
    p1.SetAttribute("processor.index", int64_t{1});
    p1.SetAttribute("processor.type", "router.output");
    Span out = router.Start("output", p1);
    out.SetAttribute("destination.id", "missing");
    out.SetStatus(StatusCode::Error, "no module with id missing");
    out.RecordError("no module with id missing");
    out.End();
    p1.SetStatus(StatusCode::Error, failure);
    p1.RecordError(failure);
    p1.End();

    // Ended from the inside out, payload before route and input last, as nested calls would
    // return. The same failure text is set on each level the error passes through.
    for (const Span* s : {&payload, &r}) {
      s->SetStatus(StatusCode::Error, failure);
      s->End();
    }
    input.SetStatus(StatusCode::Ok, "");
    input.End();
    // Copied after the spans have ended, so the recorded data includes end times and final status,
    // and before the span objects leave scope.
    for (const Span* s : {&input, &r, &payload, &p0, &p1, &out}) recorded.push_back(*s->Data());
    outputParent = Hex(p1.Data()->spanId);
  }
  (*processor)->ForceFlush();
  // Waits for the six recorded spans. The shutdown and the check for reported errors come
  // afterwards, so an error raised by either step would be seen.
  auto requests = rx->CollectSpans(recorded.size(), kWait);
  (*processor)->Shutdown();
  EXPECT_THAT(errors.All(), IsEmpty());

  ASSERT_EQ(requests.size(), 1u);
  const DecodedRequest& req = requests[0];
  EXPECT_EQ(req.path, "/v1/traces");
  EXPECT_EQ(req.protocol, GetParam() == "http/json" ? "json" : "protobuf");
  // The re-encoding comparison is expected only for protobuf, where a difference in bytes shows an
  // encoding that decodes but is not what protobufjs would write.
  if (GetParam() == "http/protobuf") {
    ASSERT_TRUE(req.canonical.has_value());
    EXPECT_TRUE(*req.canonical) << "protobufjs re-encodes the request differently";
  }
  EXPECT_EQ(req.headers.at("x-show"), "opening night");
  EXPECT_THAT(req.headers.at("user-agent"), HasSubstr("velmora/" + kVersion));

  // Show puts quotes around strings, so "<absent>" cannot equal an expected value: a missing
  // attribute fails with a readable message instead of a null dereference.
  auto resource = [&](const std::string& key) {
    const DecodedAttr* a = req.ResourceAttr(key);
    return a ? Show(a->value) : std::string("<absent>");
  };
  // The built-in name wins over both OTEL_SERVICE_NAME and the service.name given in
  // OTEL_RESOURCE_ATTRIBUTES, while deployment.environment from the same list is kept.
  EXPECT_EQ(resource("service.name"), "\"velmora\"");
  EXPECT_EQ(resource("service.version"), "\"" + kVersion + "\"");
  EXPECT_EQ(resource("deployment.environment"), "\"stage left\"");
  EXPECT_EQ(req.schemaUrl, "https://opentelemetry.io/schemas/1.40.0");

  // One scope group per tracer.
  EXPECT_THAT(req.scopes, ::testing::UnorderedElementsAre("router", "route", "processor"));

  auto spans = AllSpans(requests);
  ASSERT_EQ(spans.size(), recorded.size());
  for (const auto& want : recorded) {
    const DecodedSpan* got = FindSpan(spans, Hex(want.spanId));
    ASSERT_NE(got, nullptr) << "span " << want.name << " not received";
    ExpectSameSpan(*got, want);
  }

  // The links read back as the tree that was built.
  const DecodedSpan* output = nullptr;
  for (const auto& s : spans) {
    if (s.name == "output") output = &s;
  }
  ASSERT_NE(output, nullptr);
  // Both candidate parents are named "process", so only the id shows that the output hangs under
  // the second processor, the one that failed.
  EXPECT_EQ(output->parentSpanId, outputParent);
  const DecodedSpan* failed = FindSpan(spans, outputParent);
  ASSERT_NE(failed, nullptr);
  // The number 2 is StatusCode::Error as it appears on the wire.
  EXPECT_EQ(failed->statusCode, 2);
  EXPECT_EQ(failed->statusMessage, "router.output failed to send output: no module with id missing");
  ASSERT_EQ(failed->events.size(), 1u);
  EXPECT_EQ(failed->events[0].name, "exception");
}

// Values that encoders get wrong: extremes, escapes, invalid UTF-8.
TEST_P(OtlpExport, EdgeValuesSurviveTheDecoder) {
  SKIP_WITHOUT_RECEIVER();
  auto rx = StartReceiver();
  ASSERT_TRUE(rx);
  // Skips the batch processor and calls the exporter directly, because hand-built SpanData can
  // carry ids, times and text that real tracing would not produce.
  auto config = OtlpConfigFromEnv(
      MapEnv({{"OTEL_EXPORTER_OTLP_ENDPOINT", rx->Base()}, {"OTEL_EXPORTER_OTLP_PROTOCOL", GetParam()}}), kVersion);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  auto exporter = OtlpHttpExporter::New(*config);
  ASSERT_TRUE(exporter.ok()) << exporter.error().Message();

  // What is sent and what is expected differ only for the two entries with invalid UTF-8; the rest
  // must come back unchanged.
  struct Case {
    std::string key;
    AttrValue sent;
    AttrValue expected;
  };
  // The literal is split because b is a hex digit and "\xffb" would be read as one escape. The
  // byte 0xc3 opens a two-byte sequence that never finishes. Each bad byte becomes U+FFFD, the
  // bytes ef bf bd, so four bytes in give eight bytes out.
  const std::string bad = "a\xff" "b\xc3";  // a stray byte and a truncated sequence
  // The "surrogate" bytes encode U+D800, which UTF-8 forbids; the three of them must yield a
  // single replacement character, not three. The integer limits lie beyond 2^53, where a decoder
  // using doubles would round them. 5e-324 is the smallest positive double, and NaN and the
  // infinities have no JSON number form.
  const std::vector<Case> cases = {
      {"empty", std::string(), std::string()},
      {"unicode", std::string("Grüße 🎭 ✓"), std::string("Grüße 🎭 ✓")},
      {"escapes", std::string("tab\tnl\n\"q\" \\ \x01 </script>"), std::string("tab\tnl\n\"q\" \\ \x01 </script>")},
      {"invalid.utf8", bad, std::string("a\xef\xbf\xbd" "b\xef\xbf\xbd")},
      {"surrogate", std::string("\xed\xa0\x80"), std::string("\xef\xbf\xbd")},
      {"int.min", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {"int.max", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"int.minus.one", int64_t{-1}, int64_t{-1}},
      {"int.zero", int64_t{0}, int64_t{0}},
      {"double.tenth", 0.1, 0.1},
      {"double.huge", 1e300, 1e300},
      {"double.tiny", 5e-324, 5e-324},
      {"double.negative", -2.5, -2.5},
      {"double.nan", std::nan(""), std::nan("")},
      {"double.inf", std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
      {"double.minus.inf", -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
      {"bool.false", false, false},
      {"bool.true", true, true},
  };

  SpanData root;
  root.scope = "edge \"scope\" ✓";
  root.name = "name with \"quotes\"\n";
  // Starts with a zero byte and ends in 0xff, so an encoder that drops leading zeros or treats
  // bytes as signed shows up in the hex comparison.
  root.traceId = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff};
  root.spanId = {0xff, 0, 0, 0, 0, 0, 0, 0x01};
  root.startUnixNano = 1;
  // The largest unsigned value, 18446744073709551615, does not fit a signed 64-bit field. The
  // event time below, 2^63, is the first value that does not.
  root.endUnixNano = std::numeric_limits<uint64_t>::max();
  for (const auto& c : cases) root.attributes.push_back(Attribute{c.key, c.sent});
  root.status = StatusCode::Error;
  root.statusDescription = "ünïcode " + bad;
  root.events.push_back(SpanEvent{"exception", uint64_t{1} << 63, {Attribute{"exception.message", bad}}});

  SpanData child;
  child.scope = "";  // a tracer without a name still gets its own group
  child.name = "";
  child.traceId = root.traceId;
  child.spanId = {1, 2, 3, 4, 5, 6, 7, 8};
  child.parentSpanId = root.spanId;

  // The call reports its result directly, with no handler involved; an Error that converts to
  // false means success. The 10 seconds bound the whole attempt.
  Error err = (*exporter)->Export({root, child}, std::chrono::seconds(10));
  ASSERT_FALSE(err) << err.Message();
  auto requests = rx->CollectSpans(2, kWait);
  auto spans = AllSpans(requests);
  ASSERT_EQ(spans.size(), 2u);
  ASSERT_EQ(requests.size(), 1u);
  if (GetParam() == "http/protobuf") {
    ASSERT_TRUE(requests[0].canonical.has_value());
    EXPECT_TRUE(*requests[0].canonical) << "protobufjs re-encodes the request differently";
  }
  // The order matters here, unlike in the span tree test: groups must appear in the order in which
  // their spans were passed.
  EXPECT_THAT(requests[0].scopes, ::testing::ElementsAre("edge \"scope\" ✓", ""));

  // Starts from what was sent and replaces just the strings that contained invalid bytes, so every
  // other field is still held to its original value.
  SpanData expectRoot = root;
  expectRoot.attributes.clear();
  for (const auto& c : cases) expectRoot.attributes.push_back(Attribute{c.key, c.expected});
  expectRoot.statusDescription = "ünïcode a\xef\xbf\xbd" "b\xef\xbf\xbd";
  expectRoot.events[0].attributes[0].value = std::string("a\xef\xbf\xbd" "b\xef\xbf\xbd");
  const DecodedSpan* gotRoot = FindSpan(spans, Hex(root.spanId));
  const DecodedSpan* gotChild = FindSpan(spans, Hex(child.spanId));
  // Both pointers are checked before they are dereferenced below.
  ASSERT_TRUE(gotRoot && gotChild);
  ExpectSameSpan(*gotRoot, expectRoot);
  ExpectSameSpan(*gotChild, child);
}

// The program-facing factory reads the real process environment.
TEST_P(OtlpExport, FactoryReadsTheProcessEnvironment) {
  SKIP_WITHOUT_RECEIVER();
  auto rx = StartReceiver();
  ASSERT_TRUE(rx);
  // Pairs a general variable with its traces-specific one to show which wins: port 1 would fail
  // the export if it were used. The traces endpoint is taken as written, so the path stays
  // /custom/traces with no /v1/traces added. Empty entries unset variables that the developer's
  // shell might define. The receiver is already running, so its own environment is unaffected.
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},  // the traces variable wins
                 {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", rx->Base() + "/custom/traces"},
                 {"OTEL_EXPORTER_OTLP_PROTOCOL", ""},
                 {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", GetParam()},
                 {"OTEL_EXPORTER_OTLP_HEADERS", ""},
                 {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "authorization=Bearer%20t0ken"},
                 {"OTEL_RESOURCE_ATTRIBUTES", "service.namespace=foh"},
                 {"OTEL_SERVICE_NAME", ""},
                 {"OTEL_EXPORTER_OTLP_TIMEOUT", ""},
                 {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", ""},
                 {"OTEL_BSP_SCHEDULE_DELAY", ""},
                 {"OTEL_BSP_EXPORT_TIMEOUT", ""},
                 {"OTEL_BSP_MAX_QUEUE_SIZE", ""},
                 {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", ""}});
  Messages errors;
  auto processor = NewOtlpBatchProcessorFromEnv(kVersion, errors.Handler());
  ASSERT_TRUE(processor.ok()) << processor.error().Message();
  {
    Installed installed(*processor);
    Tracer("router").Start("input", Span()).End();
  }
  (*processor)->Shutdown();  // exports what is queued
  // Reading after the shutdown works because the receiver's output waits in the pipe until it is
  // collected.
  auto requests = rx->CollectSpans(1, kWait);
  EXPECT_THAT(errors.All(), IsEmpty());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/custom/traces");
  EXPECT_EQ(requests[0].protocol, GetParam() == "http/json" ? "json" : "protobuf");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer t0ken");
  const DecodedAttr* ns = requests[0].ResourceAttr("service.namespace");
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->value, AttrValue(std::string("foh")));
  ASSERT_EQ(requests[0].spans.size(), 1u);
  EXPECT_EQ(requests[0].spans[0].name, "input");
}

// Where the export goes, and whatever keeps it alive during the test.
struct Target {
  // Left empty when the receiver could not be started, which the test checks before going on.
  std::string endpoint;
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<SilentListener> silent;
};

struct FailureCase {
  std::string name;
  // A function, not a ready target, because parameters are created when tests are registered;
  // sockets and child processes should exist only while their own test runs.
  std::function<Target()> target;
  std::vector<std::string> expect;  // substrings of the one reported error
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OtlpFailure : public ::testing::TestWithParam<std::tuple<std::string, FailureCase>> {};

TEST_P(OtlpFailure, IsReportedWithoutHanging) {
  const auto& [protocol, c] = GetParam();
  // The other two cases need just a local socket, so they run even where Node is not installed.
  if (c.name == "ErrorStatus") SKIP_WITHOUT_RECEIVER();
  // Declared before the processor so that it is destroyed after it, keeping the listener or
  // receiver up for as long as exports may run.
  Target t = c.target();
  ASSERT_FALSE(t.endpoint.empty());
  Messages errors;
  // The 300 ms timeout keeps the silent case short, and the one-hour delay leaves ForceFlush as
  // the only trigger, so a single failed export can be counted.
  auto processor = NewOtlpBatchProcessor(MapEnv({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", t.endpoint},
                                                 {"OTEL_EXPORTER_OTLP_PROTOCOL", protocol},
                                                 {"OTEL_EXPORTER_OTLP_TIMEOUT", "300"},
                                                 {"OTEL_BSP_SCHEDULE_DELAY", "3600000"}}),
                                         kVersion, errors.Handler());
  ASSERT_TRUE(processor.ok()) << processor.error().Message();
  SpanData span;
  span.scope = "router";
  span.name = "input";
  // OTLP treats an all-zero trace or span id as invalid, so one byte of each is set.
  span.traceId[0] = 1;
  span.spanId[0] = 1;
  (*processor)->OnEnd(span);
  (*processor)->ForceFlush();
  // Exactly one message is expected for one failed batch, and it must already be there when
  // ForceFlush returns. The assertion also guards the index on the next line.
  ASSERT_EQ(errors.All().size(), 1u);
  std::string message = errors.All()[0];
  EXPECT_THAT(message, HasSubstr("OTLP trace export to " + t.endpoint + " failed"));
  for (const auto& e : c.expect) EXPECT_THAT(message, HasSubstr(e));
  (*processor)->Shutdown();
}

// Two protocols times three failures give six tests, with names such as RefusedJson. The fragment
// "onnect" matches both "Connect" and "connect", so the check does not depend on capitalisation.
INSTANTIATE_TEST_SUITE_P(
    Cases, OtlpFailure,
    ::testing::Combine(
        ::testing::Values("http/protobuf", "http/json"),
        ::testing::Values(
            FailureCase{"Refused",
                        [] { return Target{"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/traces", nullptr, nullptr}; },
                        {"onnect"}},
            FailureCase{"Silent",
                        [] {
                          auto s = std::make_unique<SilentListener>();
                          // The address is built while s still owns the listener; the next line
                          // moves it into the target.
                          std::string url = "http://127.0.0.1:" + std::to_string(s->Port()) + "/v1/traces";
                          return Target{url, nullptr, std::move(s)};
                        },
                        {"timed out"}},
            FailureCase{"ErrorStatus",
                        [] {
                          auto r = StartReceiver({"--status", "503"});
                          if (!r) return Target{};
                          std::string url = r->Base() + "/v1/traces";
                          return Target{url, std::move(r), nullptr};
                        },
                        {"HTTP 503", "receiver told to answer 503"}})),
    [](const auto& info) {
      return std::get<1>(info.param).name + (std::get<0>(info.param) == "http/json" ? "Json" : "Protobuf");
    });

// The collector answers the request but says it dropped spans, and the exporter must return that
// as an error. The count comes from the reply: the option says 3 although a single span is sent.
TEST(OtlpPartialSuccess, RejectedSpansAreReported) {
  SKIP_WITHOUT_RECEIVER();
  auto rx = StartReceiver({"--partial", "3"});
  ASSERT_TRUE(rx);
  auto config = OtlpConfigFromEnv(MapEnv({{"OTEL_EXPORTER_OTLP_ENDPOINT", rx->Base()}}), kVersion);
  ASSERT_TRUE(config.ok());
  auto exporter = OtlpHttpExporter::New(*config);
  ASSERT_TRUE(exporter.ok());
  SpanData span;
  span.traceId[0] = 1;
  span.spanId[0] = 1;
  Error err = (*exporter)->Export({span}, std::chrono::seconds(10));
  EXPECT_EQ(err.Message(), "OTLP collector rejected 3 spans: receiver told to reject");
}

struct TlsCase {
  std::string name;
  // Whether the exporter is told about the receiver's certificate; the rest of the setup is the
  // same for both cases.
  bool trust;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class OtlpTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(OtlpTls, CertificateFromTheEnvironment) {
  SKIP_WITHOUT_RECEIVER();
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  velmora::testing::ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // A self-signed certificate acts as its own authority, so the one file serves both the receiver
  // and the exporter's trust setting. The subjectAltName must carry the IP address because the
  // client checks it against the host in the URL.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto rx = StartReceiver({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(rx);

  std::map<std::string, std::string> env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", rx->Base("https")}};
  if (GetParam().trust) env["OTEL_EXPORTER_OTLP_CERTIFICATE"] = cert;
  auto config = OtlpConfigFromEnv(MapEnv(env), kVersion);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  auto exporter = OtlpHttpExporter::New(*config);
  ASSERT_TRUE(exporter.ok());
  SpanData span;
  span.name = "over tls";
  span.traceId[0] = 1;
  span.spanId[0] = 1;
  Error err = (*exporter)->Export({span}, std::chrono::seconds(10));
  // Requiring the word "certificate" keeps an unrelated failure, such as a refused connection,
  // from passing as a rejected one. Nothing was delivered, so there is nothing to collect.
  if (!GetParam().trust) {
    EXPECT_THAT(err.Message(), AllOf(HasSubstr("failed"), HasSubstr("certificate")));
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  auto spans = AllSpans(rx->CollectSpans(1, kWait));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "over tls");
}

INSTANTIATE_TEST_SUITE_P(Cases, OtlpTls, ::testing::Values(TlsCase{"Trusted", true}, TlsCase{"Untrusted", false}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Protocols, OtlpExport, ::testing::Values("http/protobuf", "http/json"), ProtocolName);

}  // namespace
}  // namespace velmora::trace
