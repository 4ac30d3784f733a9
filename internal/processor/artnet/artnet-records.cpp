/*
 * Wraps decoded or newly built Art-Net packets as payload values whose fields and methods can be
 * looked up by name, and gets the packet back out of such a value. ArtNetPacketValue chooses the
 * wrapper from the packet's concrete type, and AsArtNetPacket goes the other way through the
 * shared base class. Each wrapper type has one static table, built by its Type() from the small
 * helper templates below. The getters in a table hold no packet: they are handed the record on
 * each call and read the member from it, so one table serves all records of its type.
 */
#include "internal/processor/artnet/artnet-records.hpp"

#include "internal/common/coerce.hpp"

namespace velmora::processor {

namespace {

// The cast is unchecked, so r must really be a record of P. That holds as long as a getter is
// called with a record whose own Type() returned the table; with another packet type the behaviour
// would be undefined.
template <typename P>
const P& packet(const Record& r) {
  return static_cast<const ArtNetPacketRecord<P>&>(r).Get();
}

// A fixed byte array: a list of numbers, as JSON shows it.
template <std::size_t N>
Value idValue(const std::array<uint8_t, N>& id) {
  List out;
  out.reserve(id.size());
  for (uint8_t b : id) out.push_back(Value::OfUint8(b));
  return Value::OfList(std::move(out));
}

// Needs no member pointer, unlike the helpers below, because each packet type here calls this
// member ID.
template <typename P>
FieldDesc idField() {
  return FieldDesc{.name = "ID", .get = [](const Record& r) { return idValue(packet<P>(r).ID); }};
}

// The value model has no 16-bit kind; the OpCode travels as a uint.
template <typename P>
FieldDesc opCodeField() {
  return FieldDesc{.name = "OpCode", .get = [](const Record& r) { return Value::OfUint(packet<P>(r).OpCode); }};
}

// The pointer to member is captured by value: the getter stays in the static table long after this
// call has returned.
template <typename P>
FieldDesc byteField(std::string name, uint8_t P::*member) {
  return FieldDesc{.name = std::move(name),
                   .get = [member](const Record& r) { return Value::OfUint8(packet<P>(r).*member); }};
}

// N is deduced from the member, so the same helper serves the 4 bytes of IPAddress and the 6 bytes
// of MAC.
template <typename P, std::size_t N>
FieldDesc arrayField(std::string name, std::array<uint8_t, N> P::*member) {
  return FieldDesc{.name = std::move(name), .get = [member](const Record& r) { return idValue(packet<P>(r).*member); }};
}

template <typename P>
FieldDesc textField(std::string name, std::string P::*member) {
  return FieldDesc{.name = std::move(name),
                   .get = [member](const Record& r) { return Value::OfString(packet<P>(r).*member); }};
}

// For methods without arguments that cannot fail; arguments passed anyway are ignored. Callers
// name P explicitly, because a lambda converts to this function pointer only when P does not have
// to be deduced from it.
template <typename P>
MethodDesc method(std::string name, Value (*get)(const P&)) {
  return MethodDesc{.name = std::move(name), .call = [get](const Record& r, std::span<const Value>) -> Result<Value> {
                      return get(packet<P>(r));
                    }};
}

// The methods of the ArtNetPacket contract, sorted by name as reflection
// lists them; extra goes in its place.
template <typename P>
std::vector<MethodDesc> packetMethods(std::vector<MethodDesc> extra = {}) {
  // extra lands between GetProtVer and MarshalBinary, which is right for a name such as Length.
  // Nothing is sorted here, so a name that belongs elsewhere, or several given out of order, would
  // break the order of the list.
  std::vector<MethodDesc> out;
  out.push_back(method<P>("GetID", [](const P& p) { return idValue(p.GetID()); }));
  out.push_back(method<P>("GetOpCode", [](const P& p) { return Value::OfUint(p.GetOpCode()); }));
  out.push_back(method<P>("GetProtVer", [](const P& p) { return Value::OfUint(p.GetProtVer()); }));
  for (auto& m : extra) out.push_back(std::move(m));
  // Two results, the bytes and an error; a packet that cannot be marshalled makes the call itself
  // fail.
  out.push_back(MethodDesc{
      .name = "MarshalBinary", .results = 2, .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
        auto bytes = packet<P>(r).MarshalBinary();
        if (!bytes) return bytes.error();
        return Value::OfBytes(std::move(bytes).value());
      }});
  // Payloads are shared and immutable, so this one reads the bytes into a
  // fresh packet and gives only the outcome, leaving the record as it is.
  out.push_back(MethodDesc{
      .name = "UnmarshalBinary", .numArgs = 1, .call = [](const Record&, std::span<const Value> args) -> Result<Value> {
        // The emptiness test has to come first, since args[0] does not exist in an empty span. A
        // missing argument and one that is not bytes then end in the same error.
        auto bytes = args.empty() ? std::nullopt : GetAnyAsByteSlice(args[0]);
        if (!bytes) return Error::New("UnmarshalBinary needs a []byte argument");
        P fresh;
        // Bytes that do not parse are a normal outcome, so the error is returned as the method's
        // value; only a bad argument fails the call. Success gives an empty value.
        if (Error err = fresh.UnmarshalBinary(bytes->AsBytes())) return ErrorAsValue(err);
        return Value();
      }});
  return out;
}

}  // namespace

