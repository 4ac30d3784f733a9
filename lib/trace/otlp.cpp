/*
 * Turns batches of spans into OTLP trace requests and posts them to a collector over HTTP with
 * libcurl. Configuration comes from environment variables through an EnvLookup and is checked
 * first, so a bad setting fails before a worker thread starts. EncodeTraceRequest picks the
 * protobuf or the JSON encoder, which share the grouping by scope and the UTF-8 repair.
 * OtlpHttpExporter reuses one curl handle, guarded by mu_, until Shutdown drops it, and reports
 * transport errors and refusals as an Error. NewOtlpBatchProcessor joins the parts: configuration,
 * exporter, then the batching processor that calls Export.
 */
#include "lib/trace/otlp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/hex.hpp"

namespace velmora::trace {

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Text helpers

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs and copies everything else, '+' included; %2C gives 2 * 16 + 12 = 44, a comma.
// A percent sign without two hex digits after it makes the whole text invalid, so "a%4" gives
// nullopt.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "k1=v1,k2=v2" with percent-encoded keys and values, as both the header
// and the resource variables write them.
Result<std::vector<std::pair<std::string, std::string>>> ParseKeyValueList(std::string_view name,
                                                                          std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The test is <= because pos ends at text.size() + 1 after the last entry; a trailing comma
  // gives one more, empty entry, which is skipped.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = Trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the key a and the value b=c.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      return Error::New(std::string(name) + ": entry \"" + std::string(entry) + "\" is not key=value");
    }
    // Splitting and trimming happen before decoding, so an encoded comma, '=' or blank stays part
    // of the key or value.
    auto key = PercentDecode(Trim(entry.substr(0, eq)));
    auto value = PercentDecode(Trim(entry.substr(eq + 1)));
    if (!key || !value) {
      return Error::New(std::string(name) + ": entry \"" + std::string(entry) + "\" has a bad percent-encoding");
    }
    if (key->empty()) {
      return Error::New(std::string(name) + ": entry \"" + std::string(entry) + "\" has an empty key");
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Tests for an HTTP header name: visible ASCII without separators. The range test also keeps NUL
// away from strchr, which would find the string's terminator and report a match.
bool IsHeaderToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

// Collectors reject a whole request for one malformed string, so invalid
// UTF-8 is replaced by U+FFFD rather than passed on.
bool IsValidUtf8(std::string_view s, size_t& badAt, size_t& badLen) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // Lead bytes 0xc0, 0xc1 and those above 0xf4 are in no range, nor are stray continuation
    // bytes, so len stays 0 and the sequence is bad.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) ok = false;
      // Each continuation byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac.
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (ok) {
      // Rejects overlong forms, which spell a small code point in too many bytes, UTF-16
      // surrogates and values above U+10FFFF.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        ok = false;
      }
    }
    if (!ok) {
      badAt = i;
      // Skip the lead byte and any continuation bytes that follow it.
      size_t k = 1;
      while (i + k < n && k < 4 && (p[i + k] & 0xc0) == 0x80) ++k;
      // At least 1, so the loop in ToUtf8 moves forward on each pass.
      badLen = k;
      return false;
    }
    i += len;
  }
  return true;
}

std::string ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t at = 0, len = 0;
  // Each pass copies the good part, writes one U+FFFD for the bad sequence and goes on behind it;
  // the bytes 'a', 0xff, 'b' become a, U+FFFD, b.
  while (!IsValidUtf8(s, at, len)) {
    out.append(s.substr(0, at));
    out.append("\xef\xbf\xbd");
    s.remove_prefix(at + len);
  }
  out.append(s);
  return out;
}

