// Bytes to OSCMessage. Every reader checks the length it needs before it
// touches a byte: the input is whatever arrived on a socket.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "codecs/osc/osc.hpp"
#include "codecs/osc/wire.hpp"

namespace osc {

using velmora::Bytes;
using velmora::Error;
using velmora::Result;
using velmora::Value;
using wire::fixedError;

namespace {

using Span = std::span<const std::uint8_t>;

// A reader's value and the bytes after it.
template <typename T>
struct Read {
  // For strings this is a view into the packet, not a copy, so it must not outlive the input.
  T value{};
  Span rest;
};

Result<Read<std::string_view>> readOSCString(Span in) {
  // An empty span may hold a null pointer, which memchr must not be given even for a zero length.
  const auto* zero = in.empty() ? nullptr : static_cast<const std::uint8_t*>(std::memchr(in.data(), 0, in.size()));
  if (zero == nullptr) return fixedError<"OSC string must be null-terminated">();
  const std::size_t len = static_cast<std::size_t>(zero - in.data());
  // The field covers the text, its zero byte and padding to a multiple of four, so "/abc" takes 8
  // bytes. The pad bytes are skipped without being looked at.
  const std::size_t end = wire::stringFieldSize(len);
  if (in.size() < end) return fixedError<"OSC string is not properly padded">();
  return Read<std::string_view>{{reinterpret_cast<const char*>(in.data()), len}, in.subspan(end)};
}

Result<Read<std::int32_t>> readOSCInt32(Span in) {
  if (in.size() < 4) return fixedError<"OSC int32 arg is not 4 bytes">();
  return Read<std::int32_t>{static_cast<std::int32_t>(wire::load32(in.data())), in.subspan(4)};
}

Result<Read<std::int64_t>> readOSCInt64(Span in) {
  if (in.size() < 8) return fixedError<"OSC int64 arg is not 8 bytes">();
  return Read<std::int64_t>{static_cast<std::int64_t>(wire::load64(in.data())), in.subspan(8)};
}

Result<Read<float>> readOSCFloat32(Span in) {
  if (in.size() < 4) return fixedError<"OSC float32 arg is not 4 bytes">();
  // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0.
  return Read<float>{std::bit_cast<float>(wire::load32(in.data())), in.subspan(4)};
}

Result<Read<double>> readOSCFloat64(Span in) {
  if (in.size() < 8) return fixedError<"OSC float64 arg is not 8 bytes">();
  return Read<double>{std::bit_cast<double>(wire::load64(in.data())), in.subspan(8)};
}

Result<Read<Value>> readOSCColor(Span in) {
  if (in.size() < 4) return fixedError<"OSC color arg is not 4 bytes">();
  return Read<Value>{ColorValue(in[0], in[1], in[2], in[3]), in.subspan(4)};
}

Result<Read<Value>> readOSCBlob(Span in) {
  auto size = readOSCInt32(in);
  if (!size) {
    // A static works here because readOSCInt32 has one possible error, so the wrapped text is the
    // same each time and is built once.
    static const Error e = Error::Wrap("OSC blob arg size not valid: %w", size.error());
    return e;
  }
  const Span rest = size->rest;
  // A negative size or a pad running past the end would otherwise read
  // outside the packet.
  if (size->value < 0) return fixedError<"OSC blob arg size not valid: size specified is negative">();
  const auto n = static_cast<std::size_t>(size->value);
  if (n > rest.size()) return fixedError<"OSC blob arg size not valid: size specified is larger than remaining bytes">();
  const std::size_t field = wire::padTo4(n);
  // Separate from the check on n: a blob of 5 bytes occupies 8, so with 6 left it passes that test
  // and fails this one.
  if (field > rest.size()) {
    return fixedError<"OSC blob arg size not valid: padded size specified is larger than remaining bytes">();
  }
  return Read<Value>{Value::OfBytes(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n))),
                     rest.subspan(field)};
}

Result<Read<Value>> readOSCTimeTag(Span in) {
  // Seconds and fraction are read as two 32-bit halves, so a short packet reports which one is
  // missing.
  auto seconds = readOSCInt32(in);
  if (!seconds) {
    static const Error e = Error::Wrap("OSC time tag seconds are not valid: %w", seconds.error());
    return e;
  }
  auto fraction = readOSCInt32(seconds->rest);
  if (!fraction) {
    static const Error e = Error::Wrap("OSC time tag fractional seconds are not valid: %w", fraction.error());
    return e;
  }
  return Read<Value>{TimeTagValue(seconds->value, fraction->value), fraction->rest};
}

