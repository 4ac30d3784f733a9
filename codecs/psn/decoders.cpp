#include "codecs/psn/decoders.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "codecs/psn/log.hpp"

namespace psn::decoders {

namespace {

using velmora::Error;
using velmora::Result;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint64_t u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float f32(const std::uint8_t* p) {
  std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                       (std::uint32_t{p[3]} << 24);
  return std::bit_cast<float>(bits);
}

// What a container does with one sub-chunk: unknown ids end its walk.
struct Step {
  bool known = true;
  Error err;
};

// Walks the sub-chunks of a container. Each reader gets the bytes from the
// sub-chunk's start to the container's end, so it cannot reach beyond the
// container however its length word lies.
template <typename Visit>
Error forEachSubchunk(const chunks::Chunk& chunk, std::string_view unknownMessage, Visit visit) {
  if (!chunk.Header.HasSubchunks || chunk.Header.DataLen == 0) return {};
  Bytes data(chunk.ChunkData);
  std::size_t offset = 0;
  while (offset < data.size()) {
    Bytes rest = data.subspan(offset);
    if (rest.size() < kChunkHeaderSize) return Error::New("chunk must be at least 4 bytes");
    std::uint16_t id = u16(rest.data());
    Step step = visit(id, rest);
    if (step.err) return step.err;
    if (!step.known) {
      detail::logError(unknownMessage, id);
      return {};
    }
    offset += kChunkHeaderSize + (u16(rest.data() + 2) & kMaxChunkDataLen);
  }
  return {};
}

// Stores a sub-chunk's record, a later one of the same kind replacing it.
template <typename Record>
Step keep(Result<Record> result, std::optional<Record>& slot) {
  if (!result) return {true, result.error()};
  slot = std::move(result).value();
  return {};
}

template <typename Record>
Step append(Result<Record> result, std::vector<Record>& list) {
  if (!result) return {true, result.error()};
  list.push_back(std::move(result).value());
  return {};
}

}  // namespace

Result<chunks::Chunk> DecodeChunk(Bytes data) {
  if (data.size() < kChunkHeaderSize) return Error::New("chunk must be at least 4 bytes");
  chunks::Chunk chunk;
  chunk.Header.Id = u16(data.data());
  std::uint16_t word = u16(data.data() + 2);
  chunk.Header.DataLen = static_cast<std::uint16_t>(word & kMaxChunkDataLen);
  chunk.Header.HasSubchunks = (word & 0x8000) != 0;
  std::size_t available = data.size() - kChunkHeaderSize;
  if (chunk.Header.DataLen > available) {
    return Error::New("chunk data length " + std::to_string(chunk.Header.DataLen) + " exceeds the " +
                      std::to_string(available) + " bytes after its header");
  }
  chunk.ChunkData.assign(data.begin() + kChunkHeaderSize, data.begin() + kChunkHeaderSize + chunk.Header.DataLen);
  return chunk;
}

Result<chunks::PacketHeaderChunk> DecodePacketHeaderChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  if (chunk->Header.DataLen < 12) return Error::New("PACKET_HEADER chunk must be at least 12 bytes");
  chunks::PacketHeaderChunk out;
  const std::uint8_t* p = chunk->ChunkData.data();
  out.PacketTimestamp = u64(p);
  out.VersionHigh = p[8];
  out.VersionLow = p[9];
  out.FrameId = p[10];
  out.FramePacketCount = p[11];
  out.Chunk = std::move(chunk).value();
  return out;
}

Result<chunks::InfoPacketChunk> DecodeInfoPacketChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::InfoPacketChunk out;
  out.Chunk = std::move(chunk).value();
  auto err = forEachSubchunk(out.Chunk, "unhandled info packet id", [&](std::uint16_t id, Bytes rest) -> Step {
    switch (id) {
      case kPacketHeaderId:
        return keep(DecodePacketHeaderChunk(rest), out.PacketHeader);
      case kInfoSystemNameId:
        return keep(DecodeInfoSystemNameChunk(rest), out.SystemName);
      case kInfoTrackerListId:
        return keep(DecodeInfoTrackerListChunk(rest), out.TrackerList);
      default:
        return {false, {}};
    }
  });
  if (err) return err;
  return out;
}

Result<chunks::InfoSystemNameChunk> DecodeInfoSystemNameChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::InfoSystemNameChunk out;
  out.SystemName.assign(chunk->ChunkData.begin(), chunk->ChunkData.end());
  out.Chunk = std::move(chunk).value();
  return out;
}

Result<chunks::InfoTrackerListChunk> DecodeInfoTrackerListChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::InfoTrackerListChunk out;
  out.Chunk = std::move(chunk).value();
  // Every sub-chunk of the list is a tracker, its id being the tracker's.
  auto err = forEachSubchunk(out.Chunk, "", [&](std::uint16_t, Bytes rest) -> Step {
    return append(DecodeInfoTrackerChunk(rest), out.Trackers);
  });
  if (err) return err;
  return out;
}