// An id of zeros means there is none: the span encoders use this to leave out the parent of a root
// span.
template <size_t N>
bool AllZero(const std::array<uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// ---------------------------------------------------------------------------
// Protobuf wire format

class PbWriter {
 public:
  std::string& Out() { return out_; }

  // Writes seven bits per byte, low group first, with the high bit set on each byte but the last:
  // 300 becomes ac 02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // Field 15 with wire type 2 gives 15 * 8 + 2 = 122, one byte; from field 16 on the key takes two
  // or more.
  void Tag(uint32_t field, uint32_t wireType) { Varint((uint64_t{field} << 3) | wireType); }
  void Bytes(uint32_t field, std::string_view b) {
    Tag(field, 2);
    Varint(b.size());
    out_.append(b);
  }
  void String(uint32_t field, std::string_view s) {
    size_t at = 0, len = 0;
    if (IsValidUtf8(s, at, len)) {
      Bytes(field, s);
    } else {
      Bytes(field, ToUtf8(s));
    }
  }
  // The length stands before the content, so a child must be complete before it is added; later
  // changes to it have no effect here.
  void Message(uint32_t field, const PbWriter& child) { Bytes(field, child.out_); }
  void VarintField(uint32_t field, uint64_t v) {
    Tag(field, 0);
    Varint(v);
  }
  void Fixed64(uint32_t field, uint64_t v) {
    Tag(field, 1);
    // Shifting writes the low byte first, as the wire format asks, whatever the byte order of the
    // host.
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void Double(uint32_t field, double d) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof d);
    std::memcpy(&bits, &d, sizeof bits);
    Fixed64(field, bits);
  }
  template <size_t N>
  void Id(uint32_t field, const std::array<uint8_t, N>& id) {
    Bytes(field, std::string_view(reinterpret_cast<const char*>(id.data()), N));
  }

 private:
  std::string out_;
};

// Field numbers of opentelemetry/proto (trace/v1, common/v1, resource/v1).
namespace pb {
constexpr uint32_t kRequestResourceSpans = 1;
constexpr uint32_t kResourceSpansResource = 1, kResourceSpansScopeSpans = 2, kResourceSpansSchemaUrl = 3;
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kScopeSpansScope = 1, kScopeSpansSpans = 2;
constexpr uint32_t kScopeName = 1;
constexpr uint32_t kSpanTraceId = 1, kSpanSpanId = 2, kSpanParentSpanId = 4, kSpanName = 5, kSpanKind = 6,
                   kSpanStart = 7, kSpanEnd = 8, kSpanAttributes = 9, kSpanEvents = 11, kSpanStatus = 15;
constexpr uint32_t kEventTime = 1, kEventName = 2, kEventAttributes = 3;
constexpr uint32_t kStatusMessage = 2, kStatusCode = 3;
constexpr uint32_t kKeyValueKey = 1, kKeyValueValue = 2;
constexpr uint32_t kAnyString = 1, kAnyBool = 2, kAnyInt = 3, kAnyDouble = 4;
constexpr uint64_t kSpanKindInternal = 1;
}  // namespace pb

// Writes each attribute as a repeated KeyValue whose value is an AnyValue. The variant's type
// picks the field, and a value is written even when it is false, 0 or empty, so the collector
// still sees its type.
void PbAttributes(PbWriter& w, uint32_t field, const std::vector<Attribute>& attrs) {
  for (const auto& a : attrs) {
    PbWriter any;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            any.String(pb::kAnyString, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            any.VarintField(pb::kAnyBool, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // A negative number goes out as its two's complement, so -1 takes ten bytes.
            any.VarintField(pb::kAnyInt, static_cast<uint64_t>(v));
          } else {
            any.Double(pb::kAnyDouble, v);
          }
        },
        a.value);
    PbWriter kv;
    kv.String(pb::kKeyValueKey, a.key);
    kv.Message(pb::kKeyValueValue, any);
    w.Message(field, kv);
  }
}

