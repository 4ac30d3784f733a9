// Runs tests/node/otlp/receiver.js, an OTLP receiver that decodes with the
// official OTLP definitions, and reads back what it decoded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/trace/trace.hpp"

namespace velmora::trace::testing {

struct DecodedAttr {
  std::string key;
  std::string type;  // string, int, double, bool
  AttrValue value;
};

struct DecodedEvent {
  std::string name;
  uint64_t timeUnixNano = 0;
  std::vector<DecodedAttr> attributes;
};

struct DecodedSpan {
  std::string scope;
  std::string name;
  std::string traceId, spanId, parentSpanId;  // hex; parent empty for a root
  int64_t kind = 0;
  uint64_t startUnixNano = 0, endUnixNano = 0;
  std::vector<DecodedAttr> attributes;
  std::vector<DecodedEvent> events;
  int64_t statusCode = 0;
  std::string statusMessage;

  const DecodedAttr* Attr(const std::string& key) const;
};

struct DecodedRequest {
  std::string path, contentType, protocol;
  std::optional<bool> canonical;  // protobuf only: re-encodes to the same bytes
  std::map<std::string, std::string> headers;
  std::vector<DecodedAttr> resource;
  std::string schemaUrl;
  std::vector<std::string> scopes;  // in order, one per scope group
  std::vector<DecodedSpan> spans;

  const DecodedAttr* ResourceAttr(const std::string& key) const;
};

// One line of the receiver: a decoded request or a rejection.
struct ReceiverEvent {
  std::string event;  // "request" or "rejected"
  std::string error;
  int status = 0;
  DecodedRequest request;
};

class Receiver {
 public:
  // Why the receiver cannot run here (node or the npm package missing).
  static std::optional<std::string> Unavailable();
  // Starts it with extra options; null and a reason on failure.
  static std::unique_ptr<Receiver> Start(const std::vector<std::string>& options, std::string& error);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return port_; }
  std::string Base(const std::string& scheme = "http") const;

  // The next line, or nullopt when none arrives before the deadline.
  std::optional<ReceiverEvent> Next(std::chrono::milliseconds wait);
  // Requests until at least spanCount spans have arrived in total.
  std::vector<DecodedRequest> CollectSpans(size_t spanCount, std::chrono::milliseconds wait);

 private:
  Receiver() = default;
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;   // its standard input; closing it ends the receiver
  int out_ = -1;  // its standard output
  int port_ = 0;
  std::string buffer_;
};

// The hex text of an id, as the OTLP JSON mapping writes it.
std::string Hex(const TraceId& id);
std::string Hex(const SpanId& id);

}  // namespace velmora::trace::testing
