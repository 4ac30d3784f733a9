/*
 * Builds the little-endian wire form of chunks. Leaf chunks write a header and their floats,
 * integer or name into a new vector, while tracker chunks wrap bytes that an earlier encoder call
 * returned, so callers work from the inside out: sub-chunks first, then the chunk around them.
 * Every header goes through putHeader, which packs the length and the sub-chunk flag into one
 * word.
 */
#include "codecs/psn/encoders.hpp"

#include <algorithm>
#include <bit>

namespace psn::encoders {

namespace {

void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the float's bit pattern unchanged, low byte first, so 1.0f becomes 00 00 80 3F.
void putF32(Bytes& out, float v) { putU32(out, std::bit_cast<std::uint32_t>(v)); }

void putHeader(Bytes& out, std::uint16_t id, std::size_t dataLen, bool hasSubchunks) {
  putU16(out, id);
  // The low 15 bits hold the length and the top bit the sub-chunk flag: 20 bytes of sub-chunks
  // give 0x8014, written as 14 80. The mask keeps an oversized length from spilling into the flag.
  putU16(out, static_cast<std::uint16_t>((dataLen & kMaxChunkDataLen) | (hasSubchunks ? 0x8000 : 0)));
}

Bytes xyz(std::uint16_t id, float x, float y, float z) {
  Bytes out;
  out.reserve(kChunkHeaderSize + 12);
  putHeader(out, id, 12, false);
  putF32(out, x);
  putF32(out, y);
  putF32(out, z);
  return out;
}

Bytes container(std::uint16_t id, std::span<const std::uint8_t> data, bool hasSubchunks) {
  // The cut comes before the header so that the length word matches the bytes that follow; masking
  // alone would wrap a length of 32768 to 0.
  data = data.first(std::min(data.size(), kMaxChunkDataLen));
  Bytes out;
  out.reserve(kChunkHeaderSize + data.size());
  putHeader(out, id, data.size(), hasSubchunks);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

Bytes EncodeChunk(const chunks::ChunkHeader& header, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(kChunkHeaderSize + data.size());
  // The length word comes from header.DataLen, not from data.size(), so the caller has to keep the
  // two equal.
  putHeader(out, header.Id, header.DataLen, header.HasSubchunks);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes EncodeDataTrackerPosChunk(float x, float y, float z) { return xyz(kDataTrackerPosId, x, y, z); }
Bytes EncodeDataTrackerSpeedChunk(float x, float y, float z) { return xyz(kDataTrackerSpeedId, x, y, z); }
Bytes EncodeDataTrackerOriChunk(float x, float y, float z) { return xyz(kDataTrackerOriId, x, y, z); }
Bytes EncodeDataTrackerAccelChunk(float x, float y, float z) { return xyz(kDataTrackerAccelId, x, y, z); }
Bytes EncodeDataTrackerTrgtPosChunk(float x, float y, float z) { return xyz(kDataTrackerTrgtPosId, x, y, z); }

Bytes EncodeDataTrackerStatusChunk(float validity) {
  Bytes out;
  out.reserve(kChunkHeaderSize + 4);
  putHeader(out, kDataTrackerStatusId, 4, false);
  putF32(out, validity);
  return out;
}

Bytes EncodeDataTrackerTimestampChunk(std::uint64_t value) {
  Bytes out;
  out.reserve(kChunkHeaderSize + 8);
  putHeader(out, kDataTrackerTimestampId, 8, false);
  putU64(out, value);
  return out;
}

Bytes EncodeDataTrackerChunk(std::uint16_t trackerId, std::span<const std::uint8_t> subchunks) {
  return container(trackerId, subchunks, !subchunks.empty());
}

Bytes EncodeInfoTrackerChunk(std::uint16_t trackerId, std::span<const std::uint8_t> nameChunk) {
  return container(trackerId, nameChunk, true);
}

Bytes EncodeInfoTrackerNameChunk(std::string_view name) {
  name = name.substr(0, kMaxChunkDataLen - kChunkHeaderSize);
  Bytes out;
  out.reserve(kChunkHeaderSize + name.size());
  putHeader(out, kInfoTrackerNameId, name.size(), false);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

}  // namespace psn::encoders
