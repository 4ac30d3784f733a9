// How the codec's records describe themselves to templates, struct access,
// printing, JSON and deep equality.
#include "codecs/osc/osc.hpp"

namespace osc {

using velmora::FieldDesc;
using velmora::List;
using velmora::MethodDesc;
using velmora::Record;
using velmora::RecordType;
using velmora::Result;
using velmora::Value;

namespace {

// An argument as an element of the "Args" field. OSCArg itself cannot be a
// Record: its field Type would hide Record::Type().
class ArgRecord final : public Record {
 public:
  // Holds its own copy of the argument, so the record stays valid after the message is changed or
  // destroyed.
  explicit ArgRecord(OSCArg arg) : arg_(std::move(arg)) {}
  const OSCArg& arg() const { return arg_; }
  const RecordType& Type() const override { return OSCArgType(); }

 private:
  OSCArg arg_;
};

// The cast is unchecked: the getters below may only be given a record of the type whose
// description they belong to.
const OSCMessage& asMessage(const Record& r) { return static_cast<const OSCMessage&>(r); }

// Builds a new list on each read, so changing the result does not change the message. No arguments
// with ArgsPresent false gives a null value, and with ArgsPresent true an empty list; once there
// are arguments the flag no longer matters.
Value argsValue(const OSCMessage& m) {
  if (m.Args.empty() && !m.ArgsPresent) return Value();
  List list;
  list.reserve(m.Args.size());
  for (const auto& a : m.Args) list.push_back(Value::OfRecord(std::make_shared<const ArgRecord>(a)));
  return Value::OfList(std::move(list));
}

FieldDesc field(std::string name, std::string jsonName, std::function<Value(const Record&)> get) {
  FieldDesc f;
  f.name = std::move(name);
  f.jsonName = std::move(jsonName);
  f.get = std::move(get);
  return f;
}

// Marks the field as not exported and gives it no JSON name; the getter still works for code that
// reads the description directly.
FieldDesc privateField(std::string name, std::function<Value(const Record&)> get) {
  FieldDesc f = field(std::move(name), "", std::move(get));
  f.exported = false;
  return f;
}

}  // namespace

// The description is built on the first call and shared from then on. C++ makes that
// initialisation thread-safe, and the returned reference stays valid until the program's static
// objects are destroyed.
const RecordType& OSCMessage::Type() const {
  static const RecordType type = [] {
    RecordType t;
    t.typeName = "*osc.OSCMessage";
    t.byReference = true;
    t.fields.push_back(field("Address", "address", [](const Record& r) { return Value::OfString(asMessage(r).Address); }));
    t.fields.push_back(field("Args", "args", [](const Record& r) { return argsValue(asMessage(r)); }));
    MethodDesc toBytes;
    toBytes.name = "ToBytes";
    toBytes.results = 2;
    // Arguments passed to the method are ignored. A failed encoding comes back as the error
    // itself, otherwise the byte buffer is moved into the value.
    toBytes.call = [](const Record& r, std::span<const Value>) -> Result<Value> {
      auto bytes = asMessage(r).ToBytes();
      if (!bytes) return bytes.error();
      return Value::OfBytes(std::move(bytes).value());
    };
    t.methods.push_back(std::move(toBytes));
    return t;
  }();
  return type;
}

// Its getters cast to ArgRecord, so no other record class may return this description from Type().
const RecordType& OSCArgType() {
  static const RecordType type = [] {
    RecordType t;
    t.typeName = "osc.OSCArg";
    // The getters outlive this initialiser, so they must capture the helper by value; a reference
    // to it would dangle once the lambda returns.
    auto arg = [](const Record& r) -> const OSCArg& { return static_cast<const ArgRecord&>(r).arg(); };
    t.fields.push_back(field("Value", "value", [arg](const Record& r) { return arg(r).Value; }));
    t.fields.push_back(field("Type", "type", [arg](const Record& r) { return Value::OfString(arg(r).Type); }));
    return t;
  }();
  return type;
}

// The channels are listed as private fields, yet their getters go through the public accessors and
// need no friend access.
const RecordType& OSCColor::Type() const {
  static const RecordType type = [] {
    RecordType t;
    t.typeName = "osc.OSCColor";
    auto c = [](const Record& r) -> const OSCColor& { return static_cast<const OSCColor&>(r); };
    t.fields.push_back(privateField("r", [c](const Record& r) { return Value::OfUint8(c(r).R()); }));
    t.fields.push_back(privateField("g", [c](const Record& r) { return Value::OfUint8(c(r).G()); }));
    t.fields.push_back(privateField("b", [c](const Record& r) { return Value::OfUint8(c(r).B()); }));
    t.fields.push_back(privateField("a", [c](const Record& r) { return Value::OfUint8(c(r).A()); }));
    return t;
  }();
  return type;
}

// Both halves are shown as the signed 32-bit numbers the tag holds, so a half with its top bit set
// appears negative.
const RecordType& OSCTimeTag::Type() const {
  static const RecordType type = [] {
    RecordType t;
    t.typeName = "osc.OSCTimeTag";
    auto tt = [](const Record& r) -> const OSCTimeTag& { return static_cast<const OSCTimeTag&>(r); };
    t.fields.push_back(privateField("seconds", [tt](const Record& r) { return Value::OfInt32(tt(r).Seconds()); }));
    t.fields.push_back(
        privateField("fractionalSeconds", [tt](const Record& r) { return Value::OfInt32(tt(r).FractionalSeconds()); }));
    return t;
  }();
  return type;
}

// Makes the kind of value an 'r' argument needs: the encoder looks for an OSCColor record in it.
Value ColorValue(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return Value::OfRecord(std::make_shared<const OSCColor>(r, g, b, a));
}

// Makes a value for reading only, since the encoder refuses the 't' tag whatever value comes with
// it.
Value TimeTagValue(std::int32_t seconds, std::int32_t fractionalSeconds) {
  return Value::OfRecord(std::make_shared<const OSCTimeTag>(seconds, fractionalSeconds));
}

}  // namespace osc
