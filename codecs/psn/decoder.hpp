// Reads PosiStageNet datagrams into a table of trackers, putting back
// together frames that the sender split over several packets. Not thread
// safe: one receiving task calls Decode and reads Trackers between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codecs/psn/chunks.hpp"
#include "codecs/psn/tracker.hpp"
#include "base/error.hpp"

namespace psn {

// Frames that never complete (a lost packet, a packet count of 0) would
// otherwise pile up: each table keeps the kMaxPendingFrames most recently
// fed frame ids and drops the least recently fed one to make room.
inline constexpr std::size_t kMaxPendingFrames = 8;
// A frame can announce at most 255 packets; a longer list could never
// complete, so the oldest packet of a frame makes room beyond that.
inline constexpr std::size_t kMaxPacketsPerFrame = 255;

class Decoder {
 public:
  // Tracker id -> tracker. Entries are only added and changed, never
  // removed, and are the very records later frames change.
  std::map<std::uint16_t, std::shared_ptr<Tracker>> Trackers;
  // The system name of the last info packet applied that carried one.
  std::string SystemName;

  // Reads one datagram. Trackers and SystemName change only when a frame
  // completes; a datagram that fails to read leaves the decoder as it was.
  // A packet without a packet header cannot be filed under a frame and is
  // refused ("info packet has no packet header", "data packet has no packet
  // header"). Missing system names, tracker lists and tracker names are
  // skipped: the values they would have set stay as they are.
  velmora::Error Decode(std::span<const std::uint8_t> data);

  // Incomplete frames held, for watching the bounds above.
  std::size_t PendingInfoFrames() const { return infoPacketFrames.frames.size(); }
  std::size_t PendingDataFrames() const { return dataPacketFrames.frames.size(); }

 private:
  template <typename Packet>
  struct FrameTable {
    struct Frame {
      std::vector<Packet> packets;  // arrival order
      std::uint64_t lastFed = 0;
    };
    std::map<std::uint8_t, Frame> frames;
    std::uint64_t clock = 0;

    // Files the packet; returns the frame's packets once it is complete.
    std::vector<Packet> Add(Packet packet, std::uint8_t frameId, std::uint8_t packetCount);
  };

  void updateInfo(const std::vector<chunks::InfoPacketChunk>& frame);
  void updateData(const std::vector<chunks::DataPacketChunk>& frame);

  FrameTable<chunks::InfoPacketChunk> infoPacketFrames;
  FrameTable<chunks::DataPacketChunk> dataPacketFrames;
};

std::shared_ptr<Decoder> NewDecoder();

}  // namespace psn
