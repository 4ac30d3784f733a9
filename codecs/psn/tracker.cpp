/*
 * Merges decoded chunks into a tracker and encodes the result back into chunks. Updates and
 * setters both fill optional parts, and a part once present stays present, so state builds up over
 * many packets. Encoding then writes just the parts that are present. Nothing here locks, so
 * threads that share a Tracker must synchronise themselves.
 */
#include "codecs/psn/tracker.hpp"


#include "codecs/psn/encoders.hpp"

namespace psn {

namespace {

void setXYZ(std::optional<XYZData>& field, float x, float y, float z) {
  // An empty optional must be given a value first, because writing through it would be undefined
  // behaviour.
  if (!field) field.emplace();
  field->X = x;
  field->Y = y;
  field->Z = z;
}

void mergeXYZ(std::optional<XYZData>& field, const std::optional<chunks::DataTrackerXYZChunk>& chunk) {
  // A part missing from the chunk keeps its last value instead of being cleared.
  if (chunk) setXYZ(field, chunk->X, chunk->Y, chunk->Z);
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& part) {
  out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

void Tracker::UpdateInfo(const chunks::InfoTrackerChunk& chunk) {
  // A tracker chunk carries the tracker's number in its header id; GetInfoChunk and GetDataChunk
  // write Id back to the same place.
  Id = chunk.Chunk.Header.Id;
  if (chunk.TrackerName) Name = chunk.TrackerName->TrackerName;
}

void Tracker::UpdateData(const chunks::DataTrackerChunk& chunk) {
  mergeXYZ(Pos, chunk.Pos);
  mergeXYZ(Speed, chunk.Speed);
  mergeXYZ(Ori, chunk.Ori);
  if (chunk.Status) Validity = chunk.Status->Validity;
  mergeXYZ(Accel, chunk.Accel);
  mergeXYZ(TrgtPos, chunk.TrgtPos);
  if (chunk.Timestamp) Timestamp = chunk.Timestamp->Timestamp;
}

std::vector<std::uint8_t> Tracker::GetDataChunk() const {
  std::vector<std::uint8_t> subchunks;
  // Enough for all seven parts without reallocating: five XYZ chunks of 16 bytes, a status of 8
  // and a timestamp of 12 make 100, and 104 are reserved.
  subchunks.reserve(6 * 16 + 8);
  if (Pos) append(subchunks, encoders::EncodeDataTrackerPosChunk(Pos->X, Pos->Y, Pos->Z));
  if (Speed) append(subchunks, encoders::EncodeDataTrackerSpeedChunk(Speed->X, Speed->Y, Speed->Z));
  if (Ori) append(subchunks, encoders::EncodeDataTrackerOriChunk(Ori->X, Ori->Y, Ori->Z));
  if (Validity) append(subchunks, encoders::EncodeDataTrackerStatusChunk(*Validity));
  if (Accel) append(subchunks, encoders::EncodeDataTrackerAccelChunk(Accel->X, Accel->Y, Accel->Z));
  if (TrgtPos) append(subchunks, encoders::EncodeDataTrackerTrgtPosChunk(TrgtPos->X, TrgtPos->Y, TrgtPos->Z));
  if (Timestamp) append(subchunks, encoders::EncodeDataTrackerTimestampChunk(*Timestamp));
  // With no part present this is a bare 4-byte header with length 0 and the sub-chunk flag clear.
  return encoders::EncodeDataTrackerChunk(Id, subchunks);
}

std::vector<std::uint8_t> Tracker::GetInfoChunk() const {
  return encoders::EncodeInfoTrackerChunk(Id, encoders::EncodeInfoTrackerNameChunk(Name));
}

void Tracker::SetPos(float x, float y, float z) { setXYZ(Pos, x, y, z); }
void Tracker::SetSpeed(float x, float y, float z) { setXYZ(Speed, x, y, z); }
void Tracker::SetOri(float x, float y, float z) { setXYZ(Ori, x, y, z); }
void Tracker::SetAccel(float x, float y, float z) { setXYZ(Accel, x, y, z); }
void Tracker::SetTrgtPos(float x, float y, float z) { setXYZ(TrgtPos, x, y, z); }
// Any value makes the part present, 0 included, so GetDataChunk writes it from then on.
void Tracker::SetStatus(float validity) { Validity = validity; }
void Tracker::SetTimestamp(std::uint64_t timestamp) { Timestamp = timestamp; }

std::shared_ptr<Tracker> TrackerFromInfo(const chunks::InfoTrackerChunk& chunk) {
  auto tracker = std::make_shared<Tracker>();
  tracker->UpdateInfo(chunk);
  return tracker;
}

std::shared_ptr<Tracker> TrackerFromData(const chunks::DataTrackerChunk& chunk) {
  auto tracker = std::make_shared<Tracker>();
  tracker->UpdateData(chunk);
  return tracker;
}

}  // namespace psn
