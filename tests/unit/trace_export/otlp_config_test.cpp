/*
 * Checks how OTLP exporter settings are built from environment variables: what is accepted, how it
 * is normalised and what a refusal says. One parameterised test body turns a case's map into a
 * lookup, parses it with a fixed version string, then either matches the error text or hands the
 * result to the case's own check. The cases come in four instantiations of the same fixture, whose
 * prefixes keep the generated test names apart. Where a case sets both a general variable and its
 * traces-specific form, the traces one is expected to win.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lib/trace/otlp.hpp"

namespace velmora::trace {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Stands in for the process environment, with an empty variable reading as unset. The name becomes
// a std::string because a map with the default comparator cannot be searched by string_view.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// Returns the first match only, so a duplicate key goes unnoticed here. A missing key gives
// nullopt, which compares unequal to any expected value.
std::optional<AttrValue> Resource(const OtlpConfig& c, const std::string& key) {
  for (const auto& a : c.resource) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

// A case fills either check or error. A non-empty error means refusal is expected and check,
// passed as nullptr, is not called; an accepted case must supply check, since calling an empty
// std::function throws.
struct ConfigCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::function<void(const OtlpConfig&)> check;  // when accepted
  std::string error = "";                        // substring, when refused
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class OtlpConfigEnv : public ::testing::TestWithParam<ConfigCase> {};

// The version string passed here is the one the Resource cases expect back as service.version.
// ASSERT is used on ok() so that a wrong outcome stops before the error or the value is read.
TEST_P(OtlpConfigEnv, Reads) {
  const auto& c = GetParam();
  auto got = OtlpConfigFromEnv(MapEnv(c.env), "1.2.3-abc1234");
  if (!c.error.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  c.check(*got);
}

// Any readable file serves; __FILE__ may be relative to the build (ccache).
const std::string kThisFile = VELMORA_SOURCE_DIR "/tests/unit/trace_export/otlp_config_test.cpp";

INSTANTIATE_TEST_SUITE_P(
    Endpoint, OtlpConfigEnv,
    ::testing::Values(
        ConfigCase{"Default", {}, [](const OtlpConfig& c) {
                     EXPECT_EQ(c.endpoint, "http://localhost:4318/v1/traces");
                     EXPECT_EQ(c.protocol, OtlpProtocol::HttpProtobuf);
                     // In milliseconds, like the timeout variables: 2500 and 750 are valid below,
                     // while "10s" is refused.
                     EXPECT_EQ(c.timeout.count(), 10000);
                     EXPECT_TRUE(c.headers.empty());
                   }},
        ConfigCase{"BaseGetsThePath", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.endpoint, "http://collector:4318/v1/traces"); }},
        ConfigCase{"BaseWithSlash", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector:4318/"}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.endpoint, "https://collector:4318/v1/traces"); }},
        ConfigCase{"BaseWithPath", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://gw/otlp"}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.endpoint, "http://gw/otlp/v1/traces"); }},
        ConfigCase{"TracesEndpointAsIsAndFirst",
                   {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://ignored:4318"},
                    {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://collector:9999/custom"}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.endpoint, "http://collector:9999/custom"); }},
        ConfigCase{"OtherScheme", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector"}}, nullptr,
                   "OTEL_EXPORTER_OTLP_ENDPOINT: URL \"ftp://collector\" must use http or https"},
        ConfigCase{"NoUrl", {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://"}}, nullptr,
                   "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT: invalid URL"}),
    [](const auto& info) { return info.param.name; });

// In TracesWins the general value is grpc, which is refused when it stands alone, so an overridden
// value must not cause an error. Certificate and key paths are checked while parsing: an
// unreadable file is refused here rather than at the first export.
INSTANTIATE_TEST_SUITE_P(
    Protocol, OtlpConfigEnv,
    ::testing::Values(
        ConfigCase{"Json", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.protocol, OtlpProtocol::HttpJson); }},
        ConfigCase{"TracesWins",
                   {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/protobuf"}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.protocol, OtlpProtocol::HttpProtobuf); }},
        ConfigCase{"Grpc", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, nullptr,
                   "OTEL_EXPORTER_OTLP_PROTOCOL: protocol \"grpc\" is not supported"},
        ConfigCase{"Gzip", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}},
                   [](const OtlpConfig& c) {
                     // Compression is treated more leniently than an unsupported protocol: gzip
                     // still yields a usable configuration, with one warning that names the
                     // setting.
                     EXPECT_THAT(c.warnings, ElementsAre(HasSubstr("OTEL_EXPORTER_OTLP_COMPRESSION=gzip")));
                   }},
        ConfigCase{"Timeout", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "750"}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.timeout.count(), 750); }},
        ConfigCase{"TimeoutInSeconds", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"}}, nullptr,
                   "OTEL_EXPORTER_OTLP_TIMEOUT: invalid value \"10s\""},
        ConfigCase{"TimeoutZero", {{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "0"}}, nullptr,
                   "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"},
        ConfigCase{"Certificate", {{"OTEL_EXPORTER_OTLP_CERTIFICATE", kThisFile}},
                   [](const OtlpConfig& c) { EXPECT_EQ(c.certificateFile, kThisFile); }},
        ConfigCase{"MissingCertificate", {{"OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "/nonexistent/key.pem"}}, nullptr,
                   "OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY: cannot read \"/nonexistent/key.pem\""}),
    [](const auto& info) { return info.param.name; });

// Names and values are checked after percent-decoding, so my%20key is refused for the space it
// decodes to. Likewise %0D%0A is refused because a decoded line break would end the header and
// start another. A percent sign needs two hex digits after it: both %zz and a trailing %2 fail.
INSTANTIATE_TEST_SUITE_P(
    Headers, OtlpConfigEnv,
    ::testing::Values(
        ConfigCase{"ListDecoded",
                   {{"OTEL_EXPORTER_OTLP_HEADERS", "api-key=s3cr%3Dt, x-show = opening%20night ,,Authorization=Basic%20eA=="}},
                   [](const OtlpConfig& c) {
                     // The list keeps its order, blanks around names and values are trimmed, and
                     // the empty entry between the two commas is skipped. Only the first equals
                     // sign separates name from value, so the == ending the last entry stays in
                     // its value.
                     EXPECT_THAT(c.headers, ElementsAre(Pair("api-key", "s3cr=t"), Pair("x-show", "opening night"),
                                                        Pair("Authorization", "Basic eA==")));
                   }},
        ConfigCase{"TracesReplaceGeneral",
                   {{"OTEL_EXPORTER_OTLP_HEADERS", "a=1,b=2"}, {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "c=3"}},
                   [](const OtlpConfig& c) { EXPECT_THAT(c.headers, ElementsAre(Pair("c", "3"))); }},
        ConfigCase{"NoEquals", {{"OTEL_EXPORTER_OTLP_HEADERS", "a=1,novalue"}}, nullptr,
                   "OTEL_EXPORTER_OTLP_HEADERS: entry \"novalue\" is not key=value"},
        ConfigCase{"BadPercent", {{"OTEL_EXPORTER_OTLP_HEADERS", "a=%zz"}}, nullptr, "bad percent-encoding"},
        ConfigCase{"TruncatedPercent", {{"OTEL_EXPORTER_OTLP_HEADERS", "a=1%2"}}, nullptr, "bad percent-encoding"},
        ConfigCase{"SpaceInName", {{"OTEL_EXPORTER_OTLP_HEADERS", "my%20key=1"}}, nullptr,
                   "\"my key\" is not a valid header name"},
        ConfigCase{"LineBreakInValue", {{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "a=1%0D%0AHost:%20evil"}}, nullptr,
                   "contains a line break"}),
    [](const auto& info) { return info.param.name; });

// Precedence runs from the program's own service name and version, through the environment, down
// to the telemetry.sdk defaults. The environment can therefore replace telemetry.sdk.language but
// not service.name.
INSTANTIATE_TEST_SUITE_P(
    Resource, OtlpConfigEnv,
    ::testing::Values(
        ConfigCase{"ProgramFirst", {}, [](const OtlpConfig& c) {
                     // Stops the check before the indexing below could run past the end of a
                     // shorter list.
                     ASSERT_GE(c.resource.size(), 2u);
                     EXPECT_EQ(c.resource[0].key, "service.name");
                     EXPECT_EQ(c.resource[0].value, AttrValue(std::string("velmora")));
                     EXPECT_EQ(c.resource[1].key, "service.version");
                     EXPECT_EQ(c.resource[1].value, AttrValue(std::string("1.2.3-abc1234")));
                     EXPECT_EQ(Resource(c, "telemetry.sdk.language"), AttrValue(std::string("cpp")));
                     EXPECT_EQ(c.schemaUrl, "https://opentelemetry.io/schemas/1.40.0");
                   }},
        ConfigCase{"EnvironmentBeneathTheProgram",
                   {{"OTEL_RESOURCE_ATTRIBUTES",
                     "service.name=other,service.version=0.0.0,deployment.environment=stage%20left,host.name=foh"},
                    {"OTEL_SERVICE_NAME", "also-other"}},
                   [](const OtlpConfig& c) {
                     EXPECT_EQ(Resource(c, "service.name"), AttrValue(std::string("velmora")));
                     EXPECT_EQ(Resource(c, "service.version"), AttrValue(std::string("1.2.3-abc1234")));
                     EXPECT_EQ(Resource(c, "deployment.environment"), AttrValue(std::string("stage left")));
                     EXPECT_EQ(Resource(c, "host.name"), AttrValue(std::string("foh")));
                     // Resource stops at the first match and would hide a second entry. The name
                     // is offered by the program and by both variables, so counting shows that
                     // they were merged into one attribute; each comparison adds 0 or 1.
                     size_t names = 0;
                     for (const auto& a : c.resource) names += a.key == "service.name";
                     EXPECT_EQ(names, 1u);
                   }},
        ConfigCase{"EnvironmentOverSdkDefaults", {{"OTEL_RESOURCE_ATTRIBUTES", "telemetry.sdk.language=c++"}},
                   [](const OtlpConfig& c) {
                     EXPECT_EQ(Resource(c, "telemetry.sdk.language"), AttrValue(std::string("c++")));
                   }},
        ConfigCase{"Malformed", {{"OTEL_RESOURCE_ATTRIBUTES", "=x"}}, nullptr,
                   "OTEL_RESOURCE_ATTRIBUTES: entry \"=x\" has an empty key"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::trace
