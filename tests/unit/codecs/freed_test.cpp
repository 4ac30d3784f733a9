/*
 * Checks the FreeD codec in both directions: Encode against exact bytes at fixed offsets, Decode
 * against a fixture, range ends and malformed packets, and then both together on random records. A
 * packet here is 29 bytes: type, id, eight 3-byte fields from offset 2, two spare bytes and a
 * checksum. Message pads and signs partial hex, so a decode test spells out just the bytes it
 * cares about.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "codecs/freed/freed.hpp"
#include "tests/unit/codecs/bytes.hpp"

namespace {

using codectest::Bytes;
using codectest::Hex;
using codectest::HexOf;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A valid message with the given 24-bit fields (checksum filled in).
Bytes Message(std::string_view fields) {
  Bytes m = Hex(fields);
  // Fields left out at the end read as zero. The size is fixed at 28 so that the checksum lands in
  // byte 28.
  m.resize(28, 0);
  // The checksum is 0x40 minus each byte, modulo 256. For d1 01 and zeros: 64 - 209 - 1 = -146,
  // which wraps to 110, or 0x6e.
  std::uint8_t sum = 0x40;
  for (auto b : m) sum = static_cast<std::uint8_t>(sum - b);
  m.push_back(sum);
  return m;
}

TEST(FreeDEncode, ZeroRecordIsTypeIdZerosAndChecksum) {
  freeD::FreeDPosition p;
  p.ID = 1;
  EXPECT_EQ(HexOf(freeD::Encode(p)), "d1 01 " + HexOf(Bytes(26, 0)) + " 6e");
}

// Each row sets one field and expects the three bytes at its offset.
TEST(FreeDEncode, FieldBytes) {
  struct Case {
    const char* name;
    void (*set)(freeD::FreeDPosition&);
    std::size_t offset;
    const char* bytes;
  };
  // Angles are stored as 1/32768 degree and positions as 1/64 mm, both signed 24-bit and
  // big-endian: 90 * 32768 = 0x2d0000 and 1500 * 64 = 96000 = 0x017700. A pan of -1/65536 is half
  // a unit below zero and floors to -1, hence ff ff ff.
  const Case cases[] = {
      {"pan 90", [](auto& p) { p.Pan = 90; }, 2, "2d 00 00"},
      {"tiny negative pan rounds down", [](auto& p) { p.Pan = -1.0f / 65536; }, 2, "ff ff ff"},
      {"tiny positive pan truncates", [](auto& p) { p.Pan = 1.0f / 65536; }, 2, "00 00 00"},
      {"pan -256 fits", [](auto& p) { p.Pan = -256; }, 2, "80 00 00"},
      {"pan 256 saturates", [](auto& p) { p.Pan = 256; }, 2, "7f ff ff"},
      {"pan 1000 saturates", [](auto& p) { p.Pan = 1000; }, 2, "7f ff ff"},
      {"pan -1000 saturates", [](auto& p) { p.Pan = -1000; }, 2, "80 00 00"},
      {"pan infinite saturates", [](auto& p) { p.Pan = INFINITY; }, 2, "7f ff ff"},
      {"pan NaN is zero", [](auto& p) { p.Pan = kNaN; }, 2, "00 00 00"},
      {"tilt", [](auto& p) { p.Tilt = -12.5f; }, 5, "f9 c0 00"},
      {"roll", [](auto& p) { p.Roll = 0.25f; }, 8, "00 20 00"},
      {"posX 1500 mm", [](auto& p) { p.PosX = 1500; }, 11, "01 77 00"},
      {"posY", [](auto& p) { p.PosY = -250.5f; }, 14, "ff c1 60"},
      {"posZ 131072 saturates", [](auto& p) { p.PosZ = 131072; }, 17, "7f ff ff"},
      {"posZ -131072 fits", [](auto& p) { p.PosZ = -131072; }, 17, "80 00 00"},
      {"posZ -200000 saturates", [](auto& p) { p.PosZ = -200000; }, 17, "80 00 00"},
      {"zoom", [](auto& p) { p.Zoom = 0x123456; }, 20, "12 34 56"},
      {"zoom -1 keeps the low bits", [](auto& p) { p.Zoom = -1; }, 20, "00 00 ff"},
      {"zoom beyond 24 bits", [](auto& p) { p.Zoom = 0x7F123456; }, 20, "12 34 56"},
      {"focus", [](auto& p) { p.Focus = 16777215; }, 23, "ff ff ff"},
  };
  for (const auto& c : cases) {
    freeD::FreeDPosition p;
    c.set(p);
    Bytes out = freeD::Encode(p);
    ASSERT_EQ(out.size(), 29u) << c.name;
    EXPECT_EQ(HexOf(std::span(out).subspan(c.offset, 3)), c.bytes) << c.name;
    // The spare bytes stay zero whichever field is set.
    EXPECT_EQ(out[26], 0) << c.name;
    EXPECT_EQ(out[27], 0) << c.name;
    EXPECT_TRUE(freeD::Decode(out).ok()) << c.name << ": checksum must hold";
  }
}

TEST(FreeDDecode, Fields) {
  auto r = freeD::Decode(codectest::Fixture("freed-d1.hex"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // These values are whole numbers of wire units (-250.5 * 64 = -16032), so exact float comparison
  // holds.
  freeD::FreeDPosition want{3, 90, -12.5f, 0.25f, 1500, -250.5f, 1800, 4096, 2048};
  EXPECT_EQ(*r, want);
}

TEST(FreeDDecode, RangeEnds) {
  // The lowest raw value is -8388608: divided by 32768 it gives -256 degrees, divided by 64 it
  // gives -131072 mm.
  auto low = freeD::Decode(Message("d1 00 80 00 00 00 00 00 00 00 00 80 00 00"));
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->Pan, -256.0f);
  EXPECT_EQ(low->PosX, -131072.0f);
  auto high = freeD::Decode(Message("d1 00 7f ff ff 00 00 00 00 00 00 7f ff ff 00 00 00 00 00 00 ff ff ff ff ff ff"));
  ASSERT_TRUE(high.ok());
  EXPECT_EQ(high->Pan, 256.0f - 1.0f / 32768);
  EXPECT_EQ(high->PosX, 131072.0f - 1.0f / 64);
  // Unlike angles and positions, the lens fields are read unsigned: ff ff ff is 16777215, not -1.
  EXPECT_EQ(high->Zoom, 16777215);
  EXPECT_EQ(high->Focus, 16777215);
}

TEST(FreeDDecode, SpareBytesAreIgnored) {
  auto r = freeD::Decode(Message("d1 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ab cd"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, 7);
}

TEST(FreeDDecode, Errors) {
  Bytes good = codectest::Fixture("freed-d1.hex");
  Bytes badType = good;
  // The type drops by one, so a checksum that subtracts it must rise by one; the type is then the
  // only fault.
  badType[0] = 0xD0;
  badType[28] = static_cast<std::uint8_t>(badType[28] + 1);  // keep the checksum right
  Bytes badSum = good;
  badSum[28] ^= 0x01;
  Bytes short28(28, 0);
  Bytes long30 = good;
  long30.push_back(0);
  long30[0] = 0;  // length is checked before the type
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "FreeD packet must be 29 bytes long"},
      {"28 bytes", short28, "FreeD packet must be 29 bytes long"},
      {"30 bytes with a wrong type", long30, "FreeD packet must be 29 bytes long"},
      {"other message type", badType, "only FreeD position messages are currently supported"},
      {"checksum", badSum, "FreeD packet checksum failed"},
  };
  for (const auto& c : cases) {
    auto r = freeD::Decode(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    // A failed result still has a readable value, and it must be the default record with no
    // half-read fields.
    EXPECT_EQ(r.value(), freeD::FreeDPosition{}) << c.name;
  }
}

TEST(FreeDRoundTrip, WithinOneUnit) {
  std::mt19937 rng(7);
  // Both ranges stop just inside the 24-bit limits, so no value saturates and the one-unit
  // tolerance below applies to all of them.
  std::uniform_real_distribution<float> angle(-255.99f, 255.99f);
  std::uniform_real_distribution<float> position(-131071.9f, 131071.9f);
  std::uniform_int_distribution<std::int32_t> lens(0, 16777215);
  std::uniform_int_distribution<int> id(0, 255);
  for (int i = 0; i < 2000; ++i) {
    freeD::FreeDPosition p{static_cast<std::uint8_t>(id(rng)), angle(rng), angle(rng), angle(rng),
                           position(rng), position(rng), position(rng), lens(rng), lens(rng)};
    auto r = freeD::Decode(freeD::Encode(p));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ID, p.ID);
    EXPECT_EQ(r->Zoom, p.Zoom);
    EXPECT_EQ(r->Focus, p.Focus);
    for (auto [got, want] : {std::pair{r->Pan, p.Pan}, {r->Tilt, p.Tilt}, {r->Roll, p.Roll}}) {
      // Encoding rounds down to a whole unit, so a value may lose up to one unit but no more.
      EXPECT_LE(std::fabs(got - want), 1.0f / 32768) << want;
    }
    for (auto [got, want] : {std::pair{r->PosX, p.PosX}, {r->PosY, p.PosY}, {r->PosZ, p.PosZ}}) {
      EXPECT_LE(std::fabs(got - want), 1.0f / 64) << want;
    }
  }
}

}  // namespace
