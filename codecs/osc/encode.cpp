// OSCMessage to bytes. The output grows by zero-filled steps, so pad bytes
// need no writing of their own; one reserve up front keeps it to a single
// allocation.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "codecs/osc/osc.hpp"
#include "codecs/osc/wire.hpp"

namespace osc {

using velmora::Bytes;
using velmora::Error;
using velmora::Kind;
using velmora::Result;
using velmora::Value;
using wire::fixedError;

namespace {

// The size field of a blob is a signed 32-bit number.
constexpr std::size_t kMaxBlobSize = 0x7fffffff;

std::uint8_t* grow(Bytes& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

void stringToOSCBytes(Bytes& out, std::string_view text) {
  std::uint8_t* p = grow(out, wire::stringFieldSize(text.size()));
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
}

void int32ToOSCBytes(Bytes& out, std::int32_t v) { wire::store32(grow(out, 4), static_cast<std::uint32_t>(v)); }
void int64ToOSCBytes(Bytes& out, std::int64_t v) { wire::store64(grow(out, 8), static_cast<std::uint64_t>(v)); }
void float32ToOSCBytes(Bytes& out, float v) { wire::store32(grow(out, 4), std::bit_cast<std::uint32_t>(v)); }
void float64ToOSCBytes(Bytes& out, double v) { wire::store64(grow(out, 8), std::bit_cast<std::uint64_t>(v)); }

void byteArrayToOSCBytes(Bytes& out, const Bytes& data) {
  std::uint8_t* p = grow(out, 4 + wire::padTo4(data.size()));
  wire::store32(p, static_cast<std::uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + 4, data.data(), data.size());
}

void colorToOSCBytes(Bytes& out, const OSCColor& c) {
  std::uint8_t* p = grow(out, 4);
  p[0] = c.R();
  p[1] = c.G();
  p[2] = c.B();
  p[3] = c.A();
}

Error unsupportedType(const std::string& type) { return Error::New("unsupported OSC argument type: " + type); }

bool isWholeNumber(Kind k) { return k == Kind::Int || k == Kind::Int32 || k == Kind::Int64; }

// Writes one argument's data, or names why it cannot be written.
Error argToBuffer(Bytes& out, const OSCArg& arg) {
  if (arg.Type.size() != 1) return unsupportedType(arg.Type);
  const Value& v = arg.Value;
  const Kind k = v.kind();
  switch (arg.Type[0]) {
    case 'i':
      if (k != Kind::Int && k != Kind::Int32) return fixedError<"OSC arg had int32 type but non-number value">();
      // An int keeps only its low 32 bits.
      int32ToOSCBytes(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(v.AsInt())));
      return {};
    case 'h':
      if (!isWholeNumber(k)) return fixedError<"OSC arg had int64 type but non-number value">();
      int64ToOSCBytes(out, v.AsInt());
      return {};
    case 'f':
      if (k == Kind::Float32) {
        float32ToOSCBytes(out, v.AsFloat32());
      } else if (k == Kind::Float64) {
        float32ToOSCBytes(out, static_cast<float>(v.AsFloat64()));
      } else if (isWholeNumber(k)) {
        float32ToOSCBytes(out, static_cast<float>(v.AsInt()));
      } else {
        return fixedError<"OSC arg had float32 type but non-number value">();
      }
      return {};
    case 'd':
      if (k == Kind::Float32) {
        float64ToOSCBytes(out, static_cast<double>(v.AsFloat32()));
      } else if (k == Kind::Float64) {
        float64ToOSCBytes(out, v.AsFloat64());
      } else if (isWholeNumber(k)) {
        float64ToOSCBytes(out, static_cast<double>(v.AsInt()));
      } else {
        return fixedError<"OSC arg had float64 type but non-number value">();
      }
      return {};
    case 's':
      if (k != Kind::String) return fixedError<"OSC arg had string type but non-string value">();
      stringToOSCBytes(out, v.AsString());
      return {};
    case 'b':
      if (k != Kind::Bytes) return fixedError<"OSC arg had blob type but non-blob value">();
      if (v.AsBytes().size() > kMaxBlobSize) return fixedError<"OSC arg had blob type but blob is too large">();
      byteArrayToOSCBytes(out, v.AsBytes());
      return {};
    case 'r': {
      const OSCColor* c = v.As<OSCColor>();
      if (c == nullptr) return fixedError<"OSC arg had color type but non-color value">();
      colorToOSCBytes(out, *c);
      return {};
    }
    case 'T':
    case 'F':
    case 'N':
    case 'I':
      return {};
    default:  // 't' among them: a time tag is read but never written
      return unsupportedType(arg.Type);
  }
}

Error argsToBuffer(Bytes& out, const std::vector<OSCArg>& args) {
  for (const auto& a : args) {
    if (Error e = argToBuffer(out, a)) return e;
  }
  return {};
}

void typeTagsToOSCBytes(Bytes& out, const std::vector<OSCArg>& args) {
  std::size_t n = 1;
  for (const auto& a : args) n += a.Type.size();
  std::uint8_t* p = grow(out, wire::stringFieldSize(n));
  *p++ = ',';
  for (const auto& a : args) {
    std::memcpy(p, a.Type.data(), a.Type.size());
    p += a.Type.size();
  }
}

// Exact for a message that encodes; only a hint for one that fails.
std::size_t sizeHint(const OSCMessage& m) {
  std::size_t n = wire::stringFieldSize(m.Address.size());
  std::size_t tags = 1;
  for (const auto& a : m.Args) {
    tags += a.Type.size();
    if (a.Type.size() != 1) continue;
    switch (a.Type[0]) {
      case 'i':
      case 'f':
      case 'r':
        n += 4;
        break;
      case 'h':
      case 'd':
        n += 8;
        break;
      case 's':
        if (a.Value.Is(Kind::String)) n += wire::stringFieldSize(a.Value.AsString().size());
        break;
      case 'b':
        if (a.Value.Is(Kind::Bytes)) n += 4 + wire::padTo4(a.Value.AsBytes().size());
        break;
      default:
        break;
    }
  }
  return n + wire::stringFieldSize(tags);
}

}  // namespace

Error OSCMessage::AppendBytes(Bytes& out) const {
  if (Address.empty()) return fixedError<"OSC Message must have an address">();
  if (Address[0] != '/') return fixedError<"OSC Message address must start with /">();
  const std::size_t start = out.size();
  const std::size_t need = start + sizeHint(*this);
  // Geometric growth keeps many messages appended to one buffer linear.
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  stringToOSCBytes(out, Address);
  typeTagsToOSCBytes(out, Args);
  if (Error e = argsToBuffer(out, Args)) {
    out.resize(start);
    return e;
  }
  return {};
}

Result<Bytes> OSCMessage::ToBytes() const {
  Bytes out;
  if (Error e = AppendBytes(out)) return e;
  return out;
}

}  // namespace osc
