/*
 * Turns a codec position into a payload and back. FreeDPositionValue copies the position into a
 * shared record, whose type descriptor offers each member as a named field, and AsFreeDPosition
 * recovers the typed position from such a value.
 */
#include "internal/processor/freed/freed-records.hpp"

namespace velmora::processor {

namespace {

// The cast is unchecked; it holds because only getters of FreeDPositionRecord's descriptor call
// this.
const freeD::FreeDPosition& pos(const Record& r) { return static_cast<const FreeDPositionRecord&>(r).Position(); }

// The getter captures the member pointer by value, so it stays valid in the static descriptor
// after this call returns.
FieldDesc floatField(std::string name, float freeD::FreeDPosition::*member) {
  return FieldDesc{.name = std::move(name),
                   .get = [member](const Record& r) { return Value::OfFloat32(pos(r).*member); }};
}

FieldDesc int32Field(std::string name, int32_t freeD::FreeDPosition::*member) {
  return FieldDesc{.name = std::move(name),
                   .get = [member](const Record& r) { return Value::OfInt32(pos(r).*member); }};
}

}  // namespace

const RecordType& FreeDPositionRecord::Type() const {
  static const RecordType t{
      .typeName = "freeD.FreeDPosition",
      .fields = {FieldDesc{.name = "ID", .get = [](const Record& r) { return Value::OfUint8(pos(r).ID); }},
                 floatField("Pan", &freeD::FreeDPosition::Pan), floatField("Tilt", &freeD::FreeDPosition::Tilt),
                 floatField("Roll", &freeD::FreeDPosition::Roll), floatField("PosX", &freeD::FreeDPosition::PosX),
                 floatField("PosY", &freeD::FreeDPosition::PosY), floatField("PosZ", &freeD::FreeDPosition::PosZ),
                 int32Field("Zoom", &freeD::FreeDPosition::Zoom), int32Field("Focus", &freeD::FreeDPosition::Focus)},
  };
  return t;
}

Value FreeDPositionValue(const freeD::FreeDPosition& position) {
  return Value::OfRecord(std::make_shared<const FreeDPositionRecord>(position));
}

// The pointer leads into the record that v holds, so it must not be kept after the last value
// sharing that record is gone.
const freeD::FreeDPosition* AsFreeDPosition(const Value& v) {
  const auto* r = v.As<FreeDPositionRecord>();
  return r ? &r->Position() : nullptr;
}

}  // namespace velmora::processor
