// OSCMessage to bytes in two passes: the first checks every argument and
// sizes the output exactly, the second writes into one zero-filled block,
// so pad bytes need no writing and a failure leaves nothing behind.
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

// The text names the offending tag, so this error is built on each call instead of being shared
// like those from fixedError.
Error unsupportedType(const std::string& type) { return Error::New("unsupported OSC argument type: " + type); }

// Each kind accepted here is later read with AsInt, by the integer writers and by the float
// conversions alike, so a kind added here must be one AsInt can read.
bool isWholeNumber(Kind k) { return k == Kind::Int || k == Kind::Int32 || k == Kind::Int64; }
bool isNumber(Kind k) { return isWholeNumber(k) || k == Kind::Float32 || k == Kind::Float64; }

// The size of one argument's data, or why it cannot be written.
Result<std::size_t> argDataSize(const OSCArg& arg) {
  // Refusing an empty or longer Type here lets argsToBuffer index Type[0] unchecked and makes each
  // argument add exactly one byte to the tag string.
  if (arg.Type.size() != 1) return unsupportedType(arg.Type);
  const Kind k = arg.Value.kind();
  switch (arg.Type[0]) {
    case 'i':
      // An Int64 is refused rather than cut, while a plain Int passes whatever its value.
      if (k != Kind::Int && k != Kind::Int32) return fixedError<"OSC arg had int32 type but non-number value">();
      return std::size_t{4};
    case 'h':
      if (!isWholeNumber(k)) return fixedError<"OSC arg had int64 type but non-number value">();
      return std::size_t{8};
    case 'f':
      if (!isNumber(k)) return fixedError<"OSC arg had float32 type but non-number value">();
      return std::size_t{4};
    case 'd':
      if (!isNumber(k)) return fixedError<"OSC arg had float64 type but non-number value">();
      return std::size_t{8};
    case 's':
      if (k != Kind::String) return fixedError<"OSC arg had string type but non-string value">();
      // The field ends in at least one zero byte: 3 characters take 4 bytes, 4 characters take 8,
      // and an empty string takes 4.
      return wire::stringFieldSize(arg.Value.AsString().size());
    case 'b':
      if (k != Kind::Bytes) return fixedError<"OSC arg had blob type but non-blob value">();
      // Must come before the size is cast to 32 bits in byteArrayToOSCBytes, which does not check
      // it again.
      if (arg.Value.AsBytes().size() > kMaxBlobSize) return fixedError<"OSC arg had blob type but blob is too large">();
      // A 4-byte length, then the data padded to a multiple of 4: 5 bytes take 4 + 8 = 12, an
      // empty blob just 4.
      return 4 + wire::padTo4(arg.Value.AsBytes().size());
    case 'r':
      // The writer dereferences this pointer without a test, so a mismatch has to be caught here.
      if (arg.Value.As<OSCColor>() == nullptr) return fixedError<"OSC arg had color type but non-color value">();
      return std::size_t{4};
    case 'T':
    case 'F':
    case 'N':
    case 'I':
      // The tag says it all: no data follows, and the argument's Value is not checked against the
      // tag.
      return std::size_t{0};
    default:  // 't' among them: a time tag is read but never written
      return unsupportedType(arg.Type);
  }
}

// The writers below take a cursor into space already sized and zeroed.

void stringToOSCBytes(std::uint8_t*& p, std::string_view text) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  // Steps over the terminator and padding too, which are already zero.
  p += wire::stringFieldSize(text.size());
}

void int32ToOSCBytes(std::uint8_t*& p, std::int32_t v) {
  wire::store32(p, static_cast<std::uint32_t>(v));
  p += 4;
}

void int64ToOSCBytes(std::uint8_t*& p, std::int64_t v) {
  wire::store64(p, static_cast<std::uint64_t>(v));
  p += 8;
}

void float32ToOSCBytes(std::uint8_t*& p, float v) {
  // Copies the bits, not the numeric value, most significant byte first: 1.0f is written as 3f 80
  // 00 00.
  wire::store32(p, std::bit_cast<std::uint32_t>(v));
  p += 4;
}

void float64ToOSCBytes(std::uint8_t*& p, double v) {
  wire::store64(p, std::bit_cast<std::uint64_t>(v));
  p += 8;
}

