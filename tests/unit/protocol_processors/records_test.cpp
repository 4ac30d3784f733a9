// How the Art-Net, free-d and MIDI payloads describe themselves: type
// names, fields, methods, text and JSON forms, equality, and what templates
// and struct access reach through them.
#include <gtest/gtest.h>

#include "codecs/artnet/artnet.hpp"
#include "internal/processor/artnet/artnet-records.hpp"
#include "internal/processor/freed/freed-records.hpp"
#include "internal/processor/midi/midi-records.hpp"
#include "tests/unit/processors/harness.hpp"
#include "tests/unit/protocol_processors/support.hpp"

namespace velmora {
namespace {

using namespace prototest;
using testing::RunType;

// Builds a fresh packet on each call, so a test can change its copy without touching another's.
// ProtVerHi and Physical are left unset and read as 0 in the expected texts. The other values
// recur across the tables below: SubUni 0x12 prints as 18, and Data prints as 0 127 255, or 00 7F
// FF in hex.
std::shared_ptr<artnet::ArtDmx> Dmx() {
  auto p = std::make_shared<artnet::ArtDmx>();
  p->ID = artnet::kArtNetID;
  p->OpCode = artnet::kOpDmx;
  p->ProtVerLo = 14;
  p->Sequence = 3;
  p->SubUni = 0x12;
  p->Net = 1;
  p->Data = {0, 127, 255};
  return p;
}

// Two calls wrap two separate packets with the same content, which the equality test relies on to
// tell content from identity.
Value DmxValue() { return processor::ArtNetPacketValue(Dmx()); }

// Pan and Tilt are exact in binary, so their text is the short 1.5 and -0.25 with no rounding
// digits. Roll, PosX and PosY stay unset and show up as 0.
Value Position() {
  freeD::FreeDPosition p;
  p.ID = 2;
  p.Pan = 1.5f;
  p.Tilt = -0.25f;
  p.PosZ = 1200;
  p.Zoom = 4000;
  p.Focus = -1;
  return processor::FreeDPositionValue(p);
}

// Gets the record by running the real unpack processor: status byte 91 gives channel 1, 3C gives
// note 60 and 64 gives velocity 100. The check is EXPECT because gtest's ASSERT macros can't be
// used in a function that returns a value.
Value NoteOnRecord() {
  auto r = RunType("midi.message.unpack", "", processor::MIDIMessageValue(Hex("91 3C 64")));
  EXPECT_FALSE(r.error);
  return r.payload;
}

// Flattens a record type into one line so a whole description can be compared at once. A method
// reads as name/arguments->results, so MarshalBinary/0->2 takes nothing and returns the bytes plus
// an error. Fields and methods are printed in the order the type holds them, so reordering them
// changes the text too.
std::string Describe(const RecordType& t) {
  std::string out = t.typeName + (t.byReference ? " ref" : " value") + " fields:";
  for (const auto& f : t.fields) out += " " + f.name + (f.exported ? "" : "(private)");
  out += " methods:";
  for (const auto& m : t.methods) {
    out += " " + m.name + "/" + std::to_string(m.numArgs) + "->" + std::to_string(m.results);
  }
  return out;
}

TEST(ProtocolRecords, Descriptions) {
  auto poll = std::make_shared<artnet::ArtPoll>();
  auto tc = std::make_shared<artnet::ArtTimeCode>();
  // A std::string rather than a literal, so it can be appended to the field lists with +. ArtPoll
  // and ArtTimeCode share it; ArtDmx spells out its own list because Length sits in the middle.
  const std::string packetMethods =
      " methods: GetID/0->1 GetOpCode/0->1 GetProtVer/0->1 MarshalBinary/0->2 UnmarshalBinary/1->1";
  const struct {
    Value v;
    std::string want;
  } cases[] = {
      {DmxValue(),
       "*artnet.ArtDmx ref fields: ID OpCode ProtVerHi ProtVerLo Sequence Physical SubUni Net Data methods: GetID/0->1 "
       "GetOpCode/0->1 GetProtVer/0->1 Length/0->1 MarshalBinary/0->2 UnmarshalBinary/1->1"},
      {processor::ArtNetPacketValue(poll),
       "*artnet.ArtPoll ref fields: ID OpCode ProtVerHi ProtVerLo Flags DiagPriority AddressTopHi AddressTopLo "
       "AddressBottomHi AddressBottomLo EstaManHi EstaManLo OemHi OemLo" +
           packetMethods},
      {processor::ArtNetPacketValue(tc),
       "*artnet.ArtTimeCode ref fields: ID OpCode ProtVerHi ProtVerLo Filler1 StreamId Frames Seconds Minutes Hours "
       "Type" +
           packetMethods},
      {Position(), "freeD.FreeDPosition value fields: ID Pan Tilt Roll PosX PosY PosZ Zoom Focus methods:"},
      {processor::MIDIMessageValue(Bytes{}),
       "midi.Message value fields: data(private) methods: Bytes/0->1 String/0->1"},
      {NoteOnRecord(), "processor.MIDINoteOn value fields: Channel Note Velocity methods:"},
      {RunType("midi.message.unpack", "", processor::MIDIMessageValue(Hex("E0 00 40"))).payload,
       "processor.MIDIPitchBend value fields: Channel Relative Absolute methods:"},
  };
  for (const auto& c : cases) {
    // ASSERT stops here if the value is not a record, since the next lines go on to use it as one.
    ASSERT_TRUE(c.v.Is(Kind::Record));
    EXPECT_EQ(Describe(c.v.AsRecord().Type()), c.want);
    // The value and its type descriptor must agree on the name, including the leading * of the
    // by-reference packets.
    EXPECT_EQ(c.v.TypeName(), c.v.AsRecord().Type().typeName);
  }
}

TEST(ProtocolRecords, TextAndJSONForms) {
  artnet::ArtPoll poll;
  poll.ID = artnet::kArtNetID;
  poll.OpCode = artnet::kOpPoll;
  poll.Flags = 6;
  // ID and OpCode stay unset here, and the expected forms show them as zeros: wrapping a packet
  // does not fill in its header.
  artnet::ArtTimeCode tc;
  tc.Hours = 23;
  tc.Type = 3;
  // In JSON the ID is a list of numbers while Data is base64: 00 7F FF becomes AH//. The raw MIDI
  // bytes 90 3C 64 become kDxk in the same way.
  const struct {
    Value v;
    std::string text, plus, json;
  } cases[] = {
      {DmxValue(), "&{[65 114 116 45 78 101 116 0] 20480 0 14 3 0 18 1 [0 127 255]}",
       "&{ID:[65 114 116 45 78 101 116 0] OpCode:20480 ProtVerHi:0 ProtVerLo:14 Sequence:3 Physical:0 SubUni:18 Net:1 "
       "Data:[0 127 255]}",
       R"({"ID":[65,114,116,45,78,101,116,0],"OpCode":20480,"ProtVerHi":0,"ProtVerLo":14,"Sequence":3,"Physical":0,)"
       R"("SubUni":18,"Net":1,"Data":"AH//"})"},
      {processor::ArtNetPacketValue(std::make_shared<artnet::ArtPoll>(poll)),
       "&{[65 114 116 45 78 101 116 0] 8192 0 0 6 0 0 0 0 0 0 0 0 0}", "",
       R"({"ID":[65,114,116,45,78,101,116,0],"OpCode":8192,"ProtVerHi":0,"ProtVerLo":0,"Flags":6,"DiagPriority":0,)"
       R"("AddressTopHi":0,"AddressTopLo":0,"AddressBottomHi":0,"AddressBottomLo":0,"EstaManHi":0,"EstaManLo":0,)"
       R"("OemHi":0,"OemLo":0})"},
      {processor::ArtNetPacketValue(std::make_shared<artnet::ArtTimeCode>(tc)),
       "&{[0 0 0 0 0 0 0 0] 0 0 0 0 0 0 0 0 23 3}", "",
       R"({"ID":[0,0,0,0,0,0,0,0],"OpCode":0,"ProtVerHi":0,"ProtVerLo":0,"Filler1":0,"StreamId":0,"Frames":0,)"
       R"("Seconds":0,"Minutes":0,"Hours":23,"Type":3})"},
      {Position(), "{2 1.5 -0.25 0 0 0 1200 4000 -1}",
       "{ID:2 Pan:1.5 Tilt:-0.25 Roll:0 PosX:0 PosY:0 PosZ:1200 Zoom:4000 Focus:-1}",
       R"({"ID":2,"Pan":1.5,"Tilt":-0.25,"Roll":0,"PosX":0,"PosY":0,"PosZ":1200,"Zoom":4000,"Focus":-1})"},
      // The MIDI message has a text form of its own, also for %+v, and is
      // base64 text in JSON.
      {processor::MIDIMessageValue(Hex("90 3C 64")), "NoteOn channel: 0 key: 60 velocity: 100",
       "NoteOn channel: 0 key: 60 velocity: 100", R"("kDxk")"},
      {processor::MIDIMessageValue(Bytes{}), "UnknownType", "", R"("")"},
      {NoteOnRecord(), "{1 60 100}", "{Channel:1 Note:60 Velocity:100}", R"({"Channel":1,"Note":60,"Velocity":100})"},
      {RunType("midi.message.unpack", "", processor::MIDIMessageValue(Hex("E3 00 00"))).payload, "{3 -8192 0}",
       "{Channel:3 Relative:-8192 Absolute:0}", R"({"Channel":3,"Relative":-8192,"Absolute":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt::FormatValue(c.v), c.text);
    // An empty plus column means the row does not check the %+v form, not that the form is empty.
    if (!c.plus.empty()) {
      EXPECT_EQ(fmt::FormatValue(c.v, true), c.plus);
    }
    EXPECT_EQ(JSON(c.v), c.json);
  }
}

// The text form of every kind of message, at the length it needs and not.
TEST(ProtocolRecords, MIDITextForms) {
  // Data bytes count with their low seven bits: BC reads as 60, and 80 as 0. Two-byte values put
  // the low part first, so F2 01 02 is 2 * 128 + 1 = 257, and E6 00 40 is 64 * 128 = 8192, shown
  // as pitch 0 because 8192 is the centre. A message too short for its values prints just its
  // name, while a surplus byte, as in C4 05 00, is ignored. NoteOff leaves out a velocity of 0,
  // and SysEx shows data only when there is some between F0 and F7.
  const struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"90 3C 64", "NoteOn channel: 0 key: 60 velocity: 100"},
      {"9F BC 80", "NoteOn channel: 15 key: 60 velocity: 0"},
      {"90 3C", "NoteOn"},
      {"81 3C 40", "NoteOff channel: 1 key: 60 velocity: 64"},
      {"81 3C 00", "NoteOff channel: 1 key: 60"},
      {"A2 3C 10", "PolyAfterTouch channel: 2 key: 60 pressure: 16"},
      {"B3 07 7F", "ControlChange channel: 3 controller: 7 value: 127"},
      {"B3 07", "ControlChange"},
      {"C4 05", "ProgramChange channel: 4 program: 5"},
      {"C4 05 00", "ProgramChange channel: 4 program: 5"},
      {"C4", "ProgramChange"},
      {"D5 40", "AfterTouch channel: 5 pressure: 64"},
      {"D5 40 00", "AfterTouch channel: 5 pressure: 64"},
      {"E6 00 40", "PitchBend channel: 6 pitch: 0 (8192)"},
      {"E6 7F 7F", "PitchBend channel: 6 pitch: 8191 (16383)"},
      {"E6 00 00", "PitchBend channel: 6 pitch: -8192 (0)"},
      {"F1 25", "MTC mtc: 37"},
      {"F1", "MTC"},
      {"F2 01 02", "SPP spp: 257"},
      {"F3 81", "SongSelect song: 1"},
      {"F0 7E 0a FF F7", "SysExType data: 7E 0A FF"},
      {"F0 F7", "SysExType"},
      {"F0 01 02", "SysExType"},
      {"F7 01 F7", "SysExType"},
      {"F6", "Tune"},
      {"F8", "TimingClock"},
      {"F9", "Tick"},
      {"FA", "Start"},
      {"FB", "Continue"},
      {"FC", "Stop"},
      {"FE", "ActiveSense"},
      {"FF", "Reset"},
      {"F4", "UnknownType"},
      {"F5", "UnknownType"},
      {"FD", "UnknownType"},
      {"7F 01 02", "UnknownType"},
      {"", "UnknownType"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processor::MIDIText(Hex(c.hex)), c.want) << c.hex;
  }
}

TEST(ProtocolRecords, EqualityFollowsContent) {
  EXPECT_TRUE(DeepEqual(processor::MIDIMessageValue(Hex("90 3C 64")), processor::MIDIMessageValue(Hex("90 3C 64"))));
  EXPECT_FALSE(DeepEqual(processor::MIDIMessageValue(Hex("90 3C 64")), processor::MIDIMessageValue(Hex("90 3C 65"))));
  // The same bytes as a plain bytes value are not equal to the message record: the kind counts as
  // well as the content.
  EXPECT_FALSE(DeepEqual(processor::MIDIMessageValue(Hex("90 3C 64")), B("90 3C 64")));
  EXPECT_TRUE(DeepEqual(Position(), Position()));
  // The two packets are distinct objects, so this holds only if the comparison looks through the
  // reference.
  EXPECT_TRUE(DeepEqual(DmxValue(), DmxValue()));
  auto other = Dmx();
  // Changes one byte of Data from 255 to 254, so the comparison has to reach into the payload and
  // not stop at the header fields.
  other->Data[2] = 254;
  EXPECT_FALSE(DeepEqual(DmxValue(), processor::ArtNetPacketValue(other)));
}

TEST(ProtocolRecords, StructAccessAndTemplates) {
  // Several results come back as one list, so MarshalBinary shows its bytes followed by <nil> for
  // the error. In those bytes OpCode 20480 is 0 80, low byte first, while the data length 3 is 0
  // 3, high byte first. Private fields and methods that need arguments are refused with an error.
  const struct {
    std::string type, params;
    Value payload;
    std::string want;  // Show() of the result, or the error
  } cases[] = {
      {"struct.field.get", R"({"name":"Data"})", DmxValue(), "00 7F FF"},
      {"struct.field.get", R"({"name":"OpCode"})", DmxValue(), "20480"},
      {"struct.field.get", R"({"name":"Zoom"})", Position(), "4000"},
      {"struct.field.get", R"({"name":"Velocity"})", NoteOnRecord(), "100"},
      {"struct.field.get", R"({"name":"data"})", processor::MIDIMessageValue(Hex("90 3C 64")),
       "struct.field.get field 'data' is not exported"},
      {"struct.method.get", R"({"name":"MarshalBinary"})", DmxValue(),
       "[[65 114 116 45 78 101 116 0 0 80 0 14 3 0 18 1 0 3 0 127 255] <nil>]"},
      {"struct.method.get", R"({"name":"GetProtVer"})", DmxValue(), "14"},
      {"struct.method.get", R"({"name":"Length"})", DmxValue(), "3"},
      {"struct.method.get", R"({"name":"GetID"})", DmxValue(), "[65 114 116 45 78 101 116 0]"},
      {"struct.method.get", R"({"name":"UnmarshalBinary"})", DmxValue(),
       "struct.method.get method 'UnmarshalBinary' needs 1 arguments"},
      {"struct.method.get", R"({"name":"Bytes"})", processor::MIDIMessageValue(Hex("90 3C 64")), "90 3C 64"},
      {"string.create", R"({"template":"{{.Payload}}"})", processor::MIDIMessageValue(Hex("B0 07 10")),
       "ControlChange channel: 0 controller: 7 value: 16"},
      {"string.create", R"({"template":"{{.Payload.Net}}:{{.Payload.SubUni}} {{index .Payload.Data 1}}"})", DmxValue(),
       "1:18 127"},
      {"string.create", R"({"template":"{{.Payload.GetOpCode}} {{.Payload.Length}}"})", DmxValue(), "20480 3"},
      {"string.create", R"({"template":"{{.Payload.Pan}}/{{.Payload.ID}}"})", Position(), "1.5/2"},
      {"string.create", R"({"template":"{{.Payload.Channel}}-{{.Payload.Note}}"})", NoteOnRecord(), "1-60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.params);
    auto out = RunType(c.type, c.params, c.payload);
    // Errors and results share the want column, so a row that expects an error also fails when the
    // call succeeds, and the other way round.
    EXPECT_EQ(out.error ? out.error.Message() : Show(out.payload), c.want);
  }
}

// Payloads are shared, so the reflective UnmarshalBinary only reports what
// the bytes would give and leaves the record alone.
TEST(ProtocolRecords, UnmarshalBinaryLeavesTheRecordAlone) {
  Value dmx = DmxValue();
  const MethodDesc* m = dmx.AsRecord().Type().Method("UnmarshalBinary");
  // The lookup yields a pointer, and it is dereferenced below, so a missing method has to end the
  // test here.
  ASSERT_NE(m, nullptr);
  Value good[] = {B("")};
  // Two kinds of failure are kept apart. The call itself succeeds, and the method's own error
  // about the short input comes back as its result value.
  auto bad = m->call(dmx.AsRecord(), good);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(fmt::FormatValue(*bad), "ArtDmx packet must be at least 18 bytes long");
  auto bytes = Dmx()->MarshalBinary();
  ASSERT_TRUE(bytes.ok());
  // Bytes marshalled from an equal packet parse without complaint, so the returned error is nil.
  Value same[] = {Value::OfBytes(*bytes)};
  auto ok = m->call(dmx.AsRecord(), same);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->IsNil());
  // A string is not accepted in place of bytes; this time the call itself fails, before there is
  // any method result.
  Value wrong[] = {S("x")};
  EXPECT_FALSE(m->call(dmx.AsRecord(), wrong).ok());
  // Reads the same dmx value the calls were made on, not a new one, so Data emptied by the failed
  // parse would show up here.
  EXPECT_EQ(Show(RunType("struct.field.get", R"({"name":"Data"})", dmx).payload), "00 7F FF");
}

}  // namespace
}  // namespace velmora
