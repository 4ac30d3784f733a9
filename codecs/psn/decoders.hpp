// Chunk readers. Each takes the bytes that begin with its chunk (anything
// after the chunk is not looked at) and never reads past them: a data length
// running past the bytes given is an error.
#pragma once

#include <cstdint>
#include <span>

#include "codecs/psn/chunks.hpp"
#include "base/error.hpp"

namespace psn::decoders {

using Bytes = std::span<const std::uint8_t>;

// The header and a copy of the chunk's data.
velmora::Result<chunks::Chunk> DecodeChunk(Bytes data);

velmora::Result<chunks::PacketHeaderChunk> DecodePacketHeaderChunk(Bytes data);
velmora::Result<chunks::InfoPacketChunk> DecodeInfoPacketChunk(Bytes data);
velmora::Result<chunks::InfoSystemNameChunk> DecodeInfoSystemNameChunk(Bytes data);
velmora::Result<chunks::InfoTrackerListChunk> DecodeInfoTrackerListChunk(Bytes data);
velmora::Result<chunks::InfoTrackerChunk> DecodeInfoTrackerChunk(Bytes data);
velmora::Result<chunks::InfoTrackerNameChunk> DecodeInfoTrackerNameChunk(Bytes data);
velmora::Result<chunks::DataPacketChunk> DecodeDataPacketChunk(Bytes data);
velmora::Result<chunks::DataTrackerListChunk> DecodeDataTrackerListChunk(Bytes data);
velmora::Result<chunks::DataTrackerChunk> DecodeDataTrackerChunk(Bytes data);
velmora::Result<chunks::DataTrackerXYZChunk> DecodeDataTrackerXYZChunk(Bytes data);
velmora::Result<chunks::DataTrackerStatusChunk> DecodeDataTrackerStatusChunk(Bytes data);
velmora::Result<chunks::DataTrackerTimestampChunk> DecodeDataTrackerTimestampChunk(Bytes data);

}  // namespace psn::decoders
