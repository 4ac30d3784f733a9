#include "codecs/artnet/artnet.hpp"

#include <algorithm>
#include <cstring>

namespace artnet {

namespace {

using velmora::Error;

bool hasArtNetID(std::span<const std::uint8_t> data) {
  return std::equal(kArtNetID.begin(), kArtNetID.end(), data.begin());
}

const Error& idMismatch() {
  static const Error e = Error::New("ID does not match Art-Net ID");
  return e;
}

// ID, little-endian OpCode and the two version bytes: the shared 12 bytes.
void putHeader(std::uint8_t* out, const PacketID& id, std::uint16_t opCode, std::uint8_t hi, std::uint8_t lo) {
  std::memcpy(out, id.data(), id.size());
  out[8] = static_cast<std::uint8_t>(opCode);
  out[9] = static_cast<std::uint8_t>(opCode >> 8);
  out[10] = hi;
  out[11] = lo;
}

void getHeader(std::span<const std::uint8_t> data, PacketID& id, std::uint16_t& opCode, std::uint8_t& hi,
               std::uint8_t& lo) {
  std::copy_n(data.begin(), id.size(), id.begin());
  opCode = static_cast<std::uint16_t>(data[8] | (data[9] << 8));
  hi = data[10];
  lo = data[11];
}

void jsonID(std::string& out, const PacketID& id) {
  out += "{\"ID\":[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(id[i]);
  }
  out += ']';
}

void jsonField(std::string& out, const char* name, unsigned value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

void base64(std::string& out, std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

}  // namespace

// ArtDmx

velmora::Result<Bytes> ArtDmx::MarshalBinary() const {
  if (Data.size() > kMaxDmxData) {
    return Error::New("ArtDmx data must be at most " + std::to_string(kMaxDmxData) + " bytes long");
  }
  Bytes out(kDmxHeaderSize + Data.size());
  putHeader(out.data(), ID, OpCode, ProtVerHi, ProtVerLo);
  out[12] = Sequence;
  out[13] = Physical;
  out[14] = SubUni;
  out[15] = Net;
  out[16] = static_cast<std::uint8_t>(Data.size() >> 8);
  out[17] = static_cast<std::uint8_t>(Data.size());
  std::copy(Data.begin(), Data.end(), out.begin() + kDmxHeaderSize);
  return out;
}

velmora::Error ArtDmx::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() < kDmxHeaderSize) return Error::New("ArtDmx packet must be at least 18 bytes long");
  if (!hasArtNetID(data)) return idMismatch();
  std::size_t length = (std::size_t{data[16]} << 8) | data[17];
  if (data.size() - kDmxHeaderSize < length) return Error::New("ArtDmx packet length mismatch");
  getHeader(data, ID, OpCode, ProtVerHi, ProtVerLo);
  Sequence = data[12];
  Physical = data[13];
  SubUni = data[14];
  Net = data[15];
  auto payload = data.subspan(kDmxHeaderSize, length);
  Data.assign(payload.begin(), payload.end());
  return {};
}

std::string ToJSON(const ArtDmx& p) {
  std::string out;
  out.reserve(128 + p.Data.size() * 4 / 3);
  jsonID(out, p.ID);
  jsonField(out, "OpCode", p.OpCode);
  jsonField(out, "ProtVerHi", p.ProtVerHi);
  jsonField(out, "ProtVerLo", p.ProtVerLo);
  jsonField(out, "Sequence", p.Sequence);
  jsonField(out, "Physical", p.Physical);
  jsonField(out, "SubUni", p.SubUni);
  jsonField(out, "Net", p.Net);
  out += ",\"Data\":\"";
  base64(out, p.Data);
  out += "\"}";
  return out;
}

// ArtPoll

velmora::Result<Bytes> ArtPoll::MarshalBinary() const {
  Bytes out(kPollSize);
  putHeader(out.data(), ID, OpCode, ProtVerHi, ProtVerLo);
  out[12] = Flags;
  out[13] = DiagPriority;
  return out;
}

velmora::Error ArtPoll::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() < kPollSize) return Error::New("ArtPoll packet must be at least 14 bytes long");
  if (!hasArtNetID(data)) return idMismatch();
  getHeader(data, ID, OpCode, ProtVerHi, ProtVerLo);
  Flags = data[12];
  DiagPriority = data[13];
  return {};
}