void PbSpan(PbWriter& w, const SpanData& s) {
  PbWriter span;
  span.Id(pb::kSpanTraceId, s.traceId);
  span.Id(pb::kSpanSpanId, s.spanId);
  if (!AllZero(s.parentSpanId)) span.Id(pb::kSpanParentSpanId, s.parentSpanId);
  span.String(pb::kSpanName, s.name);
  span.VarintField(pb::kSpanKind, pb::kSpanKindInternal);
  span.Fixed64(pb::kSpanStart, s.startUnixNano);
  span.Fixed64(pb::kSpanEnd, s.endUnixNano);
  PbAttributes(span, pb::kSpanAttributes, s.attributes);
  for (const auto& e : s.events) {
    PbWriter ev;
    ev.Fixed64(pb::kEventTime, e.timeUnixNano);
    ev.String(pb::kEventName, e.name);
    PbAttributes(ev, pb::kEventAttributes, e.attributes);
    span.Message(pb::kSpanEvents, ev);
  }
  if (s.status != StatusCode::Unset || !s.statusDescription.empty()) {
    PbWriter st;
    if (!s.statusDescription.empty()) st.String(pb::kStatusMessage, s.statusDescription);
    // The enum's number goes on the wire as it is, so StatusCode must keep the protocol's values.
    st.VarintField(pb::kStatusCode, static_cast<uint64_t>(s.status));
    span.Message(pb::kSpanStatus, st);
  }
  w.Message(pb::kScopeSpansSpans, span);
}

// Scope names in order of first appearance, each with its spans.
std::vector<std::pair<std::string_view, std::vector<const SpanData*>>> GroupByScope(
    const std::vector<SpanData>& spans) {
  // The groups hold pointers into spans, so that vector must stay alive and unchanged while they
  // are used. Scopes a, b, a give a with the first and third span, then b with the second.
  std::vector<std::pair<std::string_view, std::vector<const SpanData*>>> groups;
  for (const auto& s : spans) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s.scope; });
    if (it == groups.end()) {
      groups.emplace_back(s.scope, std::vector<const SpanData*>{});
      it = groups.end() - 1;
    }
    it->second.push_back(&s);
  }
  return groups;
}

// Builds from the inside out, since each message needs its length: spans into scopes, scopes into
// the one ResourceSpans, that into the request.
std::string EncodeProtobuf(const std::vector<Attribute>& resource, std::string_view schemaUrl,
                           const std::vector<SpanData>& spans) {
  PbWriter rs;
  PbWriter res;
  PbAttributes(res, pb::kResourceAttributes, resource);
  rs.Message(pb::kResourceSpansResource, res);
  for (const auto& [scope, members] : GroupByScope(spans)) {
    PbWriter ss;
    PbWriter sc;
    sc.String(pb::kScopeName, scope);
    ss.Message(pb::kScopeSpansScope, sc);
    for (const SpanData* s : members) PbSpan(ss, *s);
    rs.Message(pb::kResourceSpansScopeSpans, ss);
  }
  if (!schemaUrl.empty()) rs.String(pb::kResourceSpansSchemaUrl, schemaUrl);
  PbWriter req;
  req.Message(pb::kRequestResourceSpans, rs);
  // Out() returns a reference, so without the move the finished buffer would be copied.
  return std::move(req.Out());
}

