// Chunk writers for one tracker's data and info chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/psn/chunks.hpp"

namespace psn::encoders {

using Bytes = std::vector<std::uint8_t>;

// The header as given (DataLen is kept to its 15 bits) followed by data.
Bytes EncodeChunk(const chunks::ChunkHeader& header, std::span<const std::uint8_t> data);

// 16 bytes each: id, length 12, X, Y, Z.
Bytes EncodeDataTrackerPosChunk(float x, float y, float z);
Bytes EncodeDataTrackerSpeedChunk(float x, float y, float z);
Bytes EncodeDataTrackerOriChunk(float x, float y, float z);
Bytes EncodeDataTrackerAccelChunk(float x, float y, float z);
Bytes EncodeDataTrackerTrgtPosChunk(float x, float y, float z);
Bytes EncodeDataTrackerStatusChunk(float validity);         // 8 bytes
Bytes EncodeDataTrackerTimestampChunk(std::uint64_t value);  // 12 bytes

// A tracker chunk around already written sub-chunks; the sub-chunk flag is
// set when there are any. Sub-chunks beyond kMaxChunkDataLen bytes do not
// fit the length word and are cut off there.
Bytes EncodeDataTrackerChunk(std::uint16_t trackerId, std::span<const std::uint8_t> subchunks);
// The sub-chunk flag is always set, also around an empty name chunk.
Bytes EncodeInfoTrackerChunk(std::uint16_t trackerId, std::span<const std::uint8_t> nameChunk);
// Names are cut to kMaxChunkDataLen - 4 bytes so the enclosing info tracker
// chunk still fits its length word.
Bytes EncodeInfoTrackerNameChunk(std::string_view name);

}  // namespace psn::encoders