Result<chunks::InfoTrackerChunk> DecodeInfoTrackerChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::InfoTrackerChunk out;
  out.Chunk = std::move(chunk).value();
  auto err =
      forEachSubchunk(out.Chunk, "unhandled info tracker chunk id", [&](std::uint16_t id, Bytes rest) -> Step {
        if (id != kInfoTrackerNameId) return {false, {}};
        return keep(DecodeInfoTrackerNameChunk(rest), out.TrackerName);
      });
  if (err) return err;
  return out;
}

Result<chunks::InfoTrackerNameChunk> DecodeInfoTrackerNameChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::InfoTrackerNameChunk out;
  out.TrackerName.assign(chunk->ChunkData.begin(), chunk->ChunkData.end());
  out.Chunk = std::move(chunk).value();
  return out;
}

Result<chunks::DataPacketChunk> DecodeDataPacketChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::DataPacketChunk out;
  out.Chunk = std::move(chunk).value();
  // Data packets share the info packet's wording for unknown ids.
  auto err = forEachSubchunk(out.Chunk, "unhandled info packet id", [&](std::uint16_t id, Bytes rest) -> Step {
    switch (id) {
      case kPacketHeaderId:
        return keep(DecodePacketHeaderChunk(rest), out.PacketHeader);
      case kDataTrackerListId:
        return keep(DecodeDataTrackerListChunk(rest), out.TrackerList);
      default:
        return {false, {}};
    }
  });
  if (err) return err;
  return out;
}

Result<chunks::DataTrackerListChunk> DecodeDataTrackerListChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::DataTrackerListChunk out;
  out.Chunk = std::move(chunk).value();
  auto err = forEachSubchunk(out.Chunk, "", [&](std::uint16_t, Bytes rest) -> Step {
    return append(DecodeDataTrackerChunk(rest), out.Trackers);
  });
  if (err) return err;
  return out;
}

Result<chunks::DataTrackerChunk> DecodeDataTrackerChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  chunks::DataTrackerChunk out;
  out.Chunk = std::move(chunk).value();
  auto err = forEachSubchunk(
      out.Chunk, "unhandled data tracker packet chunk id", [&](std::uint16_t id, Bytes rest) -> Step {
        switch (id) {
          case kDataTrackerPosId:
            return keep(DecodeDataTrackerXYZChunk(rest), out.Pos);
          case kDataTrackerSpeedId:
            return keep(DecodeDataTrackerXYZChunk(rest), out.Speed);
          case kDataTrackerOriId:
            return keep(DecodeDataTrackerXYZChunk(rest), out.Ori);
          case kDataTrackerStatusId:
            return keep(DecodeDataTrackerStatusChunk(rest), out.Status);
          case kDataTrackerAccelId:
            return keep(DecodeDataTrackerXYZChunk(rest), out.Accel);
          case kDataTrackerTrgtPosId:
            return keep(DecodeDataTrackerXYZChunk(rest), out.TrgtPos);
          case kDataTrackerTimestampId:
            return keep(DecodeDataTrackerTimestampChunk(rest), out.Timestamp);
          default:
            return {false, {}};
        }
      });
  if (err) return err;
  return out;
}

Result<chunks::DataTrackerXYZChunk> DecodeDataTrackerXYZChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  if (chunk->Header.DataLen < 12) return Error::New("DATA_TRACKER_XYZ chunk must be at least 12 bytes");
  chunks::DataTrackerXYZChunk out;
  const std::uint8_t* p = chunk->ChunkData.data();
  out.X = f32(p);
  out.Y = f32(p + 4);
  out.Z = f32(p + 8);
  out.Chunk = std::move(chunk).value();
  return out;
}

Result<chunks::DataTrackerStatusChunk> DecodeDataTrackerStatusChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  if (chunk->Header.DataLen < 4) return Error::New("DATA_TRACKER_STATUS chunk must be at least 4 bytes");
  chunks::DataTrackerStatusChunk out;
  out.Validity = f32(chunk->ChunkData.data());
  out.Chunk = std::move(chunk).value();
  return out;
}

Result<chunks::DataTrackerTimestampChunk> DecodeDataTrackerTimestampChunk(Bytes data) {
  auto chunk = DecodeChunk(data);
  if (!chunk) return chunk.error();
  if (chunk->Header.DataLen < 8) return Error::New("DATA_TRACKER_TIMESTAMP chunk must be at least 8 bytes");
  chunks::DataTrackerTimestampChunk out;
  out.Timestamp = u64(chunk->ChunkData.data());
  out.Chunk = std::move(chunk).value();
  return out;
}

}  // namespace psn::decoders
