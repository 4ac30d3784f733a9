// The OSC, MIDI, Art-Net and free-d processors: registrations, constructor
// errors, kind errors, template conversions and byte-exact results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/osc/osc.hpp"
#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/osc/osc-message-encode.hpp"
#include "tests/unit/processors/harness.hpp"
#include "tests/unit/protocol_processors/support.hpp"

namespace velmora {
namespace {

using namespace prototest;
using testing::Build;
using testing::RunType;

// Builds the record directly, past the checks of osc.message.create. The encoder rows need this to
// hand over messages the creator would refuse, such as one with an empty address or a time tag
// argument.
Value Message(std::string address, std::vector<osc::OSCArg> args) {
  return Value::OfRecord(std::make_shared<const osc::OSCMessage>(std::move(address), std::move(args)));
}

// Pins the title, description and parameter schema that each type registers. In the expected JSON
// the object keys stand in alphabetical order, while arrays such as required keep the order of the
// registration; freed.create shows both, with focus first among the properties and id first in
// required.
TEST(ProtocolRegistrations, TitlesAndSchemas) {
  // The shared end of the two note schemas; it also closes the outer object.
  const std::string creatorKeys = R"("required":["channel","note","velocity"],"type":"object"})";
  const struct {
    std::string type, title, schema;  // schema as JSON; empty: none
  } cases[] = {
      {"osc.message.create", "Create OSC Message",
       R"({"additionalProperties":false,"properties":{"address":{"title":"Address","type":"string"},)"
       R"("args":{"items":{"type":"string"},"title":"Arguments","type":"array"},)"
       R"("types":{"title":"Argument Types","type":"string"}},"required":["address"],"type":"object"})"},
      {"osc.message.decode", "Decode OSC Message", ""},
      {"osc.message.encode", "Encode OSC Message", ""},
      {"midi.note_on.create", "Create MIDI Note On Message",
       R"({"additionalProperties":false,"properties":{"channel":{"title":"Channel","type":"string"},)"
       R"("note":{"title":"Note","type":"string"},"velocity":{"title":"Velocity","type":"string"}},)" +
           creatorKeys},
      {"midi.note_off.create", "Create MIDI Note Off Message",
       R"({"additionalProperties":false,"properties":{"channel":{"title":"Channel","type":"string"},)"
       R"("note":{"title":"Note","type":"string"},"velocity":{"title":"Velocity","type":"string"}},)" +
           creatorKeys},
      {"midi.control_change.create", "Create MIDI Control Change Message",
       R"({"additionalProperties":false,"properties":{"channel":{"title":"Channel","type":"string"},)"
       R"("control":{"title":"Control","type":"string"},"value":{"title":"Value","type":"string"}},)"
       R"("required":["channel","control","value"],"type":"object"})"},
      {"midi.program_change.create", "Create MIDI Prgoram Change Message",
       R"({"additionalProperties":false,"properties":{"channel":{"title":"Channel","type":"string"},)"
       R"("program":{"title":"Program","type":"string"}},"required":["channel","program"],"type":"object"})"},
      {"midi.message.decode", "Decode MIDI Message", ""},
      {"midi.message.encode", "Encode MIDI Message", ""},
      {"midi.message.unpack", "Unpack MIDI Message", ""},
      {"artnet.packet.decode", "Decode ArtNet Packet", ""},
      {"artnet.packet.encode", "Encode ArtNet Packet", ""},
      {"freed.create", "Create FreeD",
       R"({"additionalProperties":false,"properties":{"focus":{"title":"Focus","type":"string"},)"
       R"("id":{"title":"Camera ID","type":"string"},"pan":{"title":"Pan","type":"string"},)"
       R"("posX":{"title":"Position X","type":"string"},"posY":{"title":"Position Y","type":"string"},)"
       R"("posZ":{"title":"Position Z","type":"string"},"roll":{"title":"Roll","type":"string"},)"
       R"("tilt":{"title":"Tilt","type":"string"},"zoom":{"title":"Zoom","type":"string"}},)"
       R"("required":["id","pan","tilt","roll","posX","posY","posZ","zoom","focus"],"type":"object"})"},
      {"freed.decode", "Decode FreeD", ""},
      {"freed.encode", "Encode FreeD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto reg = processor::FindProcessor(c.type);
    // Fatal, because the lines below dereference the registration.
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->Title, c.title);
    EXPECT_EQ(reg->Description, "");
    if (c.schema.empty()) {
      EXPECT_FALSE(reg->ParamsSchema.has_value());
    } else {
      ASSERT_TRUE(reg->ParamsSchema.has_value());
      EXPECT_EQ(JSON(*reg->ParamsSchema), c.schema);
    }
    // Types without a schema must build from empty parameters and report their own name. The
    // creators have required keys, so they are built in the tests further down.
    if (c.schema.empty()) {
      auto p = Build(c.type, "");
      ASSERT_TRUE(p.ok());
      EXPECT_EQ((*p)->Type(), c.type);
    }
  }
}

// The rows follow the order of the constructor's checks: address, then args, then types, then
// equal length, then the argument templates. A missing types key counts as an error just when
// there are arguments; a message with an address alone is built and run in the OSC table below.
TEST(ProtocolConstructors, OSCCreateParameters) {
  const struct {
    std::string params, want;  // want: error text, or its prefix when it ends in "..."
  } cases[] = {
      {"{}", "osc.message.create address error: not found"},
      {R"({"address":5})", "osc.message.create address error: not a string"},
      {R"({"address":"/{{"})", "template: address:1: ..."},
      {R"({"address":"/a","args":"x"})", "osc.message.create args error: not a slice"},
      {R"({"address":"/a","args":[1]})", "osc.message.create args error: not a string slice"},
      {R"({"address":"/a","args":["1"]})", "osc.message.create types error: not found"},
      {R"({"address":"/a","args":["1"],"types":7})", "osc.message.create types error: not a string"},
      {R"({"address":"/a","args":["1","2"],"types":"i"})", "osc.message.create args and types must be the same length"},
      // Length in bytes: a two-byte character counts twice.
      {R"({"address":"/a","args":["1"],"types":"é"})", "osc.message.create args and types must be the same length"},
      {R"({"address":"/a","args":["1","{{.Payload"],"types":"ii"})", "template: arg:1: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto p = Build("osc.message.create", c.params);
    ASSERT_FALSE(p.ok());
    // A want ending in three dots is a prefix: the dots are cut off and the rest of the parser's
    // message is not compared.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(p.error().Message().starts_with(c.want.substr(0, c.want.size() - 3))) << p.error().Message();
    } else {
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }
  // The getter's error stays reachable behind the wording.
  EXPECT_TRUE(Build("osc.message.create", R"({"address":"/a","args":["1"]})").error().Is(config::ErrNotFound()));
}

// Every templated creator reads its keys in order: the first key that is
// missing, not a string or no template ends the constructor, naming itself.
TEST(ProtocolConstructors, TemplatedCreatorsNameTheFailingKey) {
  // The keys must be listed in the order the constructor reads them, since the test breaks one key
  // at a time and expects that one to be named.
  const struct {
    std::string type;
    std::vector<std::string> keys;
  } creators[] = {
      {"midi.note_on.create", {"channel", "note", "velocity"}},
      {"midi.note_off.create", {"channel", "note", "velocity"}},
      {"midi.control_change.create", {"channel", "control", "value"}},
      {"midi.program_change.create", {"channel", "program"}},
      {"freed.create", {"id", "pan", "tilt", "roll", "posX", "posY", "posZ", "zoom", "focus"}},
  };
  for (const auto& c : creators) {
    for (size_t bad = 0; bad < c.keys.size(); ++bad) {
      // Builds the parameter object with one bad key. Earlier keys get a valid string, the bad key
      // gets badValue as raw JSON, and later keys get the bare number 9. For
      // midi.program_change.create with bad at 0, the value 5 gives channel 5 and program 9, both
      // non-strings, and the error must name channel. An empty badValue leaves the key out.
      auto params = [&](const std::string& badValue) {
        std::string out = "{";
        for (size_t i = 0; i < c.keys.size(); ++i) {
          // Later keys are broken too: they must not be looked at.
          std::string v = i < bad ? R"("1")" : i == bad ? badValue : "9";
          // The comma depends on what has been written so far, not on the index, so the object
          // stays valid JSON when the first key is the one left out.
          if (!badValue.empty() || i != bad) out += (out.size() > 1 ? "," : "") + ("\"" + c.keys[i] + "\":" + v);
        }
        return out + "}";
      };
      const std::string key = c.keys[bad];
      SCOPED_TRACE(c.type + " " + key);
      auto missing = Build(c.type, params(""));
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error().Message(), c.type + " " + key + " error: not found");
      EXPECT_TRUE(missing.error().Is(config::ErrNotFound()));
      auto number = Build(c.type, params("5"));
      ASSERT_FALSE(number.ok());
      EXPECT_EQ(number.error().Message(), c.type + " " + key + " error: not a string");
      auto unclosed = Build(c.type, params(R"("{{.Payload")"));
      ASSERT_FALSE(unclosed.ok());
      // The text up to the line number is compared; it shows that the template was named after its
      // key.
      EXPECT_TRUE(unclosed.error().Message().starts_with("template: " + key + ":1:")) << unclosed.error().Message();
    }
  }
}

// One row of a RunTable call. An empty wantType marks a row that must fail, so a row for a
// successful result has to name its type.
struct Case {
  std::string type;
  std::string params;
  Value payload;
  std::string want;      // Show() of the result, or the error text
  std::string wantType;  // printed type name of the result; empty for errors
  // Last and with a default, so that most rows can leave it out.
  bool asJSON = false;   // compare the result's JSON form instead
};

// Runs each row through a freshly named type and checks either the error path or the result path.
// A failing step must also end the processing and return its payload unchanged; a successful one
// must not end it.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.params + " on " + Show(c.payload));
    auto out = RunType(c.type, c.params, c.payload);
    if (c.wantType.empty()) {
      EXPECT_EQ(out.error.Message(), c.want);
      EXPECT_TRUE(out.end);
      // A failing step leaves the payload as it came.
      EXPECT_TRUE(DeepEqual(out.payload, c.payload));
    } else {
      // Fatal here means leaving RunTable: the remaining rows are skipped, but the calling test
      // goes on after the call.
      ASSERT_FALSE(out.error) << out.error.Message();
      EXPECT_EQ(c.asJSON ? JSON(out.payload) : Show(out.payload), c.want);
      EXPECT_EQ(out.payload.TypeName(), c.wantType);
      EXPECT_FALSE(out.end);
    }
  }
}

// Covers decode, encode and create in one table. The address takes four bytes with its zero
// padding, then come the type tags after a comma, 2C, and then the arguments: 2C 69 00 00 is one
// int32, and 00 00 00 07 is its value 7. A tag block starting with 69 instead of the comma is
// malformed. A message without arguments still encodes the lone comma, padded to four bytes.
TEST(ProtocolProcess, OSC) {
  // The bytes of "/a" and two zeros as a list of integers, which the decoder takes like a byte
  // slice; the list holding 0.5 is refused.
  const Value list = Value::OfList(List{Value::OfInt(47), Value::OfInt(97), Value::OfInt(0), Value::OfInt(0)});
  // One argument taken from the payload as an int32. It serves the good value and the two that
  // fail to parse, 3000000000 being above the int32 maximum of 2147483647.
  const std::string one = R"({"address":"/a","args":["{{.Payload}}"],"types":"i"})";
  // In the row with types ibFs the payload 12 is used twice: as the number 12, and with ff
  // appended as the hex text 12ff, whose two bytes print as Ev8= in base64. The type F yields
  // false and ignores its text x. In the last row the first argument converts, but the unknown
  // type of the second still fails the whole step.
  RunTable({
      {"osc.message.decode", "", S("/a"), "osc.message.decode processor only accepts a []byte payload", ""},
      {"osc.message.decode", "", Value::OfList(List{Value::OfFloat64(0.5)}),
       "osc.message.decode processor only accepts a []byte payload", ""},
      {"osc.message.decode", "", list, "&{/a []}", "*osc.OSCMessage"},
      {"osc.message.decode", "", B(""), "osc.message.decode processor can't work on empty []byte", ""},
      {"osc.message.decode", "", B("'#bundle'"), "osc.message.decode processor needs an OSC looking []byte", ""},
      {"osc.message.decode", "", B("2F 61 00 00 69 69 00 00"),
       "osc.message.decode processor failed to decode OSC message: type string is malformed", ""},
      {"osc.message.decode", "", B("2F 61 00 00 2C 69 00 00 00 00 00 07"), "&{/a [{7 i}]}", "*osc.OSCMessage"},
      {"osc.message.encode", "", Message("/a", {}), "2F 61 00 00 2C 00 00 00", "[]uint8"},
      {"osc.message.encode", "", Message("/a", {{Value::OfInt32(-2), "i"}}), "2F 61 00 00 2C 69 00 00 FF FF FF FE",
       "[]uint8"},
      {"osc.message.encode", "", Value::OfMap(Map{{"Address", S("/a")}}),
       "osc.message.encode processor only accepts an *OSCMessage", ""},
      {"osc.message.encode", "", B("2F 61 00 00"), "osc.message.encode processor only accepts an *OSCMessage", ""},
      {"osc.message.encode", "", Message("/a", {{osc::TimeTagValue(1, 2), "t"}}),
       "osc.message.encode processor failed to encode OSCMessage: unsupported OSC argument type: t", ""},
      {"osc.message.encode", "", Message("", {}),
       "osc.message.encode processor failed to encode OSCMessage: OSC Message must have an address", ""},
      // Without arguments the list is absent, not empty.
      {"osc.message.create", R"({"address":"/a/{{.Payload}}"})", S("x"), R"({"address":"/a/x","args":null})",
       "*osc.OSCMessage", true},
      {"osc.message.create", R"({"address":"/a","args":[],"types":""})", S("x"), R"({"address":"/a","args":null})",
       "*osc.OSCMessage", true},
      {"osc.message.create", R"({"address":"/src/{{.Source}}","types":"iii"})", Value(),
       R"({"address":"/src/src","args":null})", "*osc.OSCMessage", true},
      {"osc.message.create", R"({"address":"{{.Payload}}"})", S(""), "osc.message.create address must not be empty",
       ""},
      {"osc.message.create", R"({"address":"{{.Payload}}"})", S("a/b"),
       "osc.message.create address must start with '/'", ""},
      {"osc.message.create", one, S("7"), R"({"address":"/a","args":[{"value":7,"type":"i"}]})", "*osc.OSCMessage",
       true},
      {"osc.message.create",
       R"({"address":"/m","args":["{{.Payload}}","{{.Payload}}ff","x","{{.Source}}"],"types":"ibFs"})", S("12"),
       R"({"address":"/m","args":[{"value":12,"type":"i"},{"value":"Ev8=","type":"b"},)"
       R"({"value":false,"type":"F"},{"value":"src","type":"s"}]})",
       "*osc.OSCMessage", true},
      {"osc.message.create", one, S("3000000000"), "strconv.ParseInt: parsing \"3000000000\": value out of range", ""},
      {"osc.message.create", one, S(" 7"), "strconv.ParseInt: parsing \" 7\": invalid syntax", ""},
      {"osc.message.create", R"({"address":"/a","args":["1","x{{.Payload}}"],"types":"ic"})", S(""),
       "osc.message.create unhandled osc type: c", ""},
  });
}

// argToTypedArg on its own: every type character, and the parsers' errors.
TEST(ProtocolProcess, OSCArgumentConversions) {
  // Some rows sit right at a limit. 1e39 is too large for a float32 but fits a float64, and
  // 2147483648 is one above the int32 maximum. T, F and N ignore the text. In 0ag the invalid
  // character is reported although the length is odd as well. The byte E9 is treated as code point
  // U+00E9, so the message shows it as the two UTF-8 bytes C3 A9.
  const struct {
    std::string text;
    char type;
    std::string want;  // "%v tag kind", or the error text
  } cases[] = {
      {"7", 'i', "7 i int32"},
      {"-2147483648", 'i', "-2147483648 i int32"},
      {"2147483648", 'i', "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"0x10", 'i', "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"9000000000", 'h', "9000000000 h int64"},
      {"9223372036854775808", 'h', "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"2.5", 'f', "2.5 f float32"},
      {"0.1", 'f', "0.1 f float32"},
      {"1e39", 'f', "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"1e39", 'd', "1e+39 d float64"},
      {"-Inf", 'd', "-Inf d float64"},
      {"", 'd', "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"", 's', " s string"},
      {"two words", 's', "two words s string"},
      {"0aff", 'b', "[10 255] b []uint8"},
      {"", 'b', "[] b []uint8"},
      {"0af", 'b', "encoding/hex: odd length hex string"},
      {"0g", 'b', "encoding/hex: invalid byte: U+0067 'g'"},
      {"0ag", 'b', "encoding/hex: invalid byte: U+0067 'g'"},
      {"anything", 'T', "true T bool"},
      {"anything", 'F', "false F bool"},
      {"anything", 'N', "<nil> N nil"},
      {"1", 'I', "osc.message.create unhandled osc type: I"},
      {"1", 'r', "osc.message.create unhandled osc type: r"},
      {"1", 't', "osc.message.create unhandled osc type: t"},
      {"1", '\xe9', "osc.message.create unhandled osc type: \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " as " + c.type);
    auto arg = processor::argToTypedArg(c.text, c.type);
    if (!arg) {
      EXPECT_EQ(arg.error().Message(), c.want);
      // The error is the whole result of such a row; there is no argument to print below.
      continue;
    }
    // A nil value is spelled out by hand, so that the row for type N can state its kind like the
    // others.
    std::string kind = arg->Value.IsNil() ? "nil" : std::string(arg->Value.TypeName());
    EXPECT_EQ(fmt::FormatValue(arg->Value) + " " + arg->Type + " " + kind, c.want);
  }
}

// A template that renders into an unsigned 8-bit field, through the camera
// id of freed.create (no clamping there).
TEST(ProtocolProcess, NumberFieldsFromRenderedText) {
  // These fields stay valid and zero, so that an error can come from id, pan or zoom alone.
  const std::string zeros = R"("tilt":"0","roll":"0","posX":"0","posY":"0","posZ":"0")";
  // The three free fields stand for the three number parsers: id is an unsigned 8-bit integer, pan
  // a float32 and zoom a signed 32-bit integer. The texts go into the JSON without escaping, so
  // they must not contain quotes or backslashes.
  auto params = [&](std::string id, std::string pan, std::string zoom) {
    return R"({"id":")" + id + R"(","pan":")" + pan + R"(",)" + zeros + R"(,"zoom":")" + zoom + R"(","focus":"0"})";
  };
  // The integer fields take plain decimal digits: leading zeros pass, while spaces and underscores
  // do not. A plus sign is accepted for the signed zoom and refused for the unsigned id. The float
  // field also takes hexadecimal notation, so -0x1p-2 is -0.25. In the last two rows a later field
  // is bad as well, and the earlier one must be reported.
  const struct {
    std::string params, text, want;  // want: %+v of the record, or the error
  } cases[] = {
      {params("{{.Payload}}", "0", "0"), "255", "{ID:255 Pan:0 Tilt:0 Roll:0 PosX:0 PosY:0 PosZ:0 Zoom:0 Focus:0}"},
      {params("{{.Payload}}", "0", "0"), "007", "{ID:7 Pan:0 Tilt:0 Roll:0 PosX:0 PosY:0 PosZ:0 Zoom:0 Focus:0}"},
      {params("{{.Payload}}", "0", "0"), "256", "strconv.ParseUint: parsing \"256\": value out of range"},
      {params("{{.Payload}}", "0", "0"), "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {params("{{.Payload}}", "0", "0"), "+1", "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {params("{{.Payload}}", "0", "0"), " 5", "strconv.ParseUint: parsing \" 5\": invalid syntax"},
      {params("{{.Payload}}", "0", "0"), "", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {params("{{.Payload}}", "0", "0"), "1_0", "strconv.ParseUint: parsing \"1_0\": invalid syntax"},
      {params("1", "{{.Payload}}", "0"), "1.5", "{ID:1 Pan:1.5 Tilt:0 Roll:0 PosX:0 PosY:0 PosZ:0 Zoom:0 Focus:0}"},
      {params("1", "{{.Payload}}", "0"), "-0x1p-2",
       "{ID:1 Pan:-0.25 Tilt:0 Roll:0 PosX:0 PosY:0 PosZ:0 Zoom:0 Focus:0}"},
      {params("1", "{{.Payload}}", "0"), "1e39", "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {params("1", "{{.Payload}}", "0"), "deg", "strconv.ParseFloat: parsing \"deg\": invalid syntax"},
      {params("1", "0", "{{.Payload}}"), "-2147483648",
       "{ID:1 Pan:0 Tilt:0 Roll:0 PosX:0 PosY:0 PosZ:0 Zoom:-2147483648 Focus:0}"},
      {params("1", "0", "{{.Payload}}"), "+12", "{ID:1 Pan:0 Tilt:0 Roll:0 PosX:0 PosY:0 PosZ:0 Zoom:12 Focus:0}"},
      {params("1", "0", "{{.Payload}}"), "2147483648", "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {params("1", "0", "{{.Payload}}"), "1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      // The first failing field is the one reported.
      {params("x", "y", "z"), "", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {params("1", "{{.Payload.x}}", "z"), "",
       "template: pan:1:10: executing \"pan\" at <.Payload.x>: can't evaluate field x in type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params + " with " + c.text);
    auto out = RunType("freed.create", c.params, S(c.text));
    // The outcome chooses the comparison, not the row. An unexpected error is compared with the
    // record text, or an unexpected record with the error text, and either mismatch fails the row.
    if (out.error) {
      EXPECT_EQ(out.error.Message(), c.want);
      EXPECT_TRUE(out.end);
    } else {
      EXPECT_EQ(fmt::FormatValue(out.payload, true), c.want);
      EXPECT_EQ(out.payload.TypeName(), "freeD.FreeDPosition");
    }
  }
}

// Numbers are parsed as unsigned 8-bit values first and clamped afterwards. Channel 16 becomes 15,
// and note 255 and velocity 200 both become 127, but channel 256 does not fit eight bits and is an
// error. That row also has the bad velocity x, which shows that the channel is reported first.
TEST(ProtocolProcess, MIDICreators) {
  // Shared by note on and note off, which take the same three keys. The arguments may be
  // templates, as they are inserted as plain text.
  auto noteOn = [](std::string ch, std::string note, std::string vel) {
    return R"({"channel":")" + ch + R"(","note":")" + note + R"(","velocity":")" + vel + R"("})";
  };
  RunTable({
      {"midi.note_on.create", noteOn("0", "60", "100"), Value(), "NoteOn channel: 0 key: 60 velocity: 100",
       "midi.Message"},
      {"midi.note_on.create", noteOn("16", "60", "100"), Value(), "NoteOn channel: 15 key: 60 velocity: 100",
       "midi.Message"},
      {"midi.note_on.create", noteOn("{{.Payload}}", "255", "200"), S("3"), "NoteOn channel: 3 key: 127 velocity: 127",
       "midi.Message"},
      {"midi.note_on.create", noteOn("256", "60", "x"), Value(),
       "strconv.ParseUint: parsing \"256\": value out of range", ""},
      {"midi.note_on.create", noteOn("-1", "60", "100"), Value(), "strconv.ParseUint: parsing \"-1\": invalid syntax",
       ""},
      {"midi.note_on.create", noteOn("1.0", "60", "100"), Value(), "strconv.ParseUint: parsing \"1.0\": invalid syntax",
       ""},
      {"midi.note_on.create", noteOn("0", "60", "{{.Payload}}"), S(""),
       "strconv.ParseUint: parsing \"\": invalid syntax", ""},
      {"midi.note_off.create", noteOn("0", "60", "0"), Value(), "NoteOff channel: 0 key: 60", "midi.Message"},
      {"midi.control_change.create", R"({"channel":"1","control":"7","value":"{{.Payload}}"})", S("127"),
       "ControlChange channel: 1 controller: 7 value: 127", "midi.Message"},
      {"midi.program_change.create", R"({"channel":"2","program":"5"})", Value(), "ProgramChange channel: 2 program: 5",
       "midi.Message"},
  });
  // Byte-exact, through midi.message.encode.
  const struct {
    std::string type, params, hex;
  } bytes[] = {
      {"midi.note_on.create", noteOn("0", "60", "100"), "90 3C 64"},
      {"midi.note_on.create", noteOn("16", "60", "100"), "9F 3C 64"},
      {"midi.note_on.create", noteOn("0", "60", "200"), "90 3C 7F"},
      {"midi.note_off.create", noteOn("0", "60", "0"), "80 3C 00"},
      {"midi.note_off.create", noteOn("9", "128", "64"), "89 7F 40"},
      {"midi.control_change.create", R"({"channel":"15","control":"7","value":"99"})", "BF 07 63"},
      {"midi.program_change.create", R"({"channel":"2","program":"5"})", "C2 05"},
  };
  for (const auto& c : bytes) {
    SCOPED_TRACE(c.type + " " + c.params);
    auto made = RunType(c.type, c.params, Value());
    // Fatal, since encoding the payload of a failed step would report a second, misleading error.
    ASSERT_FALSE(made.error) << made.error.Message();
    auto encoded = RunType("midi.message.encode", "", made.payload);
    ASSERT_FALSE(encoded.error) << encoded.error.Message();
    EXPECT_EQ(Show(encoded.payload), c.hex);
    EXPECT_EQ(encoded.payload.TypeName(), "[]uint8");
  }
}

// Wraps the bytes as a MIDI message without running the decode processor, so the encode and unpack
// rows do not depend on it and can use empty or incomplete messages.
Value Midi(std::string_view hex) { return processor::MIDIMessageValue(Hex(hex)); }

// Unpacking reads the kind from the high half of the status byte and the channel from the low
// half, and keeps seven bits of each data byte: 9A BC E4 gives channel 10, note 60 and velocity
// 100.
TEST(ProtocolProcess, MIDIMessages) {
  // A known kind with an unsuitable length gives an all-zero record, channel included, and no
  // error. Notes need exactly three bytes, while a program change accepts a spare one. A note on
  // with velocity 0 stays a note on. Pitch bend puts the low seven bits first: E0 00 40 is 64
  // times 128, so 8192 absolute and 0 relative, and the relative range runs from -8192 to 8191.
  RunTable({
      {"midi.message.decode", "", S("x"), "midi.message.decode processor only accepts a []byte", ""},
      {"midi.message.decode", "", Midi("90 3C 64"), "midi.message.decode processor only accepts a []byte", ""},
      {"midi.message.decode", "", Value::OfList(List{Value::OfInt(144), Value::OfInt(60), Value::OfInt(100)}),
       "NoteOn channel: 0 key: 60 velocity: 100", "midi.Message"},
      // Anything goes in unchecked.
      {"midi.message.decode", "", B(""), "UnknownType", "midi.Message"},
      {"midi.message.decode", "", B("90 3C"), "NoteOn", "midi.Message"},
      {"midi.message.encode", "", B("90 3C 64"), "midi.message.encode processor only accepts a midi.Message", ""},
      {"midi.message.encode", "", Midi("F0 01 02 F7"), "F0 01 02 F7", "[]uint8"},
      {"midi.message.encode", "", Midi(""), "", "[]uint8"},
      {"midi.message.unpack", "", B("90 3C 64"), "midi.message.unpack processor only accepts a midi.Message", ""},
      {"midi.message.unpack", "", Midi("90 3C 64"), "{0 60 100}", "processor.MIDINoteOn"},
      {"midi.message.unpack", "", Midi("90 3C 00"), "{0 60 0}", "processor.MIDINoteOn"},
      {"midi.message.unpack", "", Midi("90 3C"), "{0 0 0}", "processor.MIDINoteOn"},
      {"midi.message.unpack", "", Midi("9A BC E4"), "{10 60 100}", "processor.MIDINoteOn"},
      {"midi.message.unpack", "", Midi("83 3C 40"), "{3 60 64}", "processor.MIDINoteOff"},
      {"midi.message.unpack", "", Midi("83 3C 40 00"), "{0 0 0}", "processor.MIDINoteOff"},
      {"midi.message.unpack", "", Midi("B1 07 7F"), "{1 7 127}", "processor.MIDIControlChange"},
      {"midi.message.unpack", "", Midi("B1 07"), "{0 0 0}", "processor.MIDIControlChange"},
      {"midi.message.unpack", "", Midi("C2 05"), "{2 5}", "processor.MIDIProgramChange"},
      {"midi.message.unpack", "", Midi("C2 05 00"), "{2 5}", "processor.MIDIProgramChange"},
      {"midi.message.unpack", "", Midi("C2"), "{0 0}", "processor.MIDIProgramChange"},
      {"midi.message.unpack", "", Midi("E0 00 40"), "{0 0 8192}", "processor.MIDIPitchBend"},
      {"midi.message.unpack", "", Midi("E0 7F 7F"), "{0 8191 16383}", "processor.MIDIPitchBend"},
      {"midi.message.unpack", "", Midi("E5 00 00"), "{5 -8192 0}", "processor.MIDIPitchBend"},
      {"midi.message.unpack", "", Midi("E5 00"), "{0 0 0}", "processor.MIDIPitchBend"},
      {"midi.message.unpack", "", Midi("D0 40"), "midi.message.unpack message type not supported AfterTouch", ""},
      {"midi.message.unpack", "", Midi("A0 40 10"), "midi.message.unpack message type not supported PolyAfterTouch",
       ""},
      {"midi.message.unpack", "", Midi(""), "midi.message.unpack message type not supported UnknownType", ""},
      {"midi.message.unpack", "", Midi("3C 64"), "midi.message.unpack message type not supported UnknownType", ""},
      {"midi.message.unpack", "", Midi("F0 01 F7"), "midi.message.unpack message type not supported SysExType", ""},
      {"midi.message.unpack", "", Midi("F8"), "midi.message.unpack message type not supported TimingClock", ""},
  });
}

// The inputs include an empty message, one that does not start with a status byte and one cut
// short, since decoding keeps the bytes as they are.
TEST(ProtocolProcess, MIDIDecodeThenEncodeGivesTheSameBytes) {
  for (const char* hex : {"90 3C 64", "", "F0 7E 7F 06 01 F7", "00 FF 80", "C2"}) {
    auto decoded = RunType("midi.message.decode", "", B(hex));
    ASSERT_FALSE(decoded.error);
    auto encoded = RunType("midi.message.encode", "", decoded.payload);
    ASSERT_FALSE(encoded.error);
    // Converting the literal to bytes and back gives it the same spelling as Show, so the
    // comparison is about bytes and not about spacing.
    EXPECT_EQ(Show(encoded.payload), ToHex(Hex(hex)));
  }
}

// ArtDmx: universe 0:0:2, three channels, sequence 14, physical 1.
const char* kDmx = "'Art-Net' 00 00 50 00 0E 0E 01 02 00 00 03 01 02 03";
// Fourteen bytes, the least this test uses for a poll. The opcode is stored low byte first, so 00
// 20 reads as 0x2000, printed as 8192 below; the version after it is high byte first, 00 0E for
// 14.
const char* kPoll = "'Art-Net' 00 00 20 00 0E 06 10";
// The opcode bytes 00 97 read as 0x9700, or 38656. The last five bytes print as 24, 59, 59, 23 and
// 3 in the decoded record.
const char* kTimeCode = "'Art-Net' 00 00 97 00 0E 00 00 18 3B 3B 17 03";

// Turns a mix of quoted text and hex digits into bytes, keeping their order. Hex is collected
// until a quote or the end of the text and then converted in one go. Quotes must come in pairs,
// because the closing one is looked up without a check for its absence.
Bytes Ascii(std::string_view text) {
  // 'text' runs stand for their ASCII bytes.
  Bytes out;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      size_t end = text.find('\'', i + 1);
      // The hex before the quoted run has to be written out first, or it would end up behind the
      // text.
      Bytes h = Hex(hex);
      out.insert(out.end(), h.begin(), h.end());
      // Without this the same hex digits would be converted again at the next quote or at the end.
      hex.clear();
      out.insert(out.end(), text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(end));
      // Continues from the closing quote; the loop's own increment then steps past it, so it is
      // not taken for the start of another run.
      i = end;
    } else {
      hex += text[i];
    }
  }
  // Writes the hex after the last quoted run, or the whole input if it has no quotes.
  Bytes h = Hex(hex);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

// The error rows also show the order of the decoder's checks. Eleven bytes fail on length alone.
// The twelve-byte packet has both a wrong ID and an unknown opcode, and the opcode is what gets
// reported; a wrong ID shows up when the opcode is a known one.
TEST(ProtocolProcess, ArtNet) {
  Bytes dmx = Ascii(kDmx);
  // The length field of this packet says three, so the extra byte AA lies outside the data and
  // must not appear in the record.
  Bytes dmxWithTail = dmx;
  dmxWithTail.push_back(0xAA);
  Bytes poll22 = Ascii(kPoll);
  // Fills the poll up to 22 bytes with 0x55. The record still shows zeros after the value 16, so
  // the filler is not read into its later fields.
  poll22.resize(22, 0x55);
  Bytes badId = dmx;
  // One changed letter case is enough to make the ID differ, while the opcode stays valid.
  badId[0] = 'a';
  // The length bytes 02 00 announce 512 data bytes, high byte first, but a single one follows.
  Bytes shortData = Ascii("'Art-Net' 00 00 50 00 0E 00 00 00 00 02 00 01");
  RunTable({
      {"artnet.packet.decode", "", S("Art-Net"), "artnet.packet.decode processor only accepts a []byte", ""},
      {"artnet.packet.decode", "", Value::OfBytes(Bytes(11, 0)), "ArtNet packet must be at least 12 bytes", ""},
      {"artnet.packet.decode", "", Value::OfBytes(Ascii("'Art-Nix' 00 00 83 00 00")), "unhandled opcode: 0x8300", ""},
      {"artnet.packet.decode", "", Value::OfBytes(badId), "ID does not match Art-Net ID", ""},
      {"artnet.packet.decode", "", Value::OfBytes(shortData), "ArtDmx packet length mismatch", ""},
      {"artnet.packet.decode", "", Value::OfBytes(dmxWithTail),
       "&{[65 114 116 45 78 101 116 0] 20480 0 14 14 1 2 0 [1 2 3]}", "*artnet.ArtDmx"},
      {"artnet.packet.decode", "", Value::OfBytes(poll22),
       "&{[65 114 116 45 78 101 116 0] 8192 0 14 6 16 0 0 0 0 0 0 0 0}", "*artnet.ArtPoll"},
      {"artnet.packet.decode", "", Value::OfBytes(Ascii(kTimeCode)),
       "&{[65 114 116 45 78 101 116 0] 38656 0 14 0 0 24 59 59 23 3}", "*artnet.ArtTimeCode"},
      {"artnet.packet.encode", "", Value::OfBytes(dmx), "artnet.packet.encode processor only accepts an ArtNetPacket",
       ""},
      {"artnet.packet.encode", "", processor::MIDIMessageValue(Bytes{1}),
       "artnet.packet.encode processor only accepts an ArtNetPacket", ""},
  });
  // Decoding and encoding again gives the packet up to the end of its data;
  // an ArtPoll travels as its first 14 bytes.
  const struct {
    Bytes in;
    // The expected bytes can be shorter than the input: the tail byte of the ArtDmx packet and the
    // filler of the poll are gone after encoding.
    Bytes want;
  } trips[] = {
      {dmxWithTail, dmx}, {poll22, Bytes(poll22.begin(), poll22.begin() + 14)}, {Ascii(kTimeCode), Ascii(kTimeCode)}};
  for (const auto& t : trips) {
    auto decoded = RunType("artnet.packet.decode", "", Value::OfBytes(t.in));
    ASSERT_FALSE(decoded.error) << decoded.error.Message();
    auto encoded = RunType("artnet.packet.encode", "", decoded.payload);
    ASSERT_FALSE(encoded.error) << encoded.error.Message();
    EXPECT_EQ(Show(encoded.payload), ToHex(t.want));
  }
}

// Goes from create to encode to decode and then damages the good packet in different ways, so each
// refusal has one known cause.
TEST(ProtocolProcess, FreeD) {
  const std::string allZero =
      R"({"id":"{{.Payload}}","pan":"0","tilt":"0","roll":"0","posX":"0","posY":"0","posZ":"0","zoom":"0","focus":"0"})";
  auto made = RunType("freed.create", allZero, S("1"));
  ASSERT_FALSE(made.error) << made.error.Message();
  auto encoded = RunType("freed.encode", "", made.payload);
  ASSERT_FALSE(encoded.error);
  // A packet has 29 bytes: D1, the camera id, 26 bytes that are zero here, and the checksum. The
  // checksum is 0x40 minus the sum of the other bytes, modulo 256: D1 plus 01 is D2, and 40 minus
  // D2 gives 6E.
  EXPECT_EQ(Show(encoded.payload), "D1 01 " + ToHex(Bytes(26, 0)) + " 6E");

  // The fractions are multiples of a quarter, which binary numbers hold exactly, so the round trip
  // can be compared as text without a tolerance. Two values are negative to show that the sign
  // survives, and zoom is 16777215, the largest number that fits three bytes.
  const std::string camera =
      R"({"id":"7","pan":"-1.5","tilt":"90","roll":"0.25","posX":"1000","posY":"-2.5","posZ":"1500.75",)"
      R"("zoom":"16777215","focus":"12345"})";
  auto position = RunType("freed.create", camera, Value());
  ASSERT_FALSE(position.error);
  auto bytes = RunType("freed.encode", "", position.payload);
  ASSERT_FALSE(bytes.error);
  // Fatal, because the code below writes to the first and the last byte by index.
  ASSERT_EQ(bytes.payload.AsBytes().size(), 29u);
  auto back = RunType("freed.decode", "", bytes.payload);
  ASSERT_FALSE(back.error);
  EXPECT_EQ(fmt::FormatValue(back.payload, true),
            "{ID:7 Pan:-1.5 Tilt:90 Roll:0.25 PosX:1000 PosY:-2.5 PosZ:1500.75 Zoom:16777215 Focus:12345}");

  Bytes corrupt = bytes.payload.AsBytes();
  // Flips one bit of the checksum itself and leaves the rest intact, so nothing but the checksum
  // test can refuse the packet.
  corrupt[28] ^= 1;
  Bytes notD1 = bytes.payload.AsBytes();
  // This change also makes the checksum wrong, yet the row expects the message type error, so the
  // type must be tested before the sum.
  notD1[0] = 0xD0;
  // The 28 and 30 byte packets lie one byte either side of the required length. The encoder
  // refuses both an already encoded packet and a map with an ID key: it wants the record type
  // itself and does not convert look-alikes.
  RunTable({
      {"freed.decode", "", S("D1"), "freed.decode processor only accepts a []byte", ""},
      {"freed.decode", "", Value::OfBytes(Bytes(28, 0xD1)), "FreeD packet must be 29 bytes long", ""},
      {"freed.decode", "", Value::OfBytes(Bytes(30, 0xD1)), "FreeD packet must be 29 bytes long", ""},
      {"freed.decode", "", Value::OfBytes(notD1), "only FreeD position messages are currently supported", ""},
      {"freed.decode", "", Value::OfBytes(corrupt), "FreeD packet checksum failed", ""},
      {"freed.encode", "", bytes.payload, "freed.encode processor only accepts a FreeDPosition", ""},
      {"freed.encode", "", Value::OfMap(Map{{"ID", Value::OfUint8(1)}}),
       "freed.encode processor only accepts a FreeDPosition", ""},
  });
}

}  // namespace
}  // namespace velmora
