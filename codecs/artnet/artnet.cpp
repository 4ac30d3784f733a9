/*
 * Converts four kinds of Art-Net packet between their fields and their bytes. Decode picks the
 * packet type by the OpCode at bytes 8 and 9, and that type's UnmarshalBinary checks the length
 * and the ID before it sets a field. MarshalBinary writes the ID and OpCode that the object holds,
 * without checking them. Poll, DMX and time code share a 12-byte header; the poll reply has no
 * version bytes there, and one visitor walks its fields for both directions.
 */
#include "codecs/artnet/artnet.hpp"

#include <algorithm>
#include <cstring>

namespace artnet {

namespace {

using velmora::Error;

// Reads as many bytes as the ID has without looking at the size, so callers test the length first.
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
  // Low byte first: 0x1234 is written as 0x34, 0x12.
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
  // High byte first, unlike the OpCode: 300 data bytes are written as 1, 44.
  out[16] = static_cast<std::uint8_t>(Data.size() >> 8);
  out[17] = static_cast<std::uint8_t>(Data.size());
  std::copy(Data.begin(), Data.end(), out.begin() + kDmxHeaderSize);
  return out;
}

velmora::Error ArtDmx::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() < kDmxHeaderSize) return Error::New("ArtDmx packet must be at least 18 bytes long");
  if (!hasArtNetID(data)) return idMismatch();
  std::size_t length = (std::size_t{data[16]} << 8) | data[17];
  // The first check keeps this subtraction from wrapping below zero. A packet that announces 512
  // needs 530 bytes; bytes beyond the announced length are ignored.
  if (data.size() - kDmxHeaderSize < length) return Error::New("ArtDmx packet length mismatch");
  // No field is touched before this point, so a refused packet leaves the object as it was.
  getHeader(data, ID, OpCode, ProtVerHi, ProtVerLo);
  Sequence = data[12];
  Physical = data[13];
  SubUni = data[14];
  Net = data[15];
  auto payload = data.subspan(kDmxHeaderSize, length);
  // Copies the data, so the packet does not depend on the receive buffer afterwards.
  Data.assign(payload.begin(), payload.end());
  return {};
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
  // A minimum, not an exact size: longer polls are accepted and their extra bytes ignored.
  if (data.size() < kPollSize) return Error::New("ArtPoll packet must be at least 14 bytes long");
  if (!hasArtNetID(data)) return idMismatch();
  getHeader(data, ID, OpCode, ProtVerHi, ProtVerLo);
  Flags = data[12];
  DiagPriority = data[13];
  return {};
}


// ArtPollReply

namespace {

// The fields after the OpCode in wire order, for one visitor that writes
// and one that reads, so the two cannot disagree about an offset.
template <typename Reply, typename Visitor>
void visitPollReply(Reply& r, Visitor& v) {
  // The order of these calls is the wire layout. Adding, removing or moving one shifts the fields
  // after it for both writing and reading, and the total must stay within kPollReplySize, because
  // neither visitor checks bounds. Reply is const when writing and mutable when reading.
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

// Writes at `at` and moves it forward. The buffer must be zeroed beforehand, as Text skips over
// the unused part of a field without writing it.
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
    // In a field of 4, "abcd" is written as "abc" and a zero. The size must be at least 1, or the
    // subtraction wraps.
    std::size_t n = std::min(s.size(), size - 1);
    std::copy_n(s.begin(), n, at);
    at += size;
  }
};

// The counterpart of ReplyWriter: each method has to advance by the same number of bytes as its
// namesake there.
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
    // Text ends at the first zero, or at the end of the field if there is none; the position still
    // moves by the full field.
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
  // Fields start at byte 10, right after the OpCode.
  ReplyWriter w{out.data() + 10};
  visitPollReply(*this, w);
  return out;
}

velmora::Error ArtPollReply::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (data.size() < kPollReplyMinSize) return Error::New("ArtPollReply packet must be at least 207 bytes long");
  if (!hasArtNetID(data)) return idMismatch();
  // Fields past a short reply's end read as zero.
  std::array<std::uint8_t, kPollReplySize> whole{};
  // Bytes past the full size are dropped. Reading from this fixed buffer keeps the visitor in
  // bounds however short the accepted packet is.
  std::copy_n(data.begin(), std::min(data.size(), whole.size()), whole.begin());
  std::copy_n(whole.begin(), ID.size(), ID.begin());
  OpCode = static_cast<std::uint16_t>(whole[8] | (whole[9] << 8));
  ReplyReader r{whole.data() + 10};
  visitPollReply(*this, r);
  return {};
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
  // The length is tested twice with the ID in between, so a packet of 14 to 18 bytes with a
  // foreign ID is reported as an ID mismatch, not as too short.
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

// Decode

namespace {

// Fills a new packet and hands it out as the base type; on an error the half-made object is
// dropped and just the error is returned.
template <typename Packet>
velmora::Result<std::shared_ptr<ArtNetPacket>> decodeAs(std::span<const std::uint8_t> data) {
  auto packet = std::make_shared<Packet>();
  if (auto err = packet->UnmarshalBinary(data)) return err;
  return std::shared_ptr<ArtNetPacket>(std::move(packet));
}

std::string hex(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Runs at least once, so 0 gives "0x0". Digits come out lowest first and are put in front,
  // without padding: 171 gives "0xab".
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
  // Enough to read the OpCode; each type then tests its own minimum. The ID is left to the types
  // as well, so a packet with a foreign ID and an unknown OpCode is reported as unhandled.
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

}  // namespace artnet