std::string ToJSON(const ArtPoll& p) {
  std::string out;
  jsonID(out, p.ID);
  jsonField(out, "OpCode", p.OpCode);
  jsonField(out, "ProtVerHi", p.ProtVerHi);
  jsonField(out, "ProtVerLo", p.ProtVerLo);
  jsonField(out, "Flags", p.Flags);
  jsonField(out, "DiagPriority", p.DiagPriority);
  jsonField(out, "AddressTopHi", p.AddressTopHi);
  jsonField(out, "AddressTopLo", p.AddressTopLo);
  jsonField(out, "AddressBottomHi", p.AddressBottomHi);
  jsonField(out, "AddressBottomLo", p.AddressBottomLo);
  jsonField(out, "EstaManHi", p.EstaManHi);
  jsonField(out, "EstaManLo", p.EstaManLo);
  jsonField(out, "OemHi", p.OemHi);
  jsonField(out, "OemLo", p.OemLo);
  out += '}';
  return out;
}

// ArtPollReply

namespace {

// The fields after the OpCode in wire order, for one visitor that writes
// and one that reads, so the two cannot disagree about an offset.
template <typename Reply, typename Visitor>
void visitPollReply(Reply& r, Visitor& v) {
  v.Array(r.IPAddress);
  v.Little16(r.Port);
  v.Byte(r.VersInfoH);
  v.Byte(r.VersInfoL);
  v.Byte(r.NetSwitch);
  v.Byte(r.SubSwitch);
  v.Byte(r.OemHi);
  v.Byte(r.OemLo);
  v.Byte(r.UbeaVersion);
  v.Byte(r.Status1);
  v.Byte(r.EstaManLo);
  v.Byte(r.EstaManHi);
  v.Text(r.ShortName, ArtPollReply::kShortNameSize);
  v.Text(r.LongName, ArtPollReply::kLongNameSize);
  v.Text(r.NodeReport, ArtPollReply::kNodeReportSize);
  v.Byte(r.NumPortsHi);
  v.Byte(r.NumPortsLo);
  v.Array(r.PortTypes);
  v.Array(r.GoodInput);
  v.Array(r.GoodOutputA);
  v.Array(r.SwIn);
  v.Array(r.SwOut);
  v.Byte(r.AcnPriority);
  v.Byte(r.SwMacro);
  v.Byte(r.SwRemote);
  v.Byte(r.Spare1);
  v.Byte(r.Spare2);
  v.Byte(r.Spare3);
  v.Byte(r.Style);
  v.Array(r.MAC);
  v.Array(r.BindIp);
  v.Byte(r.BindIndex);
  v.Byte(r.Status2);
  v.Array(r.GoodOutputB);
  v.Byte(r.Status3);
  v.Array(r.DefaultRespUID);
  v.Byte(r.UserHi);
  v.Byte(r.UserLo);
  v.Byte(r.RefreshRateHi);
  v.Byte(r.RefreshRateLo);
  v.Array(r.Filler);
}

struct ReplyWriter {
  std::uint8_t* at;
  void Byte(std::uint8_t b) { *at++ = b; }
  void Little16(std::uint16_t v) {
    Byte(static_cast<std::uint8_t>(v));
    Byte(static_cast<std::uint8_t>(v >> 8));
  }
  template <std::size_t N>
  void Array(const std::array<std::uint8_t, N>& a) {
    at = std::copy(a.begin(), a.end(), at);
  }
  // Cut to leave the terminating zero; the rest of the field stays zero.
  void Text(const std::string& s, std::size_t size) {
    std::size_t n = std::min(s.size(), size - 1);
    std::copy_n(s.begin(), n, at);
    at += size;
  }
};

struct ReplyReader {
  const std::uint8_t* at;
  void Byte(std::uint8_t& b) { b = *at++; }
  void Little16(std::uint16_t& v) {
    v = static_cast<std::uint16_t>(at[0] | (at[1] << 8));
    at += 2;
  }
  template <std::size_t N>
  void Array(std::array<std::uint8_t, N>& a) {
    std::copy_n(at, N, a.begin());
    at += N;
  }
  void Text(std::string& s, std::size_t size) {
    const auto* end = std::find(at, at + size, 0);
    s.assign(at, end);
    at += size;
  }
};

}  // namespace

