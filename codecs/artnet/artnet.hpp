// Art-Net packets: ArtPoll, ArtPollReply, ArtDmx and ArtTimeCode. Stateless; safe from any
// thread. Records write their fields back exactly as they stand: nothing is
// checked or filled in on the way out, so a route can forward odd packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace artnet {

using Bytes = std::vector<std::uint8_t>;
using PacketID = std::array<std::uint8_t, 8>;

// "Art-Net" and a zero byte.
inline constexpr PacketID kArtNetID = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

inline constexpr std::uint16_t kOpPoll = 0x2000;
inline constexpr std::uint16_t kOpPollReply = 0x2100;
inline constexpr std::uint16_t kOpDmx = 0x5000;
inline constexpr std::uint16_t kOpTimeCode = 0x9700;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kDmxHeaderSize = 18;
inline constexpr std::size_t kPollSize = 14;
inline constexpr std::size_t kTimeCodeSize = 19;
// An ArtPollReply is written whole; older nodes send one that ends after
// the MAC address, which receivers must still take.
inline constexpr std::size_t kPollReplySize = 239;
inline constexpr std::size_t kPollReplyMinSize = 207;
inline constexpr std::uint16_t kDefaultPort = 6454;
// The version whose layout ArtPollReply follows (the packet carries none).
inline constexpr std::uint16_t kProtocolVersion = 14;
// The packet's total length must fit 16 bits.
inline constexpr std::size_t kMaxDmxData = 65535 - kDmxHeaderSize;

class ArtNetPacket {
 public:
  virtual ~ArtNetPacket() = default;
  virtual PacketID GetID() const = 0;
  virtual std::uint16_t GetOpCode() const = 0;
  // ProtVerHi * 256 + ProtVerLo.
  virtual std::uint16_t GetProtVer() const = 0;
  virtual velmora::Result<Bytes> MarshalBinary() const = 0;
  virtual velmora::Error UnmarshalBinary(std::span<const std::uint8_t> data) = 0;

 protected:
  bool operator==(const ArtNetPacket&) const = default;
};

class ArtDmx final : public ArtNetPacket {
 public:
  PacketID ID{};
  std::uint16_t OpCode = 0;
  std::uint8_t ProtVerHi = 0;
  std::uint8_t ProtVerLo = 0;
  std::uint8_t Sequence = 0;
  std::uint8_t Physical = 0;
  std::uint8_t SubUni = 0;  // low byte of the port-address
  std::uint8_t Net = 0;     // high bits of the port-address
  // A copy of the received channel values: a record must not alias a
  // receive buffer that the next datagram overwrites.
  Bytes Data;

  // Number of data bytes (the wire's length word).
  std::uint16_t Length() const { return static_cast<std::uint16_t>(Data.size()); }

  PacketID GetID() const override { return ID; }
  std::uint16_t GetOpCode() const override { return OpCode; }
  std::uint16_t GetProtVer() const override { return static_cast<std::uint16_t>(ProtVerHi * 256 + ProtVerLo); }
  // Fails only when Data is longer than kMaxDmxData.
  velmora::Result<Bytes> MarshalBinary() const override;
  velmora::Error UnmarshalBinary(std::span<const std::uint8_t> data) override;

  bool operator==(const ArtDmx&) const = default;
};

// Only the first 14 bytes travel; the fields after DiagPriority are kept for
// building replies but are never read from or written to a packet.
class ArtPoll final : public ArtNetPacket {
 public:
  PacketID ID{};
  std::uint16_t OpCode = 0;
  std::uint8_t ProtVerHi = 0;
  std::uint8_t ProtVerLo = 0;
  std::uint8_t Flags = 0;
  std::uint8_t DiagPriority = 0;
  std::uint8_t AddressTopHi = 0;
  std::uint8_t AddressTopLo = 0;
  std::uint8_t AddressBottomHi = 0;
  std::uint8_t AddressBottomLo = 0;
  std::uint8_t EstaManHi = 0;
  std::uint8_t EstaManLo = 0;
  std::uint8_t OemHi = 0;
  std::uint8_t OemLo = 0;

  PacketID GetID() const override { return ID; }
  std::uint16_t GetOpCode() const override { return OpCode; }
  std::uint16_t GetProtVer() const override { return static_cast<std::uint16_t>(ProtVerHi * 256 + ProtVerLo); }
  velmora::Result<Bytes> MarshalBinary() const override;
  velmora::Error UnmarshalBinary(std::span<const std::uint8_t> data) override;

  bool operator==(const ArtPoll&) const = default;
};

