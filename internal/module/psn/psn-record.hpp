// PosiStageNet trackers as payload records: "*psn.Tracker" with the fields
// Pos, Speed, Ori, Validity, Accel, TrgtPos, Timestamp, Name and Id (absent
// parts are nil, the XYZ parts "*psn.XYZData" records with X, Y, Z) and the
// methods GetDataChunk and GetInfoChunk. The setters are left out: a
// payload is shared by every route that sees it and must not change.
#pragma once

#include "codecs/psn/tracker.hpp"
#include "base/value.hpp"

namespace velmora::module {

// A snapshot of one tracker: later packets do not change it.
class TrackerRecord final : public Record {
 public:
  explicit TrackerRecord(psn::Tracker tracker) : tracker_(std::move(tracker)) {}
  const psn::Tracker& Tracker() const { return tracker_; }
  const RecordType& Type() const override;

 private:
  psn::Tracker tracker_;
};

// One XYZ part of a tracker.
class XYZRecord final : public Record {
 public:
  explicit XYZRecord(psn::XYZData xyz) : xyz_(xyz) {}
  const psn::XYZData& XYZ() const { return xyz_; }
  const RecordType& Type() const override;

 private:
  psn::XYZData xyz_;
};

// A payload holding a copy of tracker.
Value TrackerValue(const psn::Tracker& tracker);

// The tracker inside a payload, or null when it holds none.
const psn::Tracker* AsTracker(const Value& v);

}  // namespace velmora::module