velmora::Result<Bytes> ArtPollReply::MarshalBinary() const {
  Bytes out(kPollReplySize);
  std::memcpy(out.data(), ID.data(), ID.size());
  out[8] = static_cast<std::uint8_t>(OpCode);
  out[9] = static_cast<std::uint8_t>(OpCode >> 8);
  ReplyWriter w{out.data() + 10};
  visitPollReply(*this, w);
  return out;
}

velmora::Error ArtPollReply::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() < kPollReplyMinSize) return Error::New("ArtPollReply packet must be at least 207 bytes long");
  if (!hasArtNetID(data)) return idMismatch();
  // Fields past a short reply's end read as zero.
  std::array<std::uint8_t, kPollReplySize> whole{};
  std::copy_n(data.begin(), std::min(data.size(), whole.size()), whole.begin());
  std::copy_n(whole.begin(), ID.size(), ID.begin());
  OpCode = static_cast<std::uint16_t>(whole[8] | (whole[9] << 8));
  ReplyReader r{whole.data() + 10};
  visitPollReply(*this, r);
  return {};
}

namespace {

void jsonArray(std::string& out, const char* name, std::span<const std::uint8_t> bytes) {
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                  : (c >= 0xF0 && c <= 0xF4)             ? 4
                                                         : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F) || (c == 0xF0 && b(i + 1) < 0x90) ||
      (c == 0xF4 && b(i + 1) > 0x8F)) {
    return 0;
  }
  return n;
}

// Names are what nodes choose to call themselves: escaped as the JSON
// encoder does (HTML-safe), a byte that is not UTF-8 text shown as U+FFFD.
void jsonText(std::string& out, const char* name, const std::string& text) {
  out += ",\"";
  out += name;
  out += "\":\"";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string ToJSON(const ArtPollReply& p) {
  std::string out;
  out.reserve(1024);
  jsonID(out, p.ID);
  jsonField(out, "OpCode", p.OpCode);
  jsonArray(out, "IPAddress", p.IPAddress);
  jsonField(out, "Port", p.Port);
  jsonField(out, "VersInfoH", p.VersInfoH);
  jsonField(out, "VersInfoL", p.VersInfoL);
  jsonField(out, "NetSwitch", p.NetSwitch);
  jsonField(out, "SubSwitch", p.SubSwitch);
  jsonField(out, "OemHi", p.OemHi);
  jsonField(out, "OemLo", p.OemLo);
  jsonField(out, "UbeaVersion", p.UbeaVersion);
  jsonField(out, "Status1", p.Status1);
  jsonField(out, "EstaManLo", p.EstaManLo);
  jsonField(out, "EstaManHi", p.EstaManHi);
  jsonText(out, "ShortName", p.ShortName);
  jsonText(out, "LongName", p.LongName);
  jsonText(out, "NodeReport", p.NodeReport);
  jsonField(out, "NumPortsHi", p.NumPortsHi);
  jsonField(out, "NumPortsLo", p.NumPortsLo);
  jsonArray(out, "PortTypes", p.PortTypes);
  jsonArray(out, "GoodInput", p.GoodInput);
  jsonArray(out, "GoodOutputA", p.GoodOutputA);
  jsonArray(out, "SwIn", p.SwIn);
  jsonArray(out, "SwOut", p.SwOut);
  jsonField(out, "AcnPriority", p.AcnPriority);
  jsonField(out, "SwMacro", p.SwMacro);
  jsonField(out, "SwRemote", p.SwRemote);
  jsonField(out, "Spare1", p.Spare1);
  jsonField(out, "Spare2", p.Spare2);
  jsonField(out, "Spare3", p.Spare3);
  jsonField(out, "Style", p.Style);
  jsonArray(out, "MAC", p.MAC);
  jsonArray(out, "BindIp", p.BindIp);
  jsonField(out, "BindIndex", p.BindIndex);
  jsonField(out, "Status2", p.Status2);
  jsonArray(out, "GoodOutputB", p.GoodOutputB);
  jsonField(out, "Status3", p.Status3);
  jsonArray(out, "DefaultRespUID", p.DefaultRespUID);
  jsonField(out, "UserHi", p.UserHi);
  jsonField(out, "UserLo", p.UserLo);
  jsonField(out, "RefreshRateHi", p.RefreshRateHi);
  jsonField(out, "RefreshRateLo", p.RefreshRateLo);
  jsonArray(out, "Filler", p.Filler);
  out += '}';
  return out;
}

// ArtTimeCode

velmora::Result<Bytes> ArtTimeCode::MarshalBinary() const {
  Bytes out(kTimeCodeSize);
  putHeader(out.data(), ID, OpCode, ProtVerHi, ProtVerLo);
  out[12] = Filler1;
  out[13] = StreamId;
  out[14] = Frames;
  out[15] = Seconds;
  out[16] = Minutes;
  out[17] = Hours;
  out[18] = Type;
  return out;
}

velmora::Error ArtTimeCode::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() < 14) return Error::New("ArtTimeCode packet must be at least 14 bytes long");
  if (!hasArtNetID(data)) return idMismatch();
  if (data.size() < kTimeCodeSize) return Error::New("ArtTimeCode packet must be at least 19 bytes long");
  getHeader(data, ID, OpCode, ProtVerHi, ProtVerLo);
  Filler1 = data[12];
  StreamId = data[13];
  Frames = data[14];
  Seconds = data[15];
  Minutes = data[16];
  Hours = data[17];
  Type = data[18];
  return {};
}

