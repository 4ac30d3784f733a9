/*
 * Turns bytes into nested chunk records. Each public function runs decode, which calls the read
 * overload for its record; that overload first reads the plain chunk, header and data copy, and
 * then takes its fields from the copy. Containers pass the copy to forEachSubchunk, whose visitor
 * picks a slot or list by id and calls read again through keep or append, so nesting is followed
 * by recursion. The first error stops all levels and discards the record, whereas an unknown id
 * only ends the walk of its own container.
 */
#include "codecs/psn/decoders.hpp"

#include <bit>
#include <string>

#include "codecs/psn/log.hpp"

namespace psn::decoders {

namespace {

using velmora::Error;
using velmora::Result;

// Assembles the number byte by byte, least significant first, so neither the host's byte order nor
// the alignment of p matters. The caller must have checked that 2 bytes are there.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Goes from the last byte down, so p[0] ends up lowest: 01 followed by seven zero bytes gives 1.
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

// The readers fill records in place: a tracker list holds deep records, and
// building each sub-record apart and moving it up costs more than the read.
Error read(Bytes data, chunks::Chunk& out);
// These declarations have to stand above keep, append and decode. Those templates find read by
// ordinary lookup, which sees only what is declared before them, and argument-dependent lookup
// searches psn::chunks, not this namespace. The reader for a new record needs its line here.
Error read(Bytes data, chunks::PacketHeaderChunk& out);
Error read(Bytes data, chunks::InfoSystemNameChunk& out);
Error read(Bytes data, chunks::InfoTrackerNameChunk& out);
Error read(Bytes data, chunks::InfoTrackerChunk& out);
Error read(Bytes data, chunks::InfoTrackerListChunk& out);
Error read(Bytes data, chunks::InfoPacketChunk& out);
Error read(Bytes data, chunks::DataTrackerXYZChunk& out);
Error read(Bytes data, chunks::DataTrackerStatusChunk& out);
Error read(Bytes data, chunks::DataTrackerTimestampChunk& out);
Error read(Bytes data, chunks::DataTrackerChunk& out);
Error read(Bytes data, chunks::DataTrackerListChunk& out);
Error read(Bytes data, chunks::DataPacketChunk& out);

// Base of all other readers. Bytes after the announced length are ignored, which lets a sub-chunk
// be read from a span that also holds its siblings. The second word holds length and flag
// together: 0x8010 means 16 bytes of data with sub-chunks.
Error read(Bytes data, chunks::Chunk& out) {
  if (data.size() < kChunkHeaderSize) return Error::New("chunk must be at least 4 bytes");
  out.Header.Id = u16(data.data());
  std::uint16_t word = u16(data.data() + 2);
  out.Header.DataLen = static_cast<std::uint16_t>(word & kMaxChunkDataLen);
  out.Header.HasSubchunks = (word & 0x8000) != 0;
  std::size_t available = data.size() - kChunkHeaderSize;
  // Has to precede the copy below, whose end is computed from the announced length.
  if (out.Header.DataLen > available) {
    return Error::New("chunk data length " + std::to_string(out.Header.DataLen) + " exceeds the " +
                      std::to_string(available) + " bytes after its header");
  }
  out.ChunkData.assign(data.begin() + kChunkHeaderSize, data.begin() + kChunkHeaderSize + out.Header.DataLen);
  return {};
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
  // Without the flag the data is left uninterpreted, which is no error: the record simply has no
  // sub-records.
  if (!chunk.Header.HasSubchunks || chunk.Header.DataLen == 0) return {};
  // A view of the container's own ChunkData, so a visitor may fill other members of the record but
  // must not change that vector during the walk.
  Bytes data(chunk.ChunkData);
  std::size_t offset = 0;
  while (offset < data.size()) {
    Bytes rest = data.subspan(offset);
    // One to three bytes left over cannot form a header and fail the whole container.
    if (rest.size() < kChunkHeaderSize) return Error::New("chunk must be at least 4 bytes");
    std::uint16_t id = u16(rest.data());
    Step step = visit(id, rest);
    if (step.err) return step.err;
    // What was read before the unknown id is kept, later siblings are not looked at, and the
    // container still counts as read.
    if (!step.known) {
      detail::logError(unknownMessage, id);
      return {};
    }
    // Steps over header and data: a position chunk with 12 bytes of data moves the offset by 16.
    // An empty sub-chunk still moves it by 4, so the loop always ends. The reader called by visit
    // has already checked that this length fits.
    offset += kChunkHeaderSize + (u16(rest.data() + 2) & kMaxChunkDataLen);
  }
  return {};
}

// Sub-chunks a walk will visit at most, so that lists of trackers grow once.
std::size_t countSubchunks(const chunks::Chunk& chunk) {
  if (!chunk.Header.HasSubchunks) return 0;
  std::size_t n = 0;
  // Reads only headers and does not check lengths: one that points past the end just stops the
  // count, and the real walk reports it. Each step covers at least 4 bytes, so 32767 bytes of data
  // count as 8191 at most, which bounds the reservation.
  for (std::size_t offset = 0; offset + kChunkHeaderSize <= chunk.ChunkData.size(); ++n) {
    offset += kChunkHeaderSize + (u16(chunk.ChunkData.data() + offset + 2) & kMaxChunkDataLen);
  }
  return n;
}

// A later sub-chunk of the same kind replaces an earlier one.
template <typename Record>
Step keep(Bytes data, std::optional<Record>& slot) {
  // emplace destroys any earlier record and makes a fresh one, so no field of the old one
  // survives. If read fails, the slot keeps a half-filled record, but the error makes decode drop
  // everything.
  return {true, read(data, slot.emplace())};
}

// The new element is filled where it lies in the list; the reference stays good because nothing
// else is added to this list while read runs.
template <typename Record>
Step append(Bytes data, std::vector<Record>& list) {
  return {true, read(data, list.emplace_back())};
}

Error read(Bytes data, chunks::PacketHeaderChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  // 8 bytes of timestamp and four single bytes make 12. A longer chunk is accepted, and its extra
  // bytes remain only in ChunkData.
  if (out.Chunk.Header.DataLen < 12) return Error::New("PACKET_HEADER chunk must be at least 12 bytes");
  const std::uint8_t* p = out.Chunk.ChunkData.data();
  out.PacketTimestamp = u64(p);
  out.VersionHigh = p[8];
  out.VersionLow = p[9];
  out.FrameId = p[10];
  out.FramePacketCount = p[11];
  return {};
}

Error read(Bytes data, chunks::InfoSystemNameChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  // The name is all of the data, byte for byte: zero bytes are kept, the encoding is not checked,
  // and no data gives an empty name.
  out.SystemName.assign(out.Chunk.ChunkData.begin(), out.Chunk.ChunkData.end());
  return {};
}

Error read(Bytes data, chunks::InfoTrackerNameChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  out.TrackerName.assign(out.Chunk.ChunkData.begin(), out.Chunk.ChunkData.end());
  return {};
}

Error read(Bytes data, chunks::InfoTrackerChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  return forEachSubchunk(out.Chunk, "unhandled info tracker chunk id", [&](std::uint16_t id, Bytes rest) -> Step {
    if (id != kInfoTrackerNameId) return {false, {}};
    return keep(rest, out.TrackerName);
  });
}

Error read(Bytes data, chunks::InfoTrackerListChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  // Needs the chunk read above, since the count comes from its data. Without it, growing the list
  // would move the trackers already read.
  out.Trackers.reserve(countSubchunks(out.Chunk));
  // Every sub-chunk of the list is a tracker, its id being the tracker's.
  return forEachSubchunk(out.Chunk, "", [&](std::uint16_t, Bytes rest) { return append(rest, out.Trackers); });
}

// Sub-chunks may come in any order, and an absent one leaves its field empty without an error; it
// is Decoder::Decode that insists on the packet header.
Error read(Bytes data, chunks::InfoPacketChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  return forEachSubchunk(out.Chunk, "unhandled info packet id", [&](std::uint16_t id, Bytes rest) -> Step {
    switch (id) {
      case kPacketHeaderId:
        return keep(rest, out.PacketHeader);
      case kInfoSystemNameId:
        return keep(rest, out.SystemName);
      case kInfoTrackerListId:
        return keep(rest, out.TrackerList);
      default:
        return {false, {}};
    }
  });
}

// Serves five sub-chunks of a data tracker: position, speed, orientation, acceleration and target
// position. Its error text therefore does not tell which of them was too short.
Error read(Bytes data, chunks::DataTrackerXYZChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  if (out.Chunk.Header.DataLen < 12) return Error::New("DATA_TRACKER_XYZ chunk must be at least 12 bytes");
  const std::uint8_t* p = out.Chunk.ChunkData.data();
  out.X = f32(p);
  out.Y = f32(p + 4);
  out.Z = f32(p + 8);
  return {};
}

// The float is taken as it comes, with no range check, so NaN or a value outside 0 to 1 is passed
// on.
Error read(Bytes data, chunks::DataTrackerStatusChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  if (out.Chunk.Header.DataLen < 4) return Error::New("DATA_TRACKER_STATUS chunk must be at least 4 bytes");
  out.Validity = f32(out.Chunk.ChunkData.data());
  return {};
}

Error read(Bytes data, chunks::DataTrackerTimestampChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  if (out.Chunk.Header.DataLen < 8) return Error::New("DATA_TRACKER_TIMESTAMP chunk must be at least 8 bytes");
  out.Timestamp = u64(out.Chunk.ChunkData.data());
  return {};
}

// Fields already read stay set when an unknown id ends the walk, while those that would have
// followed it stay empty.
Error read(Bytes data, chunks::DataTrackerChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  return forEachSubchunk(
      out.Chunk, "unhandled data tracker packet chunk id", [&](std::uint16_t id, Bytes rest) -> Step {
        switch (id) {
          case kDataTrackerPosId:
            return keep(rest, out.Pos);
          case kDataTrackerSpeedId:
            return keep(rest, out.Speed);
          case kDataTrackerOriId:
            return keep(rest, out.Ori);
          case kDataTrackerStatusId:
            return keep(rest, out.Status);
          case kDataTrackerAccelId:
            return keep(rest, out.Accel);
          case kDataTrackerTrgtPosId:
            return keep(rest, out.TrgtPos);
          case kDataTrackerTimestampId:
            return keep(rest, out.Timestamp);
          default:
            return {false, {}};
        }
      });
}

Error read(Bytes data, chunks::DataTrackerListChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  out.Trackers.reserve(countSubchunks(out.Chunk));
  // append reports each id as known, so the walk of a list never ends early and its message goes
  // unused.
  return forEachSubchunk(out.Chunk, "", [&](std::uint16_t, Bytes rest) { return append(rest, out.Trackers); });
}

// Ids have meaning only within their container: 0x0001 is the tracker list here but the system
// name in an info packet.
Error read(Bytes data, chunks::DataPacketChunk& out) {
  if (auto err = read(data, out.Chunk)) return err;
  // Data packets share the info packet's wording for unknown ids.
  return forEachSubchunk(out.Chunk, "unhandled info packet id", [&](std::uint16_t id, Bytes rest) -> Step {
    switch (id) {
      case kPacketHeaderId:
        return keep(rest, out.PacketHeader);
      case kDataTrackerListId:
        return keep(rest, out.TrackerList);
      default:
        return {false, {}};
    }
  });
}

// A caller gets either the complete record or the error; a partly filled one goes away with the
// local variable.
template <typename Record>
Result<Record> decode(Bytes data) {
  Record out;
  if (auto err = read(data, out)) return err;
  return out;
}

}  // namespace

// Reads one level only: sub-chunks stay as raw bytes in ChunkData.
Result<chunks::Chunk> DecodeChunk(Bytes data) { return decode<chunks::Chunk>(data); }
Result<chunks::PacketHeaderChunk> DecodePacketHeaderChunk(Bytes data) {
  return decode<chunks::PacketHeaderChunk>(data);
}
// Does not compare the chunk's own id with the info packet id, so the caller has to choose the
// function by id first, as Decoder::Decode does.
Result<chunks::InfoPacketChunk> DecodeInfoPacketChunk(Bytes data) { return decode<chunks::InfoPacketChunk>(data); }
Result<chunks::InfoSystemNameChunk> DecodeInfoSystemNameChunk(Bytes data) {
  return decode<chunks::InfoSystemNameChunk>(data);
}
Result<chunks::InfoTrackerListChunk> DecodeInfoTrackerListChunk(Bytes data) {
  return decode<chunks::InfoTrackerListChunk>(data);
}
Result<chunks::InfoTrackerChunk> DecodeInfoTrackerChunk(Bytes data) { return decode<chunks::InfoTrackerChunk>(data); }
Result<chunks::InfoTrackerNameChunk> DecodeInfoTrackerNameChunk(Bytes data) {
  return decode<chunks::InfoTrackerNameChunk>(data);
}
// Leaves the top-level id unchecked as well; bytes of an info packet would be read by the data
// packet's rules.
Result<chunks::DataPacketChunk> DecodeDataPacketChunk(Bytes data) { return decode<chunks::DataPacketChunk>(data); }
Result<chunks::DataTrackerListChunk> DecodeDataTrackerListChunk(Bytes data) {
  return decode<chunks::DataTrackerListChunk>(data);
}
Result<chunks::DataTrackerChunk> DecodeDataTrackerChunk(Bytes data) { return decode<chunks::DataTrackerChunk>(data); }
Result<chunks::DataTrackerXYZChunk> DecodeDataTrackerXYZChunk(Bytes data) {
  return decode<chunks::DataTrackerXYZChunk>(data);
}
Result<chunks::DataTrackerStatusChunk> DecodeDataTrackerStatusChunk(Bytes data) {
  return decode<chunks::DataTrackerStatusChunk>(data);
}
Result<chunks::DataTrackerTimestampChunk> DecodeDataTrackerTimestampChunk(Bytes data) {
  return decode<chunks::DataTrackerTimestampChunk>(data);
}

}  // namespace psn::decoders
