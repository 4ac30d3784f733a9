/*
 * Picks a chunk reader by the datagram's top-level id, then files the decoded packet by frame id
 * in one of two tables, info or data. Once a frame holds as many packets as its newest one
 * announces, the whole frame goes in arrival order to updateInfo or updateData. Both work on the
 * shared Trackers map, and whichever first meets a tracker id creates its entry.
 */
#include "codecs/psn/decoder.hpp"

#include <algorithm>

#include "codecs/psn/decoders.hpp"

namespace psn {

template <typename Packet>
std::vector<Packet> Decoder::FrameTable<Packet>::Add(Packet packet, std::uint8_t frameId,
                                                     std::uint8_t packetCount) {
  auto it = frames.find(frameId);
  if (it == frames.end()) {
    if (frames.size() >= kMaxPendingFrames) {
      auto stalest = std::min_element(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
        return a.second.lastFed < b.second.lastFed;
      });
      frames.erase(stalest);
    }
    it = frames.emplace(frameId, Frame{}).first;
  }
  Frame& frame = it->second;
  // Making room before the push keeps the list at 255 packets or fewer.
  if (frame.packets.size() >= kMaxPacketsPerFrame) frame.packets.erase(frame.packets.begin());
  frame.packets.push_back(std::move(packet));
  frame.lastFed = ++clock;
  // Compares with the count in the packet just filed. The list holds at least that packet, so a
  // count of 0 never matches.
  if (frame.packets.size() != packetCount) return {};
  // The packets must be moved out first, because erasing the entry destroys what frame refers to.
  std::vector<Packet> complete = std::move(frame.packets);
  frames.erase(it);
  return complete;
}

velmora::Error Decoder::Decode(std::span<const std::uint8_t> data) {
  // The top-level header is checked without copying the packet; the
  // chunk reader words the failure.
  if (data.size() < kChunkHeaderSize) return decoders::DecodeChunk(data).error();
  // Ids are little-endian: bytes 56 67 read as 0x6756, an info packet.
  auto id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  std::size_t dataLen = (data[2] | (data[3] << 8)) & kMaxChunkDataLen;
  if (dataLen > data.size() - kChunkHeaderSize) return decoders::DecodeChunk(data).error();
  if (id == kInfoPacketId) {
    auto packet = decoders::DecodeInfoPacketChunk(data);
    if (!packet) return packet.error();
    if (!packet->PacketHeader) return velmora::Error::New("info packet has no packet header");
    // Both numbers are copied out before the packet is moved into Add.
    auto frameId = packet->PacketHeader->FrameId;
    auto count = packet->PacketHeader->FramePacketCount;
    auto frame = infoPacketFrames.Add(std::move(packet).value(), frameId, count);
    if (!frame.empty()) updateInfo(frame);
  } else if (id == kDataPacketId) {
    auto packet = decoders::DecodeDataPacketChunk(data);
    if (!packet) return packet.error();
    if (!packet->PacketHeader) return velmora::Error::New("data packet has no packet header");
    auto frameId = packet->PacketHeader->FrameId;
    auto count = packet->PacketHeader->FramePacketCount;
    auto frame = dataPacketFrames.Add(std::move(packet).value(), frameId, count);
    if (!frame.empty()) updateData(frame);
  }
  // Other top-level chunks are not ours to read.
  return {};
}

void Decoder::updateInfo(const std::vector<chunks::InfoPacketChunk>& frame) {
  for (const auto& packet : frame) {
    if (packet.SystemName) SystemName = packet.SystemName->SystemName;
    if (!packet.TrackerList) continue;
    for (const auto& chunk : packet.TrackerList->Trackers) {
      // Indexing adds a null entry for a new id, which the else branch fills at once.
      auto& tracker = Trackers[chunk.Chunk.Header.Id];
      if (tracker) {
        tracker->UpdateInfo(chunk);
      } else {
        tracker = TrackerFromInfo(chunk);
      }
    }
  }
}

void Decoder::updateData(const std::vector<chunks::DataPacketChunk>& frame) {
  for (const auto& packet : frame) {
    if (!packet.TrackerList) continue;
    for (const auto& chunk : packet.TrackerList->Trackers) {
      auto& tracker = Trackers[chunk.Chunk.Header.Id];
      if (tracker) {
        // Changes the existing record in place, so holders of the shared pointer see the update.
        tracker->UpdateData(chunk);
      } else {
        tracker = TrackerFromData(chunk);
      }
    }
  }
}

std::shared_ptr<Decoder> NewDecoder() { return std::make_shared<Decoder>(); }

}  // namespace psn
