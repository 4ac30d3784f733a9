// PosiStageNet chunk records, as read from the wire. A packet is one chunk;
// a chunk is a 4-byte header (id, 15-bit data length, sub-chunk flag) and
// its data. Every record keeps its own Chunk; an absent sub-chunk is nullopt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psn {

inline constexpr std::size_t kChunkHeaderSize = 4;
inline constexpr std::size_t kMaxChunkDataLen = 0x7FFF;

inline constexpr std::uint16_t kInfoPacketId = 0x6756;
inline constexpr std::uint16_t kDataPacketId = 0x6755;

// Inside an info or data packet.
inline constexpr std::uint16_t kPacketHeaderId = 0x0000;
inline constexpr std::uint16_t kInfoSystemNameId = 0x0001;
inline constexpr std::uint16_t kInfoTrackerListId = 0x0002;
inline constexpr std::uint16_t kDataTrackerListId = 0x0001;
// Inside an info tracker.
inline constexpr std::uint16_t kInfoTrackerNameId = 0x0000;
// Inside a data tracker.
inline constexpr std::uint16_t kDataTrackerPosId = 0x0000;
inline constexpr std::uint16_t kDataTrackerSpeedId = 0x0001;
inline constexpr std::uint16_t kDataTrackerOriId = 0x0002;
inline constexpr std::uint16_t kDataTrackerStatusId = 0x0003;
inline constexpr std::uint16_t kDataTrackerAccelId = 0x0004;
inline constexpr std::uint16_t kDataTrackerTrgtPosId = 0x0005;
inline constexpr std::uint16_t kDataTrackerTimestampId = 0x0006;

namespace chunks {

struct ChunkHeader {
  std::uint16_t Id = 0;
  std::uint16_t DataLen = 0;  // 0 to kMaxChunkDataLen
  bool HasSubchunks = false;

  bool operator==(const ChunkHeader&) const = default;
};

struct Chunk {
  std::vector<std::uint8_t> ChunkData;  // DataLen bytes, owned
  ChunkHeader Header;

  bool operator==(const Chunk&) const = default;
};

struct PacketHeaderChunk {
  ::psn::chunks::Chunk Chunk;
  std::uint64_t PacketTimestamp = 0;
  std::uint8_t VersionHigh = 0;
  std::uint8_t VersionLow = 0;
  std::uint8_t FrameId = 0;
  std::uint8_t FramePacketCount = 0;
};

struct InfoSystemNameChunk {
  ::psn::chunks::Chunk Chunk;
  std::string SystemName;
};

struct InfoTrackerNameChunk {
  ::psn::chunks::Chunk Chunk;
  std::string TrackerName;
};

// Its tracker id is Chunk.Header.Id.
struct InfoTrackerChunk {
  ::psn::chunks::Chunk Chunk;
  std::optional<InfoTrackerNameChunk> TrackerName;
};

struct InfoTrackerListChunk {
  ::psn::chunks::Chunk Chunk;
  std::vector<InfoTrackerChunk> Trackers;  // wire order
};

struct InfoPacketChunk {
  ::psn::chunks::Chunk Chunk;
  std::optional<PacketHeaderChunk> PacketHeader;
  std::optional<InfoSystemNameChunk> SystemName;
  std::optional<InfoTrackerListChunk> TrackerList;
};

struct DataTrackerXYZChunk {
  ::psn::chunks::Chunk Chunk;
  float X = 0;
  float Y = 0;
  float Z = 0;
};

struct DataTrackerStatusChunk {
  ::psn::chunks::Chunk Chunk;
  float Validity = 0;
};

struct DataTrackerTimestampChunk {
  ::psn::chunks::Chunk Chunk;
  std::uint64_t Timestamp = 0;
};

// Its tracker id is Chunk.Header.Id.
struct DataTrackerChunk {
  ::psn::chunks::Chunk Chunk;
  std::optional<DataTrackerXYZChunk> Pos;
  std::optional<DataTrackerXYZChunk> Speed;
  std::optional<DataTrackerXYZChunk> Ori;
  std::optional<DataTrackerStatusChunk> Status;
  std::optional<DataTrackerXYZChunk> Accel;
  std::optional<DataTrackerXYZChunk> TrgtPos;
  std::optional<DataTrackerTimestampChunk> Timestamp;
};

struct DataTrackerListChunk {
  ::psn::chunks::Chunk Chunk;
  std::vector<DataTrackerChunk> Trackers;  // wire order
};

struct DataPacketChunk {
  ::psn::chunks::Chunk Chunk;
  std::optional<PacketHeaderChunk> PacketHeader;
  std::optional<DataTrackerListChunk> TrackerList;
};

}  // namespace chunks
}  // namespace psn
