// The command with --trace exports the spans of one dispatch to an OTLP
// receiver that decodes them with the official definitions.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "tests/support/process.hpp"
#include "tests/unit/trace_export/receiver.hpp"

namespace velmora {
namespace {

using trace::testing::DecodedSpan;
using trace::testing::Receiver;

// Starts the real command as a child process, sends it one UDP datagram and looks at what reaches
// an OTLP receiver run by the test. With --trace, the spans are gathered from the export requests
// and their parent links, attributes and statuses are checked, once per protocol; without the
// flag, nothing may arrive. Both tests keep the same order: start the receiver, write the config
// with its port numbers, start the child, wait until its input port is bound, send, and end it
// with SIGINT, expecting exit code 0.
int FreeUdpPort() { return velmora::testing::FreePort(SOCK_DGRAM); }

// True once something else holds the UDP port (the module has bound it).
bool WaitBound(int port) {
  // Up to 500 tries with 10 ms between them, so about five seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The probe tries to bind the port itself: success means nobody holds it yet, and the socket
    // is closed at once to leave the port to the module.
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    if (taken) return true;
    usleep(10000);
  }
  return false;
}

// UDP reports no delivery, so a datagram sent before the module has bound its port would just be
// lost. Callers therefore go through WaitBound first.
void SendDatagram(int port, const std::string& data) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

// Turns an attribute into text so that one string comparison covers strings and integers: an int64
// 0 becomes "0". A missing key or another type gives a marker in angle brackets, which then shows
// in the failure message instead of a crash.
std::string AttrText(const DecodedSpan& s, const std::string& key) {
  const auto* a = s.Attr(key);
  if (!a) return "<absent>";
  if (auto* str = std::get_if<std::string>(&a->value)) return *str;
  if (auto* i = std::get_if<int64_t>(&a->value)) return std::to_string(*i);
  return "<other>";
}

// The parameter is the value given to OTEL_EXPORTER_OTLP_PROTOCOL, so the same span tree is
// required of both encodings.
class TraceExport : public ::testing::TestWithParam<std::string> {};

TEST_P(TraceExport, SpanTreeOfOneDispatch) {
  if (auto why = Receiver::Unavailable()) GTEST_SKIP() << *why;
  std::string error;
  auto receiver = Receiver::Start({}, error);
  ASSERT_TRUE(receiver) << error;
  int in = FreeUdpPort();
  int out = FreeUdpPort();
  std::string cfg = testing::TempDir() + "/show.yaml";
  // The two processors give one dispatch a good and a failing branch: "out" exists, "nowhere" does
  // not. Nothing listens on the out port, but a UDP send needs no receiver to succeed.
  testing::WriteFile(cfg, "modules:\n"
                          "  - id: in\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " +
                              std::to_string(in) +
                              "}\n"
                              "  - id: out\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: " +
                              std::to_string(out) +
                              "}\n"
                              "routes:\n"
                              "  - input: in\n    processors:\n"
                              "      - type: router.output\n        params: {module: out}\n"
                              "      - type: router.output\n        params: {module: nowhere}\n");
  // The schedule delay is in milliseconds and makes the batches leave soon after the spans end,
  // while the child is still running.
  testing::Child c({testing::VelmoraPath(), "--config", cfg, "--trace", "--log-level", "debug"},
                   {{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver->Base()},
                    {"OTEL_EXPORTER_OTLP_PROTOCOL", GetParam()},
                    {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test"},
                    {"OTEL_BSP_SCHEDULE_DELAY", "100"}});
  ASSERT_TRUE(WaitBound(in)) << c.Stderr();
  SendDatagram(in, "hello");
  // input, route, ProcessPayload, two process, two router outputs, one
  // module output.
  auto requests = receiver->CollectSpans(8, std::chrono::seconds(20));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  std::vector<DecodedSpan> spans;
  // The spans of one dispatch may be spread over several requests, so the resource is checked on
  // each one and the spans are merged before the search.
  for (const auto& r : requests) {
    const auto* name = r.ResourceAttr("service.name");
    ASSERT_TRUE(name);
    EXPECT_EQ(std::get<std::string>(name->value), "velmora");
    ASSERT_TRUE(r.ResourceAttr("service.version"));
    ASSERT_TRUE(r.ResourceAttr("deployment.environment"));
    spans.insert(spans.end(), r.spans.begin(), r.spans.end());
  }
  auto find = [&](const std::string& scope, const std::string& name, int nth = 0) -> const DecodedSpan* {
    for (const auto& s : spans) {
      // nth counts down only on spans that match both scope and name, because && stops earlier
      // otherwise. With nth 1, the first match lowers it to 0 and the second is returned. The
      // pointers lead into spans, which must not change from here on.
      if (s.scope == scope && s.name == name && nth-- == 0) return &s;
    }
    return nullptr;
  };
  const auto* input = find("router", "input");
  const auto* route = find("router", "route");
  const auto* pp = find("route", "ProcessPayload");
  const auto* first = find("processor", "process", 0);
  const auto* second = find("processor", "process", 1);
  const auto* moduleOut = find("module", "output");
  ASSERT_TRUE(input && route && pp && first && second && moduleOut) << spans.size() << " spans";
  // The order of arrival says nothing about the order in the config, so the two are sorted by
  // index: first is the output to "out", second the one to "nowhere".
  if (AttrText(*first, "processor.index") != "0") std::swap(first, second);
  EXPECT_EQ(AttrText(*input, "source.id"), "in");
  EXPECT_EQ(route->parentSpanId, input->spanId);
  EXPECT_EQ(AttrText(*route, "route.index"), "0");
  EXPECT_EQ(AttrText(*route, "route.input"), "in");
  EXPECT_EQ(pp->parentSpanId, route->spanId);
  EXPECT_EQ(AttrText(*pp, "payload.type"), "[]uint8");
  // OTLP status codes: 1 is ok, 2 is error. One failed processor is enough to mark the whole
  // ProcessPayload span, even though the other one succeeded.
  EXPECT_EQ(pp->statusCode, 2);
  EXPECT_EQ(pp->statusMessage, "route processing error");
  EXPECT_EQ(first->parentSpanId, pp->spanId);
  EXPECT_EQ(AttrText(*first, "processor.type"), "router.output");
  EXPECT_EQ(first->statusCode, 1);
  EXPECT_EQ(second->statusCode, 2);
  EXPECT_EQ(second->statusMessage, "route processor error");
  ASSERT_FALSE(second->events.empty());
  EXPECT_EQ(second->events[0].name, "exception");
  const DecodedSpan* okOutput = nullptr;
  const DecodedSpan* failedOutput = nullptr;
  // Both router outputs share scope and name, so only the destination tells them apart.
  for (const auto& s : spans) {
    if (s.scope != "router" || s.name != "output") continue;
    if (AttrText(s, "destination.id") == "out") okOutput = &s;
    if (AttrText(s, "destination.id") == "nowhere") failedOutput = &s;
  }
  ASSERT_TRUE(okOutput && failedOutput);
  EXPECT_EQ(okOutput->parentSpanId, first->spanId);
  // The module's own span hangs below the router's output span, which completes the chain from
  // input down to the UDP client.
  EXPECT_EQ(moduleOut->parentSpanId, okOutput->spanId);
  EXPECT_EQ(AttrText(*moduleOut, "module.id"), "out");
  EXPECT_EQ(AttrText(*moduleOut, "module.type"), "net.udp.client");
  EXPECT_EQ(moduleOut->statusCode, 1);
  EXPECT_EQ(failedOutput->statusCode, 2);
  EXPECT_EQ(failedOutput->statusMessage, "no module found for destination id");
  // A span that had lost its context would start a trace of its own and fail here.
  for (const auto& s : spans) EXPECT_EQ(s.traceId, input->traceId) << s.name;
}

// Test names may not contain a slash, so each protocol is mapped to a plain word.
INSTANTIATE_TEST_SUITE_P(Protocols, TraceExport, ::testing::Values("http/protobuf", "http/json"),
                         [](const auto& info) { return info.param == "http/json" ? std::string("json")
                                                                                   : std::string("protobuf"); });

TEST(TraceOff, NoExportIsAttempted) {
  if (auto why = Receiver::Unavailable()) GTEST_SKIP() << *why;
  std::string error;
  auto receiver = Receiver::Start({}, error);
  ASSERT_TRUE(receiver) << error;
  int in = FreeUdpPort();
  std::string cfg = testing::TempDir() + "/show.yaml";
  testing::WriteFile(cfg, "modules:\n  - id: in\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " +
                              std::to_string(in) + "}\nroutes:\n  - input: in\n");
  // The endpoint is set although --trace is not given, so silence at the receiver is due to the
  // absent flag and not to a missing address.
  testing::Child c({testing::VelmoraPath(), "--config", cfg, "--log-level", "debug"},
                   {{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver->Base()}, {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
  ASSERT_TRUE(WaitBound(in));
  SendDatagram(in, "x");
  // 800 ms is 16 times the 50 ms batch delay, time enough for an export to show up if there were
  // one.
  EXPECT_FALSE(receiver->Next(std::chrono::milliseconds(800)));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace velmora