void byteArrayToOSCBytes(std::uint8_t*& p, const Bytes& data) {
  // The length field counts the data alone, without itself or the padding: 5 bytes of data store
  // 5, though the cursor moves by 12.
  wire::store32(p, static_cast<std::uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + 4, data.data(), data.size());
  p += 4 + wire::padTo4(data.size());
}

void colorToOSCBytes(std::uint8_t*& p, const OSCColor& c) {
  p[0] = c.R();
  p[1] = c.G();
  p[2] = c.B();
  p[3] = c.A();
  p += 4;
}

// Whole numbers beyond 24 bits may be rounded on the way: 16777217 becomes 16777216.
float asFloat32(const Value& v) {
  if (v.Is(Kind::Float32)) return v.AsFloat32();
  if (v.Is(Kind::Float64)) return static_cast<float>(v.AsFloat64());  // nearest single
  return static_cast<float>(v.AsInt());
}

double asFloat64(const Value& v) {
  if (v.Is(Kind::Float32)) return static_cast<double>(v.AsFloat32());
  if (v.Is(Kind::Float64)) return v.AsFloat64();
  return static_cast<double>(v.AsInt());
}

// Only for arguments that argDataSize accepted.
void argsToBuffer(std::uint8_t*& p, const std::vector<OSCArg>& args) {
  for (const auto& a : args) {
    const Value& v = a.Value;
    switch (a.Type[0]) {
      case 'i':
        // An int keeps only its low 32 bits.
        int32ToOSCBytes(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(v.AsInt())));
        break;
      case 'h':
        int64ToOSCBytes(p, v.AsInt());
        break;
      case 'f':
        float32ToOSCBytes(p, asFloat32(v));
        break;
      case 'd':
        float64ToOSCBytes(p, asFloat64(v));
        break;
      case 's':
        stringToOSCBytes(p, v.AsString());
        break;
      case 'b':
        byteArrayToOSCBytes(p, v.AsBytes());
        break;
      case 'r':
        colorToOSCBytes(p, *v.As<OSCColor>());
        break;
      default:
        break;
    }
  }
}

// tagsLength counts the comma and the tags. Tags i, f and s give ",ifs", length 4, which takes 8
// bytes with its terminator and padding. q walks the characters while p jumps to the end of the
// field.
void typeTagsToOSCBytes(std::uint8_t*& p, const std::vector<OSCArg>& args, std::size_t tagsLength) {
  std::uint8_t* q = p;
  *q++ = ',';
  for (const auto& a : args) {
    std::memcpy(q, a.Type.data(), a.Type.size());
    q += a.Type.size();
  }
  p += wire::stringFieldSize(tagsLength);
}

}  // namespace

// Runs all checks before touching out, which is what keeps out unchanged on error. For address
// "/a" with one 'i' argument the size is 4 for the address, 4 for ",i" and 4 for the number, 12
// bytes in total.
Error OSCMessage::AppendBytes(Bytes& out) const {
  if (Address.empty()) return fixedError<"OSC Message must have an address">();
  if (Address[0] != '/') return fixedError<"OSC Message address must start with /">();
  // Starts at 1 for the comma, which is written even when there are no arguments.
  std::size_t tagsLength = 1;
  std::size_t dataSize = 0;
  for (const auto& a : Args) {
    auto n = argDataSize(a);
    if (!n) return n.error();
    tagsLength += a.Type.size();
    dataSize += *n;
  }
  const std::size_t start = out.size();
  const std::size_t total = wire::stringFieldSize(Address.size()) + wire::stringFieldSize(tagsLength) + dataSize;
  // Geometric growth keeps many messages appended to one buffer linear.
  if (out.capacity() < start + total) out.reserve(std::max(start + total, 2 * out.capacity()));
  out.resize(start + total);
  // Taken only after the resize, which may move the buffer and would leave an earlier pointer
  // dangling.
  std::uint8_t* p = out.data() + start;
  // Each writer leaves p at the start of the next field, so the order of these calls is the wire
  // order. A change to what a writer emits needs the same change in argDataSize, or the writes no
  // longer match the space reserved.
  stringToOSCBytes(p, Address);
  typeTagsToOSCBytes(p, Args, tagsLength);
  argsToBuffer(p, Args);
  return {};
}

Result<Bytes> OSCMessage::ToBytes() const {
  Bytes out;
  if (Error e = AppendBytes(out)) return e;
  return out;
}

}  // namespace osc