// One decoded argument. The tag and rest are views, so the tag has to be copied before the packet
// goes away.
struct ArgRead {
  Value value;
  std::string_view tag;
  Span rest;
};

Error unsupportedTag(std::string_view tag) {
  // Operators watching a console see which peer sends what; it bypasses
  // the structured log on purpose.
  std::string line = "unsupported osc type: ";
  line.append(tag);
  line += '\n';
  // Written by length, not as a format string, because the tag comes from the peer.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return Error::New("unsupported OSC argument type: " + std::string(tag));
}

template <typename T, typename Make>
Result<ArgRead> wrapRead(Result<Read<T>> r, std::string_view tag, Make make) {
  if (!r) return r.error();
  return ArgRead{make(r->value), tag, r->rest};
}

// The readers whose value is already a Value share one path out.
Result<Read<Value>> readRecordLike(char tag, Span in) {
  switch (tag) {
    case 'b':
      return readOSCBlob(in);
    case 'r':
      return readOSCColor(in);
    // Only 't' gets here, as readOSCArg passes just b, r and t; another tag routed this way needs
    // its own case.
    default:
      return readOSCTimeTag(in);
  }
}

Result<ArgRead> readOSCArg(Span in, std::string_view tag) {
  // Catches multi-byte characters, the three-byte replacement character included, before tag[0] is
  // tested alone.
  if (tag.size() != 1) return unsupportedTag(tag);
  switch (tag[0]) {
    case 'i':
      return wrapRead(readOSCInt32(in), tag, Value::OfInt32);
    case 'h':
      return wrapRead(readOSCInt64(in), tag, Value::OfInt64);
    case 'f':
      return wrapRead(readOSCFloat32(in), tag, Value::OfFloat32);
    case 'd':
      return wrapRead(readOSCFloat64(in), tag, Value::OfFloat64);
    case 's':
      return wrapRead(readOSCString(in), tag, [](std::string_view s) { return Value::OfString(std::string(s)); });
    case 'b':
    case 'r':
    case 't': {
      auto r = readRecordLike(tag[0], in);
      if (!r) return r.error();
      return ArgRead{std::move(r->value), tag, r->rest};
    }
    case 'T':
      return ArgRead{Value::OfBool(true), tag, in};
    case 'F':
      return ArgRead{Value::OfBool(false), tag, in};
    case 'N':
      return ArgRead{Value(), tag, in};
    case 'I':
      return ArgRead{Value::OfInt(2147483647), tag, in};
    default:
      return unsupportedTag(tag);
  }
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace

Result<std::shared_ptr<OSCMessage>> MessageFromBytes(std::span<const std::uint8_t> data) {
  if (data.empty()) return fixedError<"cannot create OSC Message from empty byte array">();
  if (data[0] != '/') return fixedError<"OSC Message must start with /">();
  auto address = readOSCString(data);
  if (!address) return address.error();
  auto msg = std::make_shared<OSCMessage>();
  msg->Address.assign(address->value);
  // Set before the early returns, so a message without arguments has it too.
  msg->ArgsPresent = true;
  Span rest = address->rest;
  // A packet that ends after the address is accepted as a message without arguments, as is one
  // whose type string is empty.
  if (rest.empty()) return msg;

  auto typeTags = readOSCString(rest);
  if (!typeTags) return typeTags.error();
  const std::string_view tags = typeTags->value;
  rest = typeTags->rest;
  if (tags.empty()) return msg;
  if (tags[0] != ',') return fixedError<"type string is malformed">();
  // One slot per byte after the comma is the upper bound. The empty case has returned above, so
  // the subtraction cannot wrap.
  msg->Args.reserve(tags.size() - 1);
  for (std::size_t i = 1; i < tags.size();) {
    // Tags are read as characters, so a multi-byte one is reported whole and
    // a stray byte as U+FFFD.
    std::string_view tag;
    const std::size_t n = velmora::utf8::ValidLength(tags, i);
    if (n == 0) {
      tag = kReplacementChar;
      i += 1;
    } else {
      tag = tags.substr(i, n);
      i += n;
    }
    auto arg = readOSCArg(rest, tag);
    // One bad argument fails the whole message, and the arguments already read are dropped with
    // it.
    if (!arg) return arg.error();
    msg->Args.push_back(OSCArg{std::move(arg->value), std::string(arg->tag)});
    // The next argument starts where this one ended: with ",iTi" the first i takes 4 bytes, T
    // none, and the second i the following 4. Bytes left after the last argument are ignored.
    rest = arg->rest;
  }
  return msg;
}

}  // namespace osc
