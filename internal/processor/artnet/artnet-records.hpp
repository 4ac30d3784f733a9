// Art-Net packets as payloads ("*artnet.ArtDmx", "*artnet.ArtPoll",
// "*artnet.ArtPollReply", "*artnet.ArtTimeCode"), held by reference, with the codec's fields in
// order and the ArtNetPacket methods by name.
#pragma once

#include <memory>

#include "codecs/artnet/artnet.hpp"
#include "base/value.hpp"

namespace velmora::processor {

// What every Art-Net payload shares, so that a processor can take any of
// them as an ArtNetPacket.
class ArtNetRecord : public Record {
 public:
  virtual const artnet::ArtNetPacket& Packet() const = 0;
};

// The codec's records cannot be Records themselves: ArtTimeCode's field
// Type would hide Record::Type().
template <typename P>
class ArtNetPacketRecord final : public ArtNetRecord {
 public:
  explicit ArtNetPacketRecord(std::shared_ptr<const P> packet) : packet_(std::move(packet)) {}
  const P& Get() const { return *packet_; }
  const artnet::ArtNetPacket& Packet() const override { return *packet_; }
  const RecordType& Type() const override;

 private:
  std::shared_ptr<const P> packet_;
};

template <>
const RecordType& ArtNetPacketRecord<artnet::ArtDmx>::Type() const;
template <>
const RecordType& ArtNetPacketRecord<artnet::ArtPoll>::Type() const;
template <>
const RecordType& ArtNetPacketRecord<artnet::ArtPollReply>::Type() const;
template <>
const RecordType& ArtNetPacketRecord<artnet::ArtTimeCode>::Type() const;

// The packet as a payload; nil for a packet type the codec does not have.
Value ArtNetPacketValue(std::shared_ptr<const artnet::ArtNetPacket> packet);
// The packet a value holds, or null for any other kind.
const artnet::ArtNetPacket* AsArtNetPacket(const Value& v);

}  // namespace velmora::processor
