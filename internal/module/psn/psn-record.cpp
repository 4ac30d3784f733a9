/*
 * Exposes trackers and their XYZ parts to routes as tables of named getters. TrackerValue copies a
 * tracker into a shared const record; a field or method looked up through Type() then casts that
 * record back and reads or encodes the copy. The tables hold no tracker of their own: each is
 * built once, on first use, serves every record of its type, and gets the record as an argument.
 */
#include "internal/module/psn/psn-record.hpp"

namespace velmora::module {

namespace {

// The cast is unchecked, so the getters built on it may only be called with a TrackerRecord.
const psn::Tracker& asTracker(const Record& r) { return static_cast<const TrackerRecord&>(r).Tracker(); }

FieldDesc field(std::string name, std::function<Value(const Record&)> get) {
  FieldDesc f;
  f.name = std::move(name);
  f.get = std::move(get);
  return f;
}

// A present part is copied into a record of its own, so it does not depend on the tracker record
// staying alive.
Value xyzValue(const std::optional<psn::XYZData>& xyz) {
  if (!xyz) return Value();
  return Value::OfRecord(std::make_shared<const XYZRecord>(*xyz));
}

FieldDesc xyzField(std::string name, std::optional<psn::XYZData> psn::Tracker::*member) {
  return field(std::move(name), [member](const Record& r) { return xyzValue(asTracker(r).*member); });
}

MethodDesc bytesMethod(std::string name, std::vector<std::uint8_t> (psn::Tracker::*encode)() const) {
  MethodDesc m;
  m.name = std::move(name);
  m.call = [encode](const Record& r, std::span<const Value>) -> Result<Value> {
    return Value::OfBytes((asTracker(r).*encode)());
  };
  return m;
}

}  // namespace

const RecordType& TrackerRecord::Type() const {
  static const RecordType type = [] {
    RecordType t;
    t.typeName = "*psn.Tracker";
    t.byReference = true;
    t.fields.push_back(xyzField("Pos", &psn::Tracker::Pos));
    t.fields.push_back(xyzField("Speed", &psn::Tracker::Speed));
    t.fields.push_back(xyzField("Ori", &psn::Tracker::Ori));
    t.fields.push_back(field("Validity", [](const Record& r) {
      // Presence is tested, not the number: a validity of 0 comes out as 0, not nil.
      const auto& v = asTracker(r).Validity;
      return v ? Value::OfFloat32(*v) : Value();
    }));
    t.fields.push_back(xyzField("Accel", &psn::Tracker::Accel));
    t.fields.push_back(xyzField("TrgtPos", &psn::Tracker::TrgtPos));
    t.fields.push_back(field("Timestamp", [](const Record& r) {
      const auto& v = asTracker(r).Timestamp;
      return v ? Value::OfUint(*v) : Value();
    }));
    t.fields.push_back(field("Name", [](const Record& r) { return Value::OfString(asTracker(r).Name); }));
    t.fields.push_back(field("Id", [](const Record& r) { return Value::OfUint(asTracker(r).Id); }));
    t.methods.push_back(bytesMethod("GetDataChunk", &psn::Tracker::GetDataChunk));
    t.methods.push_back(bytesMethod("GetInfoChunk", &psn::Tracker::GetInfoChunk));
    return t;
  }();
  return type;
}

const RecordType& XYZRecord::Type() const {
  static const RecordType type = [] {
    RecordType t;
    t.typeName = "*psn.XYZData";
    t.byReference = true;
    // The getters outlive this initializer, so they capture the helper by value; a reference to it
    // would dangle.
    auto xyz = [](const Record& r) -> const psn::XYZData& { return static_cast<const XYZRecord&>(r).XYZ(); };
    t.fields.push_back(field("X", [xyz](const Record& r) { return Value::OfFloat32(xyz(r).X); }));
    t.fields.push_back(field("Y", [xyz](const Record& r) { return Value::OfFloat32(xyz(r).Y); }));
    t.fields.push_back(field("Z", [xyz](const Record& r) { return Value::OfFloat32(xyz(r).Z); }));
    return t;
  }();
  return type;
}

Value TrackerValue(const psn::Tracker& tracker) { return Value::OfRecord(std::make_shared<const TrackerRecord>(tracker)); }

const psn::Tracker* AsTracker(const Value& v) {
  const auto* r = v.As<TrackerRecord>();
  return r ? &r->Tracker() : nullptr;
}

}  // namespace velmora::module