template <>
const RecordType& ArtNetPacketRecord<artnet::ArtDmx>::Type() const {
  using P = artnet::ArtDmx;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this initialisation run once even if several threads arrive
  // together. Data is given as bytes, unlike the fixed arrays, which become lists.
  static const RecordType t{
      .typeName = "*artnet.ArtDmx",
      .byReference = true,
      .fields = {idField<P>(), opCodeField<P>(), byteField<P>("ProtVerHi", &P::ProtVerHi),
                 byteField<P>("ProtVerLo", &P::ProtVerLo), byteField<P>("Sequence", &P::Sequence),
                 byteField<P>("Physical", &P::Physical), byteField<P>("SubUni", &P::SubUni),
                 byteField<P>("Net", &P::Net),
                 FieldDesc{.name = "Data", .get = [](const Record& r) { return Value::OfBytes(packet<P>(r).Data); }}},
      .methods = packetMethods<P>({method<P>("Length", [](const P& p) { return Value::OfUint(p.Length()); })}),
  };
  return t;
}

// Two-byte quantities stay split as in the codec: an OEM code of 0x00FF shows as OemHi 0 and OemLo
// 255, and a reader has to join them.
template <>
const RecordType& ArtNetPacketRecord<artnet::ArtPoll>::Type() const {
  using P = artnet::ArtPoll;
  static const RecordType t{
      .typeName = "*artnet.ArtPoll",
      .byReference = true,
      .fields = {idField<P>(), opCodeField<P>(), byteField<P>("ProtVerHi", &P::ProtVerHi),
                 byteField<P>("ProtVerLo", &P::ProtVerLo), byteField<P>("Flags", &P::Flags),
                 byteField<P>("DiagPriority", &P::DiagPriority), byteField<P>("AddressTopHi", &P::AddressTopHi),
                 byteField<P>("AddressTopLo", &P::AddressTopLo), byteField<P>("AddressBottomHi", &P::AddressBottomHi),
                 byteField<P>("AddressBottomLo", &P::AddressBottomLo), byteField<P>("EstaManHi", &P::EstaManHi),
                 byteField<P>("EstaManLo", &P::EstaManLo), byteField<P>("OemHi", &P::OemHi),
                 byteField<P>("OemLo", &P::OemLo)},
      .methods = packetMethods<P>(),
  };
  return t;
}