std::string ToJSON(const ArtTimeCode& p) {
  std::string out;
  jsonID(out, p.ID);
  jsonField(out, "OpCode", p.OpCode);
  jsonField(out, "ProtVerHi", p.ProtVerHi);
  jsonField(out, "ProtVerLo", p.ProtVerLo);
  jsonField(out, "Filler1", p.Filler1);
  jsonField(out, "StreamId", p.StreamId);
  jsonField(out, "Frames", p.Frames);
  jsonField(out, "Seconds", p.Seconds);
  jsonField(out, "Minutes", p.Minutes);
  jsonField(out, "Hours", p.Hours);
  jsonField(out, "Type", p.Type);
  out += '}';
  return out;
}

// Decode

namespace {

template <typename Packet>
velmora::Result<std::shared_ptr<ArtNetPacket>> decodeAs(std::span<const std::uint8_t> data) {
  auto packet = std::make_shared<Packet>();
  if (auto err = packet->UnmarshalBinary(data)) return err;
  return std::shared_ptr<ArtNetPacket>(std::move(packet));
}

std::string hex(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value);
  return "0x" + digits;
}

}  // namespace

const Error& ErrUnhandledOpCode() {
  static const Error e = Error::New("unhandled opcode");
  return e;
}

velmora::Result<std::shared_ptr<ArtNetPacket>> Decode(std::span<const std::uint8_t> data) {
  if (data.size() < kHeaderSize) return Error::New("ArtNet packet must be at least 12 bytes");
  auto opCode = static_cast<std::uint16_t>(data[8] | (data[9] << 8));
  switch (opCode) {
    case kOpPoll:
      return decodeAs<ArtPoll>(data);
    case kOpPollReply:
      return decodeAs<ArtPollReply>(data);
    case kOpDmx:
      return decodeAs<ArtDmx>(data);
    case kOpTimeCode:
      return decodeAs<ArtTimeCode>(data);
    default:
      return Error::Wrap("%w: " + hex(opCode), ErrUnhandledOpCode());
  }
}

std::string ToJSON(const ArtNetPacket& packet) {
  if (auto* dmx = dynamic_cast<const ArtDmx*>(&packet)) return ToJSON(*dmx);
  if (auto* poll = dynamic_cast<const ArtPoll*>(&packet)) return ToJSON(*poll);
  if (auto* reply = dynamic_cast<const ArtPollReply*>(&packet)) return ToJSON(*reply);
  if (auto* timeCode = dynamic_cast<const ArtTimeCode*>(&packet)) return ToJSON(*timeCode);
  return "null";
}

}  // namespace artnet
