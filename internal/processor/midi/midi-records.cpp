/*
 * Describes the unpacked MIDI records to the value model, so that their fields can be read by name
 * without knowing the C++ type. Each Type method returns one shared descriptor whose getters take
 * a general Record, cast it back to the concrete struct and wrap the field as a Value. The getters
 * rely on being called with a record of the type that supplied the descriptor.
 */
#include "internal/processor/midi/midi-records.hpp"

namespace velmora::processor {

namespace {

// Takes a plain function pointer, which the capture-free lambdas below convert to. The pointer is
// copied into the getter, so nothing refers to this call's arguments afterwards.
FieldDesc uint8Field(std::string name, uint8_t (*get)(const Record&)) {
  return FieldDesc{.name = std::move(name), .get = [get](const Record& r) { return Value::OfUint8(get(r)); }};
}

// An unchecked cast: R must be the record's real type, or the read is undefined behaviour.
template <typename R>
const R& as(const Record& r) {
  return static_cast<const R&>(r);
}

}  // namespace

const RecordType& MIDINoteOn::Type() const {
  // Built on the first call and then shared by all records of this type. Initialization of a local
  // static is thread-safe, and the returned reference outlives any single record.
  static const RecordType t{
      .typeName = "processor.MIDINoteOn",
      .fields = {uint8Field("Channel", [](const Record& r) { return as<MIDINoteOn>(r).Channel; }),
                 uint8Field("Note", [](const Record& r) { return as<MIDINoteOn>(r).Note; }),
                 uint8Field("Velocity", [](const Record& r) { return as<MIDINoteOn>(r).Velocity; })},
  };
  return t;
}

// The fields match those of a note-on; the type name is what tells the two apart.
const RecordType& MIDINoteOff::Type() const {
  static const RecordType t{
      .typeName = "processor.MIDINoteOff",
      .fields = {uint8Field("Channel", [](const Record& r) { return as<MIDINoteOff>(r).Channel; }),
                 uint8Field("Note", [](const Record& r) { return as<MIDINoteOff>(r).Note; }),
                 uint8Field("Velocity", [](const Record& r) { return as<MIDINoteOff>(r).Velocity; })},
  };
  return t;
}

const RecordType& MIDIControlChange::Type() const {
  static const RecordType t{
      .typeName = "processor.MIDIControlChange",
      .fields = {uint8Field("Channel", [](const Record& r) { return as<MIDIControlChange>(r).Channel; }),
                 uint8Field("Control", [](const Record& r) { return as<MIDIControlChange>(r).Control; }),
                 uint8Field("Value", [](const Record& r) { return as<MIDIControlChange>(r).Value; })},
  };
  return t;
}

// Has no field for a second data byte, in line with the two-byte message it comes from.
const RecordType& MIDIProgramChange::Type() const {
  static const RecordType t{
      .typeName = "processor.MIDIProgramChange",
      .fields = {uint8Field("Channel", [](const Record& r) { return as<MIDIProgramChange>(r).Channel; }),
                 uint8Field("Program", [](const Record& r) { return as<MIDIProgramChange>(r).Program; })},
  };
  return t;
}

// Relative needs the signed kind because a bend below the centre is negative: an Absolute of 0
// goes with a Relative of -8192. The two are stored separately, so code that fills the record must
// set both.
const RecordType& MIDIPitchBend::Type() const {
  // The value model has no 16-bit kinds; the fields travel as int and uint.
  static const RecordType t{
      .typeName = "processor.MIDIPitchBend",
      .fields = {uint8Field("Channel", [](const Record& r) { return as<MIDIPitchBend>(r).Channel; }),
                 FieldDesc{.name = "Relative",
                           .get = [](const Record& r) { return Value::OfInt(as<MIDIPitchBend>(r).Relative); }},
                 FieldDesc{.name = "Absolute",
                           .get = [](const Record& r) { return Value::OfUint(as<MIDIPitchBend>(r).Absolute); }}},
  };
  return t;
}

}  // namespace velmora::processor
