// The message as the rest of the system sees it: by name through its record
// type, as JSON and in the default text form.
#include <gtest/gtest.h>

#include "codecs/osc/osc.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/osc/test_util.hpp"

namespace osc {
namespace {

using namespace osc::testing;
using velmora::Kind;
using velmora::Value;

// Decodes messages from hex text, wraps them as record values and checks what generic code gets
// from them without knowing the message type. Fields and the ToBytes method are looked up by name
// on the record's type, and the same values go through the JSON encoder, the text formatter and
// DeepEqual. Messages that were built rather than decoded cover what this wire text cannot give,
// such as an absent argument list.
Value Decoded(const char* wire) {
  auto msg = MessageFromBytes(Hex(wire));
  EXPECT_TRUE(msg.ok()) << msg.error().Message();
  return Value::OfRecord(*msg);
}

TEST(MessageRecord, FieldsAndToBytesAreReachableByName) {
  // The address and the type tags are each padded to four bytes, then come the int 7 and "hi" with
  // its two NULs.
  const char* wire = "'/a' 00 00 ',is' 00 00 00 00 07 'hi' 00 00";
  Value v = Decoded(wire);
  const auto& type = v.AsRecord().Type();
  EXPECT_EQ(v.TypeName(), "*osc.OSCMessage");
  EXPECT_TRUE(type.byReference);

  ASSERT_NE(type.Field("Address"), nullptr);
  EXPECT_EQ(type.Field("Address")->get(v.AsRecord()).AsString(), "/a");

  ASSERT_NE(type.Field("Args"), nullptr);
  Value args = type.Field("Args")->get(v.AsRecord());
  ASSERT_TRUE(args.Is(Kind::List));
  ASSERT_EQ(args.ListSize(), 2u);
  const auto& arg = args.ListAt(1).AsRecord();
  EXPECT_EQ(arg.Type().typeName, "osc.OSCArg");
  ASSERT_NE(arg.Type().Field("Value"), nullptr);
  ASSERT_NE(arg.Type().Field("Type"), nullptr);
  EXPECT_EQ(arg.Type().Field("Value")->get(arg).AsString(), "hi");
  EXPECT_EQ(arg.Type().Field("Type")->get(arg).AsString(), "s");

  const auto* toBytes = type.Method("ToBytes");
  ASSERT_NE(toBytes, nullptr);
  EXPECT_EQ(toBytes->numArgs, 0u);
  // The method is called with the record and an empty argument list, and must give back the very
  // bytes that were decoded.
  auto bytes = toBytes->call(v.AsRecord(), {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(ToHex(bytes->AsBytes()), ToHex(Hex(wire)));
}

TEST(MessageRecord, ToBytesMethodReturnsTheEncodingError) {
  // The encoder refuses "t", although the decoder accepts it in the JSON cases below. The refusal
  // must arrive as the method's error result.
  auto msg = std::make_shared<OSCMessage>("/a", std::vector<OSCArg>{Arg("t", TimeTagValue(0, 0))});
  auto result = msg->Type().Method("ToBytes")->call(*msg, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "unsupported OSC argument type: t");
}

TEST(MessageRecord, Json) {
  struct Case {
    const char* name;
    Value message;
    std::string json;
  };
  // A decoded message without type tags has an empty list, a default built one has null. In the
  // wire text 40 20 00 00 is the float 2.5, and the blob has length 2, bytes 01 02 and two bytes
  // of padding; JSON shows it in base64 as "AQI=". Colours and time tags give empty objects.
  const Case cases[] = {
      {"decoded_without_arguments_has_empty_list", Decoded("2F 61 00 00"), R"({"address":"/a","args":[]})"},
      {"built_without_arguments_has_null", Value::OfRecord(std::make_shared<OSCMessage>()), R"({"address":"","args":null})"},
      {"arguments_with_value_then_type",
       Decoded("'/a' 00 00 ',ifsbN' 00 00 00 00 00 01 40 20 00 00 'hi' 00 00 00 00 00 02 01 02 00 00"),
       R"({"address":"/a","args":[{"value":1,"type":"i"},{"value":2.5,"type":"f"},{"value":"hi","type":"s"},)"
       R"({"value":"AQI=","type":"b"},{"value":null,"type":"N"}]})"},
      {"color_and_time_tag_show_no_fields",
       Decoded("'/a' 00 00 ',rt' 00 01 02 03 04 00 00 00 05 00 00 00 06"),
       R"({"address":"/a","args":[{"value":{},"type":"r"},{"value":{},"type":"t"}]})"},
  };
  for (const auto& c : cases) {
    auto text = velmora::json::Encode(c.message);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.json) << c.name;
  }
}

TEST(MessageRecord, TextForm) {
  Value v = Decoded("'/a' 00 00 ',ir' 00 00 00 00 07 01 02 03 04");
  // The leading & marks a record held by reference. Passing true adds the field names. Unlike
  // JSON, the text form does show the parts of a colour.
  EXPECT_EQ(velmora::fmt::FormatValue(v), "&{/a [{7 i} {{1 2 3 4} r}]}");
  EXPECT_EQ(velmora::fmt::FormatValue(v, true), "&{Address:/a Args:[{Value:7 Type:i} {Value:{r:1 g:2 b:3 a:4} Type:r}]}");
}

TEST(MessageRecord, DeepEqualComparesArguments) {
  const char* wire = "'/a' 00 00 ',i' 00 00 00 00 00 07";
  EXPECT_TRUE(velmora::DeepEqual(Decoded(wire), Decoded(wire)));
  // The two wires differ in the last byte only, 7 against 8.
  EXPECT_FALSE(velmora::DeepEqual(Decoded(wire), Decoded("'/a' 00 00 ',i' 00 00 00 00 00 08")));
  // An absent list and an empty one differ, as their JSON does.
  EXPECT_FALSE(velmora::DeepEqual(Decoded("2F 61 00 00"),
                                  Value::OfRecord(std::make_shared<OSCMessage>("/a", std::vector<OSCArg>{}, false))));
}

}  // namespace
}  // namespace osc