// There are no ProtVer fields in this table, yet packetMethods still lists GetProtVer, so the
// packet type has to provide that method. EstaManLo stands before EstaManHi, the reverse of the
// other pairs; keep the sequence, since the fields are listed in the codec's order.
template <>
const RecordType& ArtNetPacketRecord<artnet::ArtPollReply>::Type() const {
  using P = artnet::ArtPollReply;
  static const RecordType t{
      .typeName = "*artnet.ArtPollReply",
      .byReference = true,
      .fields = {idField<P>(),
                 opCodeField<P>(),
                 arrayField<P>("IPAddress", &P::IPAddress),
                 FieldDesc{.name = "Port", .get = [](const Record& r) { return Value::OfUint(packet<P>(r).Port); }},
                 byteField<P>("VersInfoH", &P::VersInfoH),
                 byteField<P>("VersInfoL", &P::VersInfoL),
                 byteField<P>("NetSwitch", &P::NetSwitch),
                 byteField<P>("SubSwitch", &P::SubSwitch),
                 byteField<P>("OemHi", &P::OemHi),
                 byteField<P>("OemLo", &P::OemLo),
                 byteField<P>("UbeaVersion", &P::UbeaVersion),
                 byteField<P>("Status1", &P::Status1),
                 byteField<P>("EstaManLo", &P::EstaManLo),
                 byteField<P>("EstaManHi", &P::EstaManHi),
                 textField<P>("ShortName", &P::ShortName),
                 textField<P>("LongName", &P::LongName),
                 textField<P>("NodeReport", &P::NodeReport),
                 byteField<P>("NumPortsHi", &P::NumPortsHi),
                 byteField<P>("NumPortsLo", &P::NumPortsLo),
                 arrayField<P>("PortTypes", &P::PortTypes),
                 arrayField<P>("GoodInput", &P::GoodInput),
                 arrayField<P>("GoodOutputA", &P::GoodOutputA),
                 arrayField<P>("SwIn", &P::SwIn),
                 arrayField<P>("SwOut", &P::SwOut),
                 byteField<P>("AcnPriority", &P::AcnPriority),
                 byteField<P>("SwMacro", &P::SwMacro),
                 byteField<P>("SwRemote", &P::SwRemote),
                 byteField<P>("Spare1", &P::Spare1),
                 byteField<P>("Spare2", &P::Spare2),
                 byteField<P>("Spare3", &P::Spare3),
                 byteField<P>("Style", &P::Style),
                 arrayField<P>("MAC", &P::MAC),
                 arrayField<P>("BindIp", &P::BindIp),
                 byteField<P>("BindIndex", &P::BindIndex),
                 byteField<P>("Status2", &P::Status2),
                 arrayField<P>("GoodOutputB", &P::GoodOutputB),
                 byteField<P>("Status3", &P::Status3),
                 arrayField<P>("DefaultRespUID", &P::DefaultRespUID),
                 byteField<P>("UserHi", &P::UserHi),
                 byteField<P>("UserLo", &P::UserLo),
                 byteField<P>("RefreshRateHi", &P::RefreshRateHi),
                 byteField<P>("RefreshRateLo", &P::RefreshRateLo),
                 arrayField<P>("Filler", &P::Filler)},
      .methods = packetMethods<P>(),
  };
  return t;
}

// P::Type in the last row is the packet's own byte, reached through the alias P; it has nothing to
// do with the Type() being defined here.
template <>
const RecordType& ArtNetPacketRecord<artnet::ArtTimeCode>::Type() const {
  using P = artnet::ArtTimeCode;
  static const RecordType t{
      .typeName = "*artnet.ArtTimeCode",
      .byReference = true,
      .fields = {idField<P>(), opCodeField<P>(), byteField<P>("ProtVerHi", &P::ProtVerHi),
                 byteField<P>("ProtVerLo", &P::ProtVerLo), byteField<P>("Filler1", &P::Filler1),
                 byteField<P>("StreamId", &P::StreamId), byteField<P>("Frames", &P::Frames),
                 byteField<P>("Seconds", &P::Seconds), byteField<P>("Minutes", &P::Minutes),
                 byteField<P>("Hours", &P::Hours), byteField<P>("Type", &P::Type)},
      .methods = packetMethods<P>(),
  };
  return t;
}

// Tries the concrete types in turn. The cast pointer shares ownership with p, so the record keeps
// the packet alive without copying it. A null p fails each cast and gives the empty value too. A
// further packet type needs both a branch here and a Type() specialisation; without the branch its
// packets would turn into empty values with no error.
Value ArtNetPacketValue(std::shared_ptr<const artnet::ArtNetPacket> p) {
  if (auto dmx = std::dynamic_pointer_cast<const artnet::ArtDmx>(p)) {
    return Value::OfRecord(std::make_shared<const ArtNetPacketRecord<artnet::ArtDmx>>(std::move(dmx)));
  }
  if (auto poll = std::dynamic_pointer_cast<const artnet::ArtPoll>(p)) {
    return Value::OfRecord(std::make_shared<const ArtNetPacketRecord<artnet::ArtPoll>>(std::move(poll)));
  }
  if (auto reply = std::dynamic_pointer_cast<const artnet::ArtPollReply>(p)) {
    return Value::OfRecord(std::make_shared<const ArtNetPacketRecord<artnet::ArtPollReply>>(std::move(reply)));
  }
  if (auto tc = std::dynamic_pointer_cast<const artnet::ArtTimeCode>(p)) {
    return Value::OfRecord(std::make_shared<const ArtNetPacketRecord<artnet::ArtTimeCode>>(std::move(tc)));
  }
  return Value();
}

// The pointer is borrowed from the record inside v: it must not be used after v has been replaced
// or destroyed, unless something else still holds the record.
const artnet::ArtNetPacket* AsArtNetPacket(const Value& v) {
  const auto* r = v.As<ArtNetRecord>();
  return r ? &r->Packet() : nullptr;
}

}  // namespace velmora::processor
