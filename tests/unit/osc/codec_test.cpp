/*
 * Pins the OSC wire format byte by byte in both directions. Each of four case tables feeds one
 * parameterised suite: messages and the exact bytes they encode to, messages the encoder must
 * refuse, packets and the messages they decode to, and packets the decoder must refuse. The error
 * suites compare the full error text, so rewording a message in the codec breaks rows here. The
 * tests at the end join the two directions by decoding what was encoded, and check that appending
 * works on a buffer that already has content.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "codecs/osc/osc.hpp"
#include "tests/unit/osc/test_util.hpp"

namespace osc {
namespace {

using namespace osc::testing;
using velmora::Value;

struct EncodeCase {
  // Becomes the test's name suffix through the lambda at the end of the table. GoogleTest accepts
  // letters, digits and underscores there, and the names must be unique within one table.
  const char* name;
  std::string address;
  std::vector<OSCArg> args;
  // Expected bytes in the notation Hex() reads: hex pairs, with quoted text standing for its own
  // characters. '/a' 00 00 is the same as 2F 61 00 00.
  const char* wire;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as the raw bytes of the struct instead of its
// name.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytes) {
  const auto& c = GetParam();
  OSCMessage msg(c.address, c.args);
  auto bytes = msg.ToBytes();
  // Stops the test here on an error, so the comparison below never looks at bytes that were not
  // produced.
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // Both sides go through ToHex, so a mismatch shows up as readable hex, and the spacing and
  // quoting used in the table do not matter.
  EXPECT_EQ(ToHex(*bytes), ToHex(Hex(c.wire)));
}

// Strings end with at least one zero and are filled up to a multiple of four: "/abc" is four long
// and gets four zeros, "abc" gets one. Blobs need no terminator, so four bytes get no padding and
// five get three. Numbers are converted to the width of the tag: 0x123456789 under i keeps 23 45
// 67 89, and 16777217 under f becomes 16777216, the nearest float32. In the last row ",isTfb" is
// six characters plus two zeros, T adds no data, and the one-byte blob is followed by three zeros.
INSTANTIATE_TEST_SUITE_P(
    Wire, EncodeTest,
    ::testing::Values(
        EncodeCase{"address_only", "/a", {}, "2F 61 00 00 2C 00 00 00"},
        EncodeCase{"address_of_four_gets_four_zeros", "/abc", {}, "'/abc' 00 00 00 00 ',' 00 00 00"},
        EncodeCase{"int32", "/a", {Arg("i", Value::OfInt32(-2))}, "'/a' 00 00 ',i' 00 00 FF FF FF FE"},
        EncodeCase{"int_keeps_low_32_bits", "/a", {Arg("i", Value::OfInt(0x123456789))}, "'/a' 00 00 ',i' 00 00 23 45 67 89"},
        EncodeCase{"int64_sign_extends_int32",
                   "/a",
                   {Arg("h", Value::OfInt32(-2))},
                   "'/a' 00 00 ',h' 00 00 FF FF FF FF FF FF FF FE"},
        EncodeCase{"int64", "/a", {Arg("h", Value::OfInt64(0x0102030405060708))}, "'/a' 00 00 ',h' 00 00 01 02 03 04 05 06 07 08"},
        EncodeCase{"float32", "/a", {Arg("f", Value::OfFloat32(1.5f))}, "'/a' 00 00 ',f' 00 00 3F C0 00 00"},
        EncodeCase{"float32_narrows_float64", "/a", {Arg("f", Value::OfFloat64(0.1))}, "'/a' 00 00 ',f' 00 00 3D CC CC CD"},
        EncodeCase{"float32_rounds_int64_to_nearest",
                   "/a",
                   {Arg("f", Value::OfInt64(16777217))},
                   "'/a' 00 00 ',f' 00 00 4B 80 00 00"},
        EncodeCase{"float64_widens_float32",
                   "/a",
                   {Arg("d", Value::OfFloat32(0.1f))},
                   "'/a' 00 00 ',d' 00 00 3F B9 99 99 A0 00 00 00"},
        EncodeCase{"float64_from_int", "/a", {Arg("d", Value::OfInt(-3))}, "'/a' 00 00 ',d' 00 00 C0 08 00 00 00 00 00 00"},
        EncodeCase{"strings_pad_one_to_four_zeros",
                   "/a",
                   {Arg("s", Value::OfString("")), Arg("s", Value::OfString("abc")), Arg("s", Value::OfString("abcd"))},
                   "'/a' 00 00 ',sss' 00 00 00 00 00 00 00 00 'abc' 00 'abcd' 00 00 00 00"},
        EncodeCase{"blob_of_four_has_no_pad", "/a", {Arg("b", Blob("01 02 03 04"))}, "'/a' 00 00 ',b' 00 00 00 00 00 04 01 02 03 04"},
        EncodeCase{"blob_of_five_has_three_pad",
                   "/a",
                   {Arg("b", Blob("01 02 03 04 05"))},
                   "'/a' 00 00 ',b' 00 00 00 00 00 05 01 02 03 04 05 00 00 00"},
        EncodeCase{"empty_blob", "/a", {Arg("b", Blob(""))}, "'/a' 00 00 ',b' 00 00 00 00 00 00"},
        EncodeCase{"color", "/a", {Arg("r", ColorValue(1, 2, 3, 4))}, "'/a' 00 00 ',r' 00 00 01 02 03 04"},
        EncodeCase{"tags_without_data_take_any_value",
                   "/a",
                   {Arg("T", Value::OfString("x")), Arg("F", Value::OfInt(5)), Arg("N", Value::OfBool(true)),
                    Arg("I", Value::OfFloat64(1))},
                   "'/a' 00 00 ',TFNI' 00 00 00"},
        EncodeCase{"arguments_in_order",
                   "/mix",
                   {Arg("i", Value::OfInt32(1)), Arg("s", Value::OfString("hi")), Arg("T", Value()),
                    Arg("f", Value::OfFloat32(2.5f)), Arg("b", Blob("AA"))},
                   "'/mix' 00 00 00 00 ',isTfb' 00 00 00 00 00 01 'hi' 00 00 40 20 00 00 00 00 00 01 AA 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EncodeErrorCase {
  const char* name;
  std::string address;
  std::vector<OSCArg> args;
  std::string error;
};

void PrintTo(const EncodeErrorCase& c, std::ostream* os) { *os << c.name; }

class EncodeErrorTest : public ::testing::TestWithParam<EncodeErrorCase> {};

// Runs each bad message through both ways of encoding, ToBytes and AppendBytes, because a failure
// must leave no partial output in either.
TEST_P(EncodeErrorTest, FailsWithoutBytes) {
  const auto& c = GetParam();
  OSCMessage msg(c.address, c.args);
  auto bytes = msg.ToBytes();
  // The streamed text is evaluated only when the check fails, that is, when there really are bytes
  // to show.
  ASSERT_FALSE(bytes.ok()) << ToHex(*bytes);
  EXPECT_EQ(bytes.error().Message(), c.error);
  // The result can still be read after an error and must hold an empty buffer, even when earlier
  // arguments were fine.
  EXPECT_TRUE(bytes->empty());

  // A reused buffer keeps what it held before the failed message.
  velmora::Bytes buffer = Hex("01 02");
  // What AppendBytes returns tests true on failure and false on success, the reverse of ok().
  EXPECT_TRUE(msg.AppendBytes(buffer));
  EXPECT_EQ(ToHex(buffer), "01 02");
}

// The type has to match as a whole string: "ii" is refused rather than read as "i", and an empty
// type gives a message that ends after the colon and space. The value kinds are strict too. Tag i
// takes OfInt and OfInt32 but refuses OfInt64, and f takes OfInt64 but refuses OfUint, each with
// the same "non-number" text although the value is a number. Arguments are checked in order, so in
// the last row the s argument is reported and the unknown tag x after it is not.
INSTANTIATE_TEST_SUITE_P(
    Errors, EncodeErrorTest,
    ::testing::Values(
        EncodeErrorCase{"empty_address", "", {}, "OSC Message must have an address"},
        EncodeErrorCase{"address_without_slash", "a/b", {}, "OSC Message address must start with /"},
        EncodeErrorCase{"two_character_type", "/a", {Arg("ii", Value::OfInt32(1))}, "unsupported OSC argument type: ii"},
        EncodeErrorCase{"empty_type", "/a", {Arg("", Value::OfInt32(1))}, "unsupported OSC argument type: "},
        EncodeErrorCase{"time_tag_is_never_written", "/a", {Arg("t", TimeTagValue(1, 2))}, "unsupported OSC argument type: t"},
        EncodeErrorCase{"char_type", "/a", {Arg("c", Value::OfInt32(65))}, "unsupported OSC argument type: c"},
        EncodeErrorCase{"non_ascii_type", "/a", {Arg("\xC3\xA9", Value::OfInt32(1))}, "unsupported OSC argument type: \xC3\xA9"},
        EncodeErrorCase{"int32_refuses_int64", "/a", {Arg("i", Value::OfInt64(1))}, "OSC arg had int32 type but non-number value"},
        EncodeErrorCase{"int32_refuses_uint", "/a", {Arg("i", Value::OfUint(1))}, "OSC arg had int32 type but non-number value"},
        EncodeErrorCase{"int32_refuses_float", "/a", {Arg("i", Value::OfFloat32(1))}, "OSC arg had int32 type but non-number value"},
        EncodeErrorCase{"int64_refuses_float", "/a", {Arg("h", Value::OfFloat64(1))}, "OSC arg had int64 type but non-number value"},
        EncodeErrorCase{"int64_refuses_uint8", "/a", {Arg("h", Value::OfUint8(1))}, "OSC arg had int64 type but non-number value"},
        EncodeErrorCase{"float32_refuses_string", "/a", {Arg("f", Value::OfString("1"))}, "OSC arg had float32 type but non-number value"},
        EncodeErrorCase{"float32_refuses_uint", "/a", {Arg("f", Value::OfUint(1))}, "OSC arg had float32 type but non-number value"},
        EncodeErrorCase{"float64_refuses_nil", "/a", {Arg("d", Value())}, "OSC arg had float64 type but non-number value"},
        EncodeErrorCase{"float64_refuses_bool", "/a", {Arg("d", Value::OfBool(true))}, "OSC arg had float64 type but non-number value"},
        EncodeErrorCase{"string_refuses_bytes", "/a", {Arg("s", Blob("61"))}, "OSC arg had string type but non-string value"},
        EncodeErrorCase{"blob_refuses_string", "/a", {Arg("b", Value::OfString("a"))}, "OSC arg had blob type but non-blob value"},
        EncodeErrorCase{"blob_refuses_int_list", "/a", {Arg("b", Value::OfIntList({1}))}, "OSC arg had blob type but non-blob value"},
        EncodeErrorCase{"color_refuses_int", "/a", {Arg("r", Value::OfInt32(0x01020304))}, "OSC arg had color type but non-color value"},
        EncodeErrorCase{"color_refuses_other_record", "/a", {Arg("r", TimeTagValue(1, 2))}, "OSC arg had color type but non-color value"},
        EncodeErrorCase{"first_bad_argument_wins",
                        "/a",
                        {Arg("i", Value::OfInt32(1)), Arg("s", Value::OfInt32(2)), Arg("x", Value())},
                        "OSC arg had string type but non-string value"}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet and the arguments it must decode to. The expected values carry their exact width, so an
// i argument is listed as OfInt32 and not as OfInt.
struct DecodeCase {
  const char* name;
  const char* wire;
  std::vector<OSCArg> args;  // address is always /a
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Decodes the packet, then compares the whole message with one built from the table row.
TEST_P(DecodeTest, ReadsMessage) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStdout();
  auto msg = MessageFromBytes(Hex(c.wire));
  // Decoding a good packet must print nothing. Reading the captured text also ends the capture,
  // which has to happen before the assertions below so that their output reaches the real stdout.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  OSCMessage want("/a", c.args);
  // The result holds a pointer to the message, hence the double dereference.
  EXPECT_TRUE(SameMessage(**msg, want)) << "got " << Describe(**msg) << "\nwant " << Describe(want);
  // Holds for each row, including the packet that stops after the address and has no type tag
  // string at all.
  EXPECT_TRUE((*msg)->ArgsPresent);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeTest,
    ::testing::Values(
        DecodeCase{"no_type_tag_string", "2F 61 00 00", {}},
        DecodeCase{"empty_type_tag_string", "'/a' 00 00 00 00 00 00", {}},
        DecodeCase{"comma_only", "'/a' 00 00 ',' 00 00 00", {}},
        DecodeCase{"pad_bytes_are_not_inspected", "'/a' 00 'X' ',' 00 'YZ'", {}},
        DecodeCase{"trailing_bytes_are_ignored",
                   "'/a' 00 00 ',i' 00 00 00 00 00 01 DE AD",
                   {Arg("i", Value::OfInt32(1))}},
        DecodeCase{"numbers_keep_their_widths",
                   "'/a' 00 00 ',ihfd' 00 00 00 FF FF FF FE 80 00 00 00 00 00 00 00 3F C0 00 00 "
                   "BF F0 00 00 00 00 00 00",
                   {Arg("i", Value::OfInt32(-2)), Arg("h", Value::OfInt64(std::numeric_limits<int64_t>::min())),
                    Arg("f", Value::OfFloat32(1.5f)), Arg("d", Value::OfFloat64(-1))}},
        DecodeCase{"nan_bits_survive",
                   "'/a' 00 00 ',f' 00 00 7F C0 00 01",
                   {Arg("f", Value::OfFloat32(std::bit_cast<float>(uint32_t{0x7FC00001})))}},
        DecodeCase{"strings",
                   "'/a' 00 00 ',ss' 00 'abcd' 00 00 00 00 00 00 00 00",
                   {Arg("s", Value::OfString("abcd")), Arg("s", Value::OfString(""))}},
        DecodeCase{"blobs",
                   "'/a' 00 00 ',bbb' 00 00 00 00 00 00 00 05 01 02 03 04 05 00 00 00 00 00 00 00 00 00 00 04 0A 0B 0C 0D",
                   {Arg("b", Blob("01 02 03 04 05")), Arg("b", Blob("")), Arg("b", Blob("0A 0B 0C 0D"))}},
        DecodeCase{"color_and_time_tag_as_read",
                   "'/a' 00 00 ',rt' 00 01 02 03 FF FF FF FF FF 80 00 00 00",
                   {Arg("r", ColorValue(1, 2, 3, 255)),
                    Arg("t", TimeTagValue(-1, std::numeric_limits<int32_t>::min()))}},
        DecodeCase{"tags_without_data",
                   "'/a' 00 00 ',TFNI' 00 00 00",
                   {Arg("T", Value::OfBool(true)), Arg("F", Value::OfBool(false)), Arg("N", Value()),
                    Arg("I", Value::OfInt(2147483647))}}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet the decoder must refuse, with the error it returns and the text it prints. The two are
// worded differently: the error says "unsupported OSC argument type", the printed line
// "unsupported osc type".
struct DecodeErrorCase {
  const char* name;
  const char* wire;
  std::string error;
  std::string stdoutLine;  // what an unsupported tag prints
};

void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.name; }

class DecodeErrorTest : public ::testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeErrorTest, FailsWithText) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStdout();
  auto msg = MessageFromBytes(Hex(c.wire));
  // Compares everything printed, so an empty stdoutLine means the decoder must stay silent, and a
  // non-empty one has to include its own newline.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdoutLine);
  // Describe runs only if the check fails. For the expected error the message pointer is null, as
  // checked below, and must not be dereferenced.
  ASSERT_FALSE(msg.ok()) << Describe(**msg);
  EXPECT_EQ(msg.error().Message(), c.error);
  // A failed decode hands out no partial message, even when earlier arguments were read without
  // trouble.
  EXPECT_EQ(*msg, nullptr);
}

// Prefix of each blob size error; the decoder puts the specific reason after it. A cut-off size
// field therefore reports the int32 error behind this prefix.
const std::string kBlobSize = "OSC blob arg size not valid: ";

// The blob rows fix the order of the size checks: negative first, then the size itself against the
// remaining bytes, then the padded size. Size 5 with four bytes left fails the second check; with
// five bytes left it passes that one and fails the third, since the padded size is 8. Size 7F FF
// FF FF must be caught by its plain value, because rounding it up to a multiple of four no longer
// fits in an int32. An unsupported tag is reported as a whole UTF-8 character, so C3 A9 appears as
// both bytes, while an invalid byte or an encoded surrogate becomes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeErrorTest,
    ::testing::Values(
        DecodeErrorCase{"empty", "", "cannot create OSC Message from empty byte array", ""},
        DecodeErrorCase{"bundle", "'#bundle' 00 00 00 00 00 00 00 01", "OSC Message must start with /", ""},
        DecodeErrorCase{"address_unterminated", "'/abc'", "OSC string must be null-terminated", ""},
        DecodeErrorCase{"address_unpadded", "'/abc' 00", "OSC string is not properly padded", ""},
        DecodeErrorCase{"type_tags_without_comma", "'/a' 00 00 'ii' 00 00", "type string is malformed", ""},
        DecodeErrorCase{"type_tags_start_non_ascii", "'/a' 00 00 C3 AC 00 00", "type string is malformed", ""},
        DecodeErrorCase{"type_tags_unterminated", "'/a' 00 00 ',i'", "OSC string must be null-terminated", ""},
        DecodeErrorCase{"int32_short", "'/a' 00 00 ',i' 00 00 00 00 01", "OSC int32 arg is not 4 bytes", ""},
        DecodeErrorCase{"int64_short", "'/a' 00 00 ',h' 00 00 00 00 00 00 00 00 01", "OSC int64 arg is not 8 bytes", ""},
        DecodeErrorCase{"float32_missing", "'/a' 00 00 ',f' 00 00", "OSC float32 arg is not 4 bytes", ""},
        DecodeErrorCase{"float64_five_bytes", "'/a' 00 00 ',d' 00 00 3F F0 00 00 00", "OSC float64 arg is not 8 bytes", ""},
        DecodeErrorCase{"color_short", "'/a' 00 00 ',r' 00 00 01 02", "OSC color arg is not 4 bytes", ""},
        DecodeErrorCase{"string_missing", "'/a' 00 00 ',s' 00 00", "OSC string must be null-terminated", ""},
        DecodeErrorCase{"string_unpadded", "'/a' 00 00 ',s' 00 00 'ab' 00", "OSC string is not properly padded", ""},
        DecodeErrorCase{"blob_size_short", "'/a' 00 00 ',b' 00 00 00 00 01", kBlobSize + "OSC int32 arg is not 4 bytes", ""},
        DecodeErrorCase{"blob_size_negative", "'/a' 00 00 ',b' 00 00 FF FF FF FC 01 02 03 04",
                        kBlobSize + "size specified is negative", ""},
        DecodeErrorCase{"blob_size_most_negative", "'/a' 00 00 ',b' 00 00 80 00 00 00",
                        kBlobSize + "size specified is negative", ""},
        DecodeErrorCase{"blob_larger_than_rest", "'/a' 00 00 ',b' 00 00 00 00 00 05 01 02 03 04",
                        kBlobSize + "size specified is larger than remaining bytes", ""},
        DecodeErrorCase{"blob_size_largest", "'/a' 00 00 ',b' 00 00 7F FF FF FF 01 02 03 04",
                        kBlobSize + "size specified is larger than remaining bytes", ""},
        DecodeErrorCase{"blob_pad_past_end", "'/a' 00 00 ',b' 00 00 00 00 00 05 01 02 03 04 05",
                        kBlobSize + "padded size specified is larger than remaining bytes", ""},
        DecodeErrorCase{"time_tag_missing", "'/a' 00 00 ',t' 00 00",
                        "OSC time tag seconds are not valid: OSC int32 arg is not 4 bytes", ""},
        DecodeErrorCase{"time_tag_six_bytes", "'/a' 00 00 ',t' 00 00 00 00 00 01 00 00",
                        "OSC time tag fractional seconds are not valid: OSC int32 arg is not 4 bytes", ""},
        DecodeErrorCase{"char_tag", "'/a' 00 00 ',c' 00 00 00 00 00 41", "unsupported OSC argument type: c",
                        "unsupported osc type: c\n"},
        DecodeErrorCase{"array_tag", "'/a' 00 00 ',[i]' 00 00 00 00 00 01", "unsupported OSC argument type: [",
                        "unsupported osc type: [\n"},
        DecodeErrorCase{"fails_after_good_arguments", "'/a' 00 00 ',iS' 00 00 00 00 01 'x' 00 00 00",
                        "unsupported OSC argument type: S", "unsupported osc type: S\n"},
        DecodeErrorCase{"two_byte_character_tag", "'/a' 00 00 ',' C3 A9 00", "unsupported OSC argument type: \xC3\xA9",
                        "unsupported osc type: \xC3\xA9\n"},
        DecodeErrorCase{"four_byte_character_tag", "'/a' 00 00 ',' F0 9F 8E B5 00 00 00",
                        "unsupported OSC argument type: \xF0\x9F\x8E\xB5", "unsupported osc type: \xF0\x9F\x8E\xB5\n"},
        DecodeErrorCase{"invalid_byte_tag_is_replacement_char", "'/a' 00 00 ',' FF 00 00",
                        "unsupported OSC argument type: \xEF\xBF\xBD", "unsupported osc type: \xEF\xBF\xBD\n"},
        DecodeErrorCase{"surrogate_tag_is_replacement_char", "'/a' 00 00 ',' ED A0 80 00 00 00 00",
                        "unsupported OSC argument type: \xEF\xBF\xBD", "unsupported osc type: \xEF\xBF\xBD\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundTrip, EveryEncodableTagReadsBackAsWritten) {
  OSCMessage msg("/rt", {Arg("i", Value::OfInt32(std::numeric_limits<int32_t>::min())),
                         Arg("h", Value::OfInt64(std::numeric_limits<int64_t>::max())),
                         Arg("f", Value::OfFloat32(-0.0f)), Arg("d", Value::OfFloat64(1e-300)),
                         Arg("s", Value::OfString("with spaces and \xC3\xA9")), Arg("b", Blob("00 FF 00")),
                         Arg("r", ColorValue(0, 128, 255, 7)), Arg("T", Value::OfBool(true)),
                         Arg("F", Value::OfBool(false)), Arg("N", Value()), Arg("I", Value::OfInt(2147483647))});
  auto bytes = msg.ToBytes();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // Each part of a message is padded to a multiple of four, so the whole must be one as well.
  EXPECT_EQ(bytes->size() % 4, 0u);
  auto back = MessageFromBytes(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(SameMessage(**back, msg)) << Describe(**back);
}

// Tag t is supported in one direction only: the decoder reads it and the encoder rejects it. Code
// that forwards decoded messages has to expect this error. The i argument ahead of it is
// encodable, but the message fails as a whole.
TEST(RoundTrip, DecodedTimeTagCannotBeEncodedAgain) {
  auto msg = MessageFromBytes(Hex("'/a' 00 00 ',it' 00 00 00 00 00 01 00 00 00 02 00 00 00 03"));
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  auto bytes = (*msg)->ToBytes();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "unsupported OSC argument type: t");
}

// Padding must be counted from the start of the message and not from the start of the buffer. The
// single byte EE puts "/a" at offset 1; counting from the buffer start would make three bytes and
// add one zero, where the message needs two. The second message follows directly, with no length
// or separator between them.
TEST(AppendBytes, AddsAfterExistingContent) {
  velmora::Bytes out = Hex("EE");
  // False means success here, as AppendBytes returns something that tests true on an error.
  ASSERT_FALSE(OSCMessage("/a", {Arg("i", Value::OfInt32(7))}).AppendBytes(out));
  ASSERT_FALSE(OSCMessage("/b", {}).AppendBytes(out));
  EXPECT_EQ(ToHex(out), ToHex(Hex("EE '/a' 00 00 ',i' 00 00 00 00 00 07 '/b' 00 00 ',' 00 00 00")));
}

}  // namespace
}  // namespace osc
