// OTLP/HTTP trace export (protobuf or JSON bodies) configured from the
// standard OpenTelemetry environment variables.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "lib/trace/batch.hpp"
#include "lib/trace/trace.hpp"

namespace velmora::trace {

enum class OtlpProtocol { HttpProtobuf, HttpJson };

struct OtlpConfig {
  std::string endpoint = "http://localhost:4318/v1/traces";
  OtlpProtocol protocol = OtlpProtocol::HttpProtobuf;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  std::string certificateFile;        // trusted CAs for https, PEM
  std::string clientCertificateFile;  // mutual TLS, PEM
  std::string clientKeyFile;
  std::string userAgent = "velmora";
  std::vector<Attribute> resource;  // unique keys
  std::string schemaUrl;
  // Settings that were understood but cannot be honoured; not fatal.
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kServiceName = "velmora";
inline constexpr std::string_view kSchemaUrl = "https://opentelemetry.io/schemas/1.40.0";

// Endpoint, protocol, headers, timeout and TLS files from
// OTEL_EXPORTER_OTLP_TRACES_* or else OTEL_EXPORTER_OTLP_* (the first one set
// wins, whole); the resource from OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME beneath service.name "velmora" and serviceVersion.
Result<OtlpConfig> OtlpConfigFromEnv(const EnvLookup& env, std::string_view serviceVersion);

// The body of one ExportTraceServiceRequest; spans are grouped by tracer.
std::string EncodeTraceRequest(OtlpProtocol protocol, const std::vector<Attribute>& resource,
                               std::string_view schemaUrl, const std::vector<SpanData>& spans);

class OtlpHttpExporter : public SpanExporter {
 public:
  static Result<std::unique_ptr<OtlpHttpExporter>> New(OtlpConfig config);
  ~OtlpHttpExporter() override;
  OtlpHttpExporter(const OtlpHttpExporter&) = delete;
  OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

  // One POST, bounded by the smaller of timeout and the configured timeout.
  Error Export(const std::vector<SpanData>& batch, std::chrono::milliseconds timeout) override;
  void Shutdown() override;
  const OtlpConfig& Config() const { return config_; }

 private:
  struct Handle;
  OtlpHttpExporter(OtlpConfig config, std::unique_ptr<Handle> handle);

  const OtlpConfig config_;
  std::mutex mu_;
  std::unique_ptr<Handle> handle_;  // null once shut down
};

// The exporter from the environment behind a BatchSpanProcessor (itself set
// from OTEL_BSP_*). onError receives export failures and configuration
// warnings (these on the calling thread, at creation; the rest on the
// processor's worker thread).
Result<std::shared_ptr<SpanProcessor>> NewOtlpBatchProcessorFromEnv(std::string serviceVersion,
                                                                   std::function<void(const std::string&)> onError);
Result<std::shared_ptr<SpanProcessor>> NewOtlpBatchProcessor(const EnvLookup& env, std::string serviceVersion,
                                                            std::function<void(const std::string&)> onError);

}  // namespace velmora::trace