class ArtTimeCode final : public ArtNetPacket {
 public:
  PacketID ID{};
  std::uint16_t OpCode = 0;
  std::uint8_t ProtVerHi = 0;
  std::uint8_t ProtVerLo = 0;
  std::uint8_t Filler1 = 0;
  std::uint8_t StreamId = 0;
  std::uint8_t Frames = 0;
  std::uint8_t Seconds = 0;
  std::uint8_t Minutes = 0;
  std::uint8_t Hours = 0;
  std::uint8_t Type = 0;

  PacketID GetID() const override { return ID; }
  std::uint16_t GetOpCode() const override { return OpCode; }
  std::uint16_t GetProtVer() const override { return static_cast<std::uint16_t>(ProtVerHi * 256 + ProtVerLo); }
  velmora::Result<Bytes> MarshalBinary() const override;
  // A packet of 14 to 18 bytes lacks its last fields and is refused with
  // "ArtTimeCode packet must be at least 19 bytes long".
  velmora::Error UnmarshalBinary(std::span<const std::uint8_t> data) override;

  bool operator==(const ArtTimeCode&) const = default;
};

// A node's answer to ArtPoll: who it is and which port-addresses its (up
// to four) ports carry. Names are NUL-terminated on the wire: a name is read
// up to its first zero byte and written cut to leave room for one, so bytes
// after that zero are not kept. Every other byte of the 239 is a field, so a
// whole reply decodes and encodes back to the same bytes; a short one (207
// bytes and more) reads as zero where it ends and is written out whole.
class ArtPollReply final : public ArtNetPacket {
 public:
  static constexpr std::size_t kShortNameSize = 18;
  static constexpr std::size_t kLongNameSize = 64;
  static constexpr std::size_t kNodeReportSize = 64;
  static constexpr std::size_t kPorts = 4;
  using Ports = std::array<std::uint8_t, kPorts>;

  PacketID ID{};
  std::uint16_t OpCode = 0;
  std::array<std::uint8_t, 4> IPAddress{};
  std::uint16_t Port = 0;  // little-endian on the wire
  std::uint8_t VersInfoH = 0;
  std::uint8_t VersInfoL = 0;
  std::uint8_t NetSwitch = 0;  // bits 14-8 of every port-address
  std::uint8_t SubSwitch = 0;  // bits 7-4
  std::uint8_t OemHi = 0;
  std::uint8_t OemLo = 0;
  std::uint8_t UbeaVersion = 0;
  std::uint8_t Status1 = 0;
  std::uint8_t EstaManLo = 0;  // the low byte comes first on the wire
  std::uint8_t EstaManHi = 0;
  std::string ShortName;
  std::string LongName;
  std::string NodeReport;
  std::uint8_t NumPortsHi = 0;
  std::uint8_t NumPortsLo = 0;
  Ports PortTypes{};  // 0x80: output from Art-Net, 0x40: input to Art-Net
  Ports GoodInput{};
  Ports GoodOutputA{};
  Ports SwIn{};   // bits 3-0 of each input port's port-address
  Ports SwOut{};  // bits 3-0 of each output port's port-address
  std::uint8_t AcnPriority = 0;
  std::uint8_t SwMacro = 0;
  std::uint8_t SwRemote = 0;
  std::uint8_t Spare1 = 0;
  std::uint8_t Spare2 = 0;
  std::uint8_t Spare3 = 0;
  std::uint8_t Style = 0;
  std::array<std::uint8_t, 6> MAC{};
  std::array<std::uint8_t, 4> BindIp{};
  std::uint8_t BindIndex = 0;
  std::uint8_t Status2 = 0;
  Ports GoodOutputB{};
  std::uint8_t Status3 = 0;
  std::array<std::uint8_t, 6> DefaultRespUID{};
  std::uint8_t UserHi = 0;
  std::uint8_t UserLo = 0;
  std::uint8_t RefreshRateHi = 0;
  std::uint8_t RefreshRateLo = 0;
  std::array<std::uint8_t, 11> Filler{};

  PacketID GetID() const override { return ID; }
  std::uint16_t GetOpCode() const override { return OpCode; }
  std::uint16_t GetProtVer() const override { return kProtocolVersion; }
  velmora::Result<Bytes> MarshalBinary() const override;
  velmora::Error UnmarshalBinary(std::span<const std::uint8_t> data) override;
};

// The cause of Decode's "unhandled opcode: %#x": an OpCode this codec has
// no record for (RDM, ArtAddress ...). Networks carry these on every
// packet, so a caller may want to tell them from malformed packets.
const velmora::Error& ErrUnhandledOpCode();

// Picks the record by OpCode and fills it; the record's own error is
// returned unchanged.
velmora::Result<std::shared_ptr<ArtNetPacket>> Decode(std::span<const std::uint8_t> data);

}  // namespace artnet
