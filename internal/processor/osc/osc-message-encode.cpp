// osc.message.encode: an OSC message to its byte form.
#include "internal/processor/osc/osc-message-encode.hpp"

#include "internal/processor/processor.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::processor {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which callers test with < 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character whose code is b, in UTF-8.
std::string charText(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  // Codes from 0x80 up take two bytes: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

Error invalidHexByte(char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto b = static_cast<uint8_t>(c);
  // Two hex digits suffice because c is one byte: 'g' is 0x67 and reads U+0067 'g'.
  return Error::New(std::string("encoding/hex: invalid byte: U+00") + kDigits[b >> 4] + kDigits[b & 0x0F] + " '" +
                    charText(b) + "'");
}

Result<Bytes> decodeHex(std::string_view text) {
  // Rounds down, so the loop reads whole pairs and leaves an odd last character to the check
  // below. Empty text gives empty bytes.
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(text[2 * i]);
    if (hi < 0) return invalidHexByte(text[2 * i]);
    int lo = hexDigit(text[2 * i + 1]);
    if (lo < 0) return invalidHexByte(text[2 * i + 1]);
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // With "abc" the pair ab passes and c is a digit, so the length is reported; with "abg" the g
  // is.
  if (text.size() % 2 != 0) {
    // A bad last digit is named before the odd length.
    if (hexDigit(text.back()) < 0) return invalidHexByte(text.back());
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

osc::OSCArg typed(Value v, char tag) { return osc::OSCArg{std::move(v), std::string(1, tag)}; }

}  // namespace

Result<osc::OSCArg> argToTypedArg(std::string_view text, char type) {
  switch (type) {
    case 'i': {
      auto n = strconv::ParseInt(text, 10, 32);
      if (!n) return n.error();
      // The cast relies on the width of 32 bits given to ParseInt.
      return typed(Value::OfInt32(static_cast<int32_t>(*n)), type);
    }
    case 'h': {
      auto n = strconv::ParseInt(text, 10, 64);
      if (!n) return n.error();
      return typed(Value::OfInt64(*n), type);
    }
    case 'f': {
      auto f = strconv::ParseFloat(text, 32);
      if (!f) return f.error();
      return typed(Value::OfFloat32(static_cast<float>(*f)), type);
    }
    case 'd': {
      auto f = strconv::ParseFloat(text, 64);
      if (!f) return f.error();
      return typed(Value::OfFloat64(*f), type);
    }
    case 's':
      return typed(Value::OfString(std::string(text)), type);
    case 'b': {
      auto b = decodeHex(text);
      if (!b) return b.error();
      return typed(Value::OfBytes(std::move(b).value()), type);
    }
    case 'T':
      return typed(Value::OfBool(true), type);
    case 'F':
      return typed(Value::OfBool(false), type);
    case 'N':
      // N is OSC's nil and has no data, so it gets a default-constructed Value.
      return typed(Value(), type);
    default:
      // Goes through charText so that a type byte of 0x80 or more still gives valid UTF-8 in the
      // message.
      return Error::New("osc.message.create unhandled osc type: " + charText(static_cast<uint8_t>(type)));
  }
}

namespace {

const bool registered = [] {
  RegisterFunction("osc.message.encode", "Encode OSC Message", [](const Context&, WrappedPayload& wp) -> Error {
    const auto* msg = wp.Payload.As<osc::OSCMessage>();
    if (!msg) return Fail(wp, Error::New("osc.message.encode processor only accepts an *OSCMessage"));
    auto bytes = msg->ToBytes();
    if (!bytes)
      return Fail(wp, Error::Wrap("osc.message.encode processor failed to encode OSCMessage: %w", bytes.error()));
    // ToBytes can fail, so the payload is replaced only once the bytes exist.
    wp.Payload = Value::OfBytes(std::move(bytes).value());
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