// A minimal reader for the two small messages a collector answers with.
class PbReader {
 public:
  explicit PbReader(std::string_view data) : d_(data) {}
  // Next field; false at the end or on malformed input.
  bool Next(uint32_t& field, uint64_t& varint, std::string_view& bytes) {
    if (pos_ >= d_.size()) return false;
    uint64_t key;
    if (!ReadVarint(key)) return false;
    field = static_cast<uint32_t>(key >> 3);
    // The low three bits of the key are the wire type. Fixed-width fields are stepped over and
    // leave varint and bytes as they were; groups and unknown types end the reading.
    switch (key & 7) {
      case 0:
        return ReadVarint(varint);
      case 1:
        return Skip(8);
      case 5:
        return Skip(4);
      case 2: {
        uint64_t len;
        // pos_ never exceeds the size, so the subtraction cannot wrap, and a huge length is
        // refused without an overflowing sum.
        if (!ReadVarint(len) || len > d_.size() - pos_) return false;
        bytes = d_.substr(pos_, len);
        pos_ += len;
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool ReadVarint(uint64_t& v) {
    v = 0;
    // At most ten bytes are read, with shifts from 0 to 63; a number that is cut off or runs
    // longer returns false.
    for (int shift = 0; shift < 64 && pos_ < d_.size(); shift += 7) {
      auto b = static_cast<unsigned char>(d_[pos_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool Skip(size_t n) {
    if (n > d_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view d_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// OTLP JSON mapping: lowerCamelCase names, hex ids, enums as numbers and
// 64-bit integers as strings.

class JsonWriter {
 public:
  std::string& Out() { return out_; }
  JsonWriter& Raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // Writes a quoted JSON string, escaping what JSON forbids inside quotes; bytes from 0x20 up,
  // other than quote and backslash, pass as they are, UTF-8 included.
  JsonWriter& Str(std::string_view raw) {
    size_t at = 0, len = 0;
    std::string fixed;
    if (!IsValidUtf8(raw, at, len)) fixed = ToUtf8(raw);
    // A repaired string holds at least one U+FFFD, so an empty fixed means raw was valid.
    std::string_view s = fixed.empty() ? raw : std::string_view(fixed);
    out_ += '"';
    for (char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            hex::AppendByte(out_, static_cast<uint8_t>(c));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
    return *this;
  }
  JsonWriter& Key(std::string_view k) {
    Str(k);
    out_ += ':';
    return *this;
  }
  // Unix times in nanoseconds are near 1.7e18, beyond the 2^53 (about 9e15) up to which a reader
  // using doubles keeps integers exact.
  JsonWriter& U64String(uint64_t v) {
    out_ += '"';
    out_ += std::to_string(v);
    out_ += '"';
    return *this;
  }
  JsonWriter& Double(double d) {
    // JSON has no number for NaN or the infinities, so the protobuf JSON mapping spells them as
    // strings.
    if (std::isnan(d)) return Raw("\"NaN\"");
    if (std::isinf(d)) return Raw(d > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    char buf[64];
    // to_chars writes the shortest text that reads back as the same double and ignores the locale,
    // so the decimal sign stays a point.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, ec == std::errc() ? end : buf);
    return *this;
  }
  template <size_t N>
  JsonWriter& Hex(const std::array<uint8_t, N>& id) {
    out_ += '"';
    for (uint8_t b : id) {
      hex::AppendByte(out_, b);
    }
    out_ += '"';
    return *this;
  }

 private:
  std::string out_;
};

void JsonAttributes(JsonWriter& w, const std::vector<Attribute>& attrs) {
  w.Raw("[");
  bool first = true;
  for (const auto& a : attrs) {
    if (!first) w.Raw(",");
    first = false;
    w.Raw("{").Key("key").Str(a.key).Raw(",").Key("value").Raw("{");
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.Key("stringValue").Str(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Key("boolValue").Raw(v ? "true" : "false");
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Key("intValue").Raw("\"").Raw(std::to_string(v)).Raw("\"");
          } else {
            w.Key("doubleValue").Double(v);
          }
        },
        a.value);
    w.Raw("}}");
  }
  w.Raw("]");
}

void JsonSpan(JsonWriter& w, const SpanData& s) {
  w.Raw("{").Key("traceId").Hex(s.traceId);
  w.Raw(",").Key("spanId").Hex(s.spanId);
  if (!AllZero(s.parentSpanId)) w.Raw(",").Key("parentSpanId").Hex(s.parentSpanId);
  w.Raw(",").Key("name").Str(s.name);
  w.Raw(",").Key("kind").Raw(std::to_string(pb::kSpanKindInternal));
  w.Raw(",").Key("startTimeUnixNano").U64String(s.startUnixNano);
  w.Raw(",").Key("endTimeUnixNano").U64String(s.endUnixNano);
  w.Raw(",").Key("attributes");
  JsonAttributes(w, s.attributes);
  w.Raw(",").Key("events").Raw("[");
  for (size_t i = 0; i < s.events.size(); ++i) {
    const auto& e = s.events[i];
    if (i) w.Raw(",");
    w.Raw("{").Key("timeUnixNano").U64String(e.timeUnixNano);
    w.Raw(",").Key("name").Str(e.name);
    w.Raw(",").Key("attributes");
    JsonAttributes(w, e.attributes);
    w.Raw("}");
  }
  w.Raw("]");
  if (s.status != StatusCode::Unset || !s.statusDescription.empty()) {
    w.Raw(",").Key("status").Raw("{");
    // The comma sits with the message, since the code follows in either case.
    if (!s.statusDescription.empty()) w.Key("message").Str(s.statusDescription).Raw(",");
    w.Key("code").Raw(std::to_string(static_cast<int>(s.status))).Raw("}");
  }
  w.Raw("}");
}

// Same structure as EncodeProtobuf, but written front to back because JSON needs no lengths. The
// brackets opened by the first Raw calls are closed by the last one.
std::string EncodeJson(const std::vector<Attribute>& resource, std::string_view schemaUrl,
                       const std::vector<SpanData>& spans) {
  JsonWriter w;
  w.Raw("{").Key("resourceSpans").Raw("[{").Key("resource").Raw("{").Key("attributes");
  JsonAttributes(w, resource);
  w.Raw("},").Key("scopeSpans").Raw("[");
  bool firstScope = true;
  for (const auto& [scope, members] : GroupByScope(spans)) {
    if (!firstScope) w.Raw(",");
    firstScope = false;
    w.Raw("{").Key("scope").Raw("{").Key("name").Str(scope).Raw("},").Key("spans").Raw("[");
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) w.Raw(",");
      JsonSpan(w, *members[i]);
    }
    w.Raw("]}");
  }
  w.Raw("]");
  if (!schemaUrl.empty()) w.Raw(",").Key("schemaUrl").Str(schemaUrl);
  w.Raw("}]}");
  return std::move(w.Out());
}

// ---------------------------------------------------------------------------
// Configuration

// The traces-specific variable if set, else the general one.
struct Setting {
  std::string name;
  std::string value;
};
// Keeps the name of the variable that matched, so that an error names the one the user set. Each
// setting is chosen on its own: the headers may come from the traces variable and the timeout from
// the general one.
std::optional<Setting> Pick(const EnvLookup& env, std::string_view suffix) {
  for (std::string name : {"OTEL_EXPORTER_OTLP_TRACES_" + std::string(suffix), "OTEL_EXPORTER_OTLP_" + std::string(suffix)}) {
    if (auto v = env(name)) return Setting{name, *v};
  }
  return std::nullopt;
}

Error CheckEndpoint(const std::string& name, const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  // The flag lets schemes unknown to curl parse, so they reach the http or https message below
  // instead of a parse error.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error::New(name + ": invalid URL \"" + url + "\": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Error::New(name + ": invalid URL \"" + url + "\"");
  }
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return Error::New(name + ": URL \"" + url + "\" must use http or https");
  }
  return Error();
}

Error CheckReadable(const std::string& name, const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error::New(name + ": cannot read \"" + path + "\"");
  return Error();
}

// Adds the attribute unless the key exists, so the first writer of a key wins and calls must run
// from highest to lowest priority.
void PutBeneath(std::vector<Attribute>& attrs, std::string key, AttrValue value) {
  for (const auto& a : attrs) {
    if (a.key == key) return;
  }
  attrs.push_back(Attribute{std::move(key), std::move(value)});
}

}  // namespace

// Starts from the defaults of OtlpConfig and overrides what the environment sets; the first bad
// value ends the work with an error naming its variable. Unsupported compression only adds a
// warning.
Result<OtlpConfig> OtlpConfigFromEnv(const EnvLookup& env, std::string_view serviceVersion) {
  OtlpConfig c;

  if (auto v = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    if (auto e = CheckEndpoint("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", *v)) return e;
    c.endpoint = *v;
  } else if (auto base = env("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    if (auto e = CheckEndpoint("OTEL_EXPORTER_OTLP_ENDPOINT", *base)) return e;
    // The general endpoint is a base and gets the signal path, while a traces endpoint is used as
    // given. Bases ending in /otlp and in /otlp/ both give /otlp/v1/traces.
    std::string url = *base;
    if (url.back() != '/') url += '/';
    c.endpoint = url + "v1/traces";
  }

  if (auto p = Pick(env, "PROTOCOL")) {
    if (p->value == "http/protobuf") {
      c.protocol = OtlpProtocol::HttpProtobuf;
    } else if (p->value == "http/json") {
      c.protocol = OtlpProtocol::HttpJson;
    } else {
      return Error::New(p->name + ": protocol \"" + p->value +
                        "\" is not supported (want \"http/protobuf\" or \"http/json\")");
    }
  }

  if (auto h = Pick(env, "HEADERS")) {
    auto parsed = ParseKeyValueList(h->name, h->value);
    if (!parsed) return parsed.error();
    for (auto& [k, v] : *parsed) {
      if (!IsHeaderToken(k)) return Error::New(h->name + ": \"" + k + "\" is not a valid header name");
      // Decoding can produce CR, LF or NUL from %0D, %0A or %00. The first two would end the
      // header line built in New early, and c_str() would cut it at the NUL.
      if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos) {
        return Error::New(h->name + ": the value of header \"" + k + "\" contains a line break");
      }
    }
    c.headers = std::move(*parsed);
  }

  if (auto t = Pick(env, "TIMEOUT")) {
    uint64_t ms = 0;
    std::string_view s = Trim(t->value);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    constexpr uint64_t kMaxMillis = uint64_t{1} << 40;
    // The limit of 2^40 ms is about 35 years and matches the one in ReadMillis.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || ms == 0 || ms > kMaxMillis) {
      return Error::New(t->name + ": invalid value \"" + t->value + "\" (want a positive number of milliseconds)");
    }
    c.timeout = milliseconds(static_cast<int64_t>(ms));
  }

  if (auto f = Pick(env, "CERTIFICATE")) {
    if (auto e = CheckReadable(f->name, f->value)) return e;
    c.certificateFile = f->value;
  }
  if (auto f = Pick(env, "CLIENT_CERTIFICATE")) {
    if (auto e = CheckReadable(f->name, f->value)) return e;
    c.clientCertificateFile = f->value;
  }
  if (auto f = Pick(env, "CLIENT_KEY")) {
    if (auto e = CheckReadable(f->name, f->value)) return e;
    c.clientKeyFile = f->value;
  }

  if (auto z = Pick(env, "COMPRESSION")) {
    if (z->value != "none") c.warnings.push_back(z->name + "=" + z->value + " is not supported; sending uncompressed");
  }

  c.userAgent = "velmora/" + std::string(serviceVersion);

  // The program's own names come first and win; the environment fills in
  // beneath them, the SDK description beneath that.
  c.resource.push_back(Attribute{"service.name", std::string(kServiceName)});
  c.resource.push_back(Attribute{"service.version", std::string(serviceVersion)});
  if (auto name = env("OTEL_SERVICE_NAME")) PutBeneath(c.resource, "service.name", *name);
  if (auto attrs = env("OTEL_RESOURCE_ATTRIBUTES")) {
    auto parsed = ParseKeyValueList("OTEL_RESOURCE_ATTRIBUTES", *attrs);
    if (!parsed) return parsed.error();
    // Within the list, too, the first of two equal keys wins: a=1,a=2 leaves a as the string 1.
    for (auto& [k, v] : *parsed) PutBeneath(c.resource, std::move(k), std::move(v));
  }
  PutBeneath(c.resource, "telemetry.sdk.name", std::string("velmora"));
  PutBeneath(c.resource, "telemetry.sdk.language", std::string("cpp"));
  PutBeneath(c.resource, "telemetry.sdk.version", std::string(serviceVersion));
  c.schemaUrl = std::string(kSchemaUrl);
  return c;
}

std::string EncodeTraceRequest(OtlpProtocol protocol, const std::vector<Attribute>& resource,
                               std::string_view schemaUrl, const std::vector<SpanData>& spans) {
  return protocol == OtlpProtocol::HttpJson ? EncodeJson(resource, schemaUrl, spans)
                                            : EncodeProtobuf(resource, schemaUrl, spans);
}

// ---------------------------------------------------------------------------
// HTTP

namespace {

constexpr size_t kMaxResponseBody = 4096;  // only read for error messages

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  // With 4000 bytes stored and 500 arriving, 96 are kept and the rest is discarded.
  if (body->size() < kMaxResponseBody) body->append(data, std::min(len, kMaxResponseBody - body->size()));
  // Must be the full length even when text was discarded, or curl ends the transfer with a write
  // error.
  return len;
}

Error CurlGlobalInit() {
  // The function-local static runs the initialisation once, even with several threads, and later
  // calls return the stored result, a failure included.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Error::New(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
  return Error();
}

// Printable, single-line and short: it ends up in a log line.
std::string Printable(std::string_view s) {
  constexpr size_t kMaxShown = 256;
  std::string out;
  for (char c : s.substr(0, kMaxShown)) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  if (s.size() > kMaxShown) out += "...";
  // Comes last, because the cut at 256 bytes can split a character; the broken tail becomes
  // U+FFFD.
  return ToUtf8(out);
}

// The readable part of a rejection: google.rpc.Status.message for protobuf.
std::string RejectionText(OtlpProtocol protocol, const std::string& body) {
  if (protocol == OtlpProtocol::HttpProtobuf) {
    PbReader r(body);
    uint32_t field;
    uint64_t v;
    std::string_view bytes;
    while (r.Next(field, v, bytes)) {
      if (field == 2 && !bytes.empty()) return Printable(bytes);
    }
    // Nothing readable was found; Export then reports the HTTP status alone.
    return std::string();
  }
  return Printable(body);
}

// ExportTraceServiceResponse.partial_success, when the collector set it.
Error PartialSuccess(const std::string& body) {
  PbReader r(body);
  uint32_t field;
  uint64_t v;
  std::string_view bytes;
  while (r.Next(field, v, bytes)) {
    if (field != 1) continue;
    // p keeps its own view of the nested message, so the inner loop may reuse bytes. Both point
    // into body, which outlives them.
    PbReader p(bytes);
    uint64_t rejected = 0;
    std::string message;
    while (p.Next(field, v, bytes)) {
      if (field == 1) rejected = v;
      if (field == 2) message = Printable(bytes);
    }
    // Zero rejected spans and no text means the batch was accepted in full.
    if (rejected == 0 && message.empty()) return Error();
    return Error::New("OTLP collector rejected " + std::to_string(static_cast<int64_t>(rejected)) + " spans" +
                      (message.empty() ? "" : ": " + message));
  }
  return Error();
}

}  // namespace

// Owns the curl handle together with what curl keeps only a pointer to: the header list and the
// error buffer. It lives on the heap so that the buffer's address stays the same when ownership
// passes to the exporter.
struct OtlpHttpExporter::Handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Sets up whatever stays the same between requests, so Export sets only the body, timeout and
// response. On an early return h frees the handle and the headers added so far.
Result<std::unique_ptr<OtlpHttpExporter>> OtlpHttpExporter::New(OtlpConfig config) {
  if (auto e = CurlGlobalInit()) return e;
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (h->curl == nullptr) return Error::New("libcurl could not create a handle");

  std::vector<std::string> lines;
  lines.push_back(config.protocol == OtlpProtocol::HttpJson ? "Content-Type: application/json"
                                                            : "Content-Type: application/x-protobuf");
  // Without this curl waits for a 100-continue round trip on larger bodies.
  lines.push_back("Expect:");
  for (const auto& [k, v] : config.headers) lines.push_back(k + ": " + v);
  for (const auto& line : lines) {
    // A failed append returns null and leaves the old list valid, so the result is checked before
    // h->headers is replaced.
    curl_slist* next = curl_slist_append(h->headers, line.c_str());
    if (next == nullptr) return Error::New("out of memory");
    h->headers = next;
  }

  CURL* c = h->curl;
  // curl copies the string options, so config can be moved afterwards; it does not copy the header
  // list or the error buffer. The chain stops at the first refused option.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, config.endpoint.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, config.userAgent.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
            // Signals are not thread-safe; the worker thread must not get one.
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errorBuffer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody) == CURLE_OK;
  if (ok && !config.certificateFile.empty()) {
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, config.certificateFile.c_str()) == CURLE_OK;
  }
  if (ok && !config.clientCertificateFile.empty()) {
    ok = curl_easy_setopt(c, CURLOPT_SSLCERT, config.clientCertificateFile.c_str()) == CURLE_OK;
  }
  if (ok && !config.clientKeyFile.empty()) {
    ok = curl_easy_setopt(c, CURLOPT_SSLKEY, config.clientKeyFile.c_str()) == CURLE_OK;
  }
  if (!ok) return Error::New("libcurl refused the OTLP exporter settings (built without https?)");
  return std::unique_ptr<OtlpHttpExporter>(new OtlpHttpExporter(std::move(config), std::move(h)));
}

OtlpHttpExporter::OtlpHttpExporter(OtlpConfig config, std::unique_ptr<Handle> handle)
    : config_(std::move(config)), handle_(std::move(handle)) {}

OtlpHttpExporter::~OtlpHttpExporter() = default;

// Takes mu_, so it waits for a running transfer; an Export that comes later returns an error.
void OtlpHttpExporter::Shutdown() {
  std::lock_guard lock(mu_);
  handle_.reset();
}

Error OtlpHttpExporter::Export(const std::vector<SpanData>& batch, milliseconds timeout) {
  if (batch.empty()) return Error();
  std::string body;
  try {
    // Encoded before mu_ is taken, so the lock covers only the use of the handle.
    body = EncodeTraceRequest(config_.protocol, config_.resource, config_.schemaUrl, batch);
  } catch (const std::bad_alloc&) {
    return Error::New("OTLP trace export: out of memory encoding " + std::to_string(batch.size()) + " spans");
  }

  std::lock_guard lock(mu_);
  if (!handle_) return Error::New("OTLP trace exporter is shut down");
  CURL* c = handle_->curl;
  // The shorter of the two limits counts: 30000 from the processor and 10000 configured give
  // 10000. The floor of 1 matters because curl takes 0 as no timeout.
  const long ms = static_cast<long>(std::max<int64_t>(1, std::min(timeout, config_.timeout).count()));
  std::string response;
  // curl need not fill the buffer on each failure, so an old message must not remain to be
  // reported for a new one.
  handle_->errorBuffer[0] = '\0';
  // curl keeps this pointer without copying, so body must stay unchanged until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // The size is given because protobuf can hold NUL bytes, where curl would otherwise stop
  // measuring.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  CURLcode rc = curl_easy_perform(c);
  // The body and response buffers die with this call.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);

  const std::string where = "OTLP trace export to " + config_.endpoint + " failed: ";
  if (rc != CURLE_OK) {
    std::string detail = handle_->errorBuffer[0] ? std::string(handle_->errorBuffer) : curl_easy_strerror(rc);
    return Error::New(where + detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // curl does not follow redirects by default, so a 3xx answer also counts as a failure.
  if (status < 200 || status > 299) {
    std::string text = RejectionText(config_.protocol, response);
    return Error::New(where + "HTTP " + std::to_string(status) + (text.empty() ? "" : ": " + text));
  }
  // A 2xx answer can still refuse some of the spans, so the body decides.
  if (config_.protocol == OtlpProtocol::HttpProtobuf) return PartialSuccess(response);
  return Error();
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<SpanProcessor>> NewOtlpBatchProcessor(const EnvLookup& env, std::string serviceVersion,
                                                            std::function<void(const std::string&)> onError) {
  auto config = OtlpConfigFromEnv(env, serviceVersion);
  if (!config) return config.error();
  auto options = BatchOptionsFromEnv(env);
  if (!options) return options.error();
  // Copied because config is moved into the exporter on the next line.
  const std::vector<std::string> warnings = config->warnings;
  auto exporter = OtlpHttpExporter::New(std::move(*config));
  if (!exporter) return exporter.error();
  if (onError) {
    // Warnings go out on the caller's thread, before the worker exists, and only if the exporter
    // could be made.
    for (const auto& w : warnings) onError(w);
  }
  try {
    // The worker thread starts in the constructor; if it cannot, unwinding frees the exporter and
    // the caller gets an Error.
    return std::shared_ptr<SpanProcessor>(
        std::make_shared<BatchSpanProcessor>(std::move(*exporter), *options, std::move(onError)));
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start the trace export thread: ") + e.what());
  }
}

Result<std::shared_ptr<SpanProcessor>> NewOtlpBatchProcessorFromEnv(std::string serviceVersion,
                                                                   std::function<void(const std::string&)> onError) {
  return NewOtlpBatchProcessor(ProcessEnv(), std::move(serviceVersion), std::move(onError));
}

}  // namespace velmora::trace
