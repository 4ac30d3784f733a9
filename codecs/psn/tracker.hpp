// One tracked object, as assembled from info and data chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/psn/chunks.hpp"

namespace psn {

struct XYZData {
  float X = 0;
  float Y = 0;
  float Z = 0;

  bool operator==(const XYZData&) const = default;
};

// Parts stay nullopt until received. The parts are held by value, so a
// copy of a Tracker is a snapshot that later packets do not change.
struct Tracker {
  std::optional<XYZData> Pos;
  std::optional<XYZData> Speed;
  std::optional<XYZData> Ori;
  std::optional<float> Validity;
  std::optional<XYZData> Accel;
  std::optional<XYZData> TrgtPos;
  std::optional<std::uint64_t> Timestamp;
  std::string Name;
  std::uint16_t Id = 0;

  // Id from the chunk; Name from its tracker name, kept when the chunk has
  // none.
  void UpdateInfo(const chunks::InfoTrackerChunk& chunk);
  // Overwrites the parts the chunk carries; Id and Name are not touched.
  void UpdateData(const chunks::DataTrackerChunk& chunk);

  // One data tracker chunk with a sub-chunk per present part.
  std::vector<std::uint8_t> GetDataChunk() const;
  // One info tracker chunk holding the tracker name chunk.
  std::vector<std::uint8_t> GetInfoChunk() const;

  void SetPos(float x, float y, float z);
  void SetSpeed(float x, float y, float z);
  void SetOri(float x, float y, float z);
  void SetAccel(float x, float y, float z);
  void SetTrgtPos(float x, float y, float z);
  void SetStatus(float validity);
  void SetTimestamp(std::uint64_t timestamp);

  bool operator==(const Tracker&) const = default;
};

std::shared_ptr<Tracker> TrackerFromInfo(const chunks::InfoTrackerChunk& chunk);
// Id stays 0 and Name empty until an info chunk names the tracker.
std::shared_ptr<Tracker> TrackerFromData(const chunks::DataTrackerChunk& chunk);

}  // namespace psn
