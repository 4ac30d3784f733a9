/*
 * Checks the Art-Net codec in both directions: bytes go through artnet::Decode to a typed record,
 * and MarshalBinary turns records back into bytes. Packets come from fixtures or are built by
 * small helpers that cut, extend or damage them, and As picks the concrete record out of the
 * result. Bytes are compared as hex text, so a mismatch is readable. The ArtPollReply tests rest
 * on DistinctReply and DistinctReplyBytes, two separate spellings of one packet that must stay in
 * step.
 */
#include <gtest/gtest.h>

#include "codecs/artnet/artnet.hpp"
#include "tests/unit/codecs/artnet_reply.hpp"
#include "tests/unit/codecs/bytes.hpp"

namespace {

using codectest::Bytes;
using codectest::Concat;
using codectest::Hex;
using codectest::HexOf;

const Bytes kID = Hex("41 72 74 2d 4e 65 74 00");  // "Art-Net" and a zero

// An ArtDmx whose length word says `length` and that carries `carried` bytes.
Bytes Dmx(std::uint16_t length, std::size_t carried) {
  // The OpCode stands low byte first (00 50 is 0x5000), while the version (00 0e is 14) and the
  // length stand high byte first. After them come Sequence 7, Physical 2, SubUni 0x31 and Net 4.
  // With the ID and the length word the header takes 8 + 8 + 2 = 18 bytes.
  Bytes out = Concat({kID, Hex("00 50 00 0e 07 02 31 04"), {static_cast<std::uint8_t>(length >> 8)},
                      {static_cast<std::uint8_t>(length)}});
  // Steps of 7 make neighbouring bytes differ, so shifted data shows; the value wraps at 256, as
  // at i = 37, where 259 becomes 3.
  for (std::size_t i = 0; i < carried; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
  return out;
}

// Works on a copy, so the caller's packet stays whole for further cases. A larger n would pad with
// zeros instead of cutting.
Bytes First(Bytes packet, std::size_t n) {
  packet.resize(n);
  return packet;
}

// Damages just the ID and leaves OpCode and length as they were, so the ID check is what has to
// fail.
Bytes Lowercase(Bytes packet) {
  packet[0] = 'a';
  return packet;
}

// Throws because an ASSERT cannot be used in a function that returns a value; the test framework
// reports the exception as a failure. The reference points into the record owned by the result, so
// the result must outlive it.
template <typename T>
const T& As(const velmora::Result<std::shared_ptr<artnet::ArtNetPacket>>& r) {
  auto* p = dynamic_cast<const T*>(r.value().get());
  if (!p) throw std::runtime_error("wrong record kind");
  return *p;
}

TEST(ArtNetDecode, Errors) {
  // 00 83 reads as 0x8300. The ID is wrong as well, so the expected message shows that an unknown
  // OpCode is reported before the ID is looked at.
  Bytes opcodeRdm = Concat({Hex("00 11 22 33 44 55 66 77"), Hex("00 83 00 0e")});
  // Exactly 12 bytes: enough for the general minimum, so the error has to come from the reply's
  // own minimum of 207.
  Bytes pollReplyHeader = Concat({kID, Hex("00 21 00 0e")});
  Bytes opcode0 = Concat({kID, Hex("00 00 00 0e")});
  Bytes poll = codectest::Fixture("artnet-poll.hex");
  Bytes timeCode = codectest::Fixture("artnet-timecode.hex");
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  // Sizes sit just under each limit: 11 of 12, 17 of 18, 13 of 14. ArtTimeCode has two limits, so
  // 13 bytes meet the first message and both 14 and 18 meet the second. The ArtDmx mismatches
  // state more data than the packet carries, once by a single byte and once by 65535.
  const Case cases[] = {
      {"11 bytes", Bytes(11, 0), "ArtNet packet must be at least 12 bytes"},
      {"unknown opcode, any ID", opcodeRdm, "unhandled opcode: 0x8300"},
      {"ArtPollReply header only", pollReplyHeader, "ArtPollReply packet must be at least 207 bytes long"},
      {"zero opcode", opcode0, "unhandled opcode: 0x0"},
      {"ArtDmx of 17 bytes", First(Dmx(0, 0), 17),
       "ArtDmx packet must be at least 18 bytes long"},
      {"ArtDmx with a lower-case ID", Lowercase(Dmx(0, 0)), "ID does not match Art-Net ID"},
      {"ArtDmx one byte short of its length", Dmx(512, 511), "ArtDmx packet length mismatch"},
      {"ArtDmx with no data for its length", Dmx(0xFFFF, 0), "ArtDmx packet length mismatch"},
      {"ArtPoll of 13 bytes", First(poll, 13), "ArtPoll packet must be at least 14 bytes long"},
      {"ArtPoll with a bad ID", Lowercase(poll), "ID does not match Art-Net ID"},
      {"ArtTimeCode of 13 bytes", First(timeCode, 13),
       "ArtTimeCode packet must be at least 14 bytes long"},
      {"ArtTimeCode of 14 bytes", First(timeCode, 14),
       "ArtTimeCode packet must be at least 19 bytes long"},
      {"ArtTimeCode of 18 bytes", First(timeCode, 18),
       "ArtTimeCode packet must be at least 19 bytes long"},
      {"ArtTimeCode with a bad ID", Lowercase(timeCode), "ID does not match Art-Net ID"},
  };
  for (const auto& c : cases) {
    auto r = artnet::Decode(c.input);
    // Stops the test here, since the error read next exists only after a failed decode.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    // A failed decode must not hand out a partly filled record.
    EXPECT_EQ(r.value(), nullptr) << c.name;
  }
}

TEST(ArtNetDecode, ArtDmxFields) {
  Bytes packet = codectest::Fixture("artnet-dmx-512.hex");
  auto r = artnet::Decode(packet);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& dmx = As<artnet::ArtDmx>(r);
  EXPECT_EQ(dmx.ID, artnet::kArtNetID);
  // The getters are checked beside the fields because code that holds only the base packet reads
  // through them.
  EXPECT_EQ(dmx.GetID(), artnet::kArtNetID);
  EXPECT_EQ(dmx.OpCode, 0x5000);
  EXPECT_EQ(dmx.GetOpCode(), 0x5000);
  EXPECT_EQ(dmx.GetProtVer(), 14);
  EXPECT_EQ(dmx.Sequence, 1);
  EXPECT_EQ(dmx.Physical, 0);
  EXPECT_EQ(dmx.SubUni, 1);
  EXPECT_EQ(dmx.Net, 0);
  // Must hold before the loop indexes Data up to 511. The fixture counts upwards and wraps, so
  // byte 255 is 255 and byte 256 is 0.
  ASSERT_EQ(dmx.Length(), 512);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(dmx.Data[i], i % 256) << i;
}

TEST(ArtNetDecode, ArtDmxDataLength) {
  struct Case {
    const char* name;
    std::uint16_t length;
    std::size_t carried;
  };
  // The length word decides how much is data, not the size of the packet. Surplus bytes are
  // dropped, and neither an odd length nor one above 512 is refused.
  const Case cases[] = {
      {"no data", 0, 0},
      {"odd length", 3, 3},
      {"a byte beyond the length", 512, 513},
      {"more than a universe", 600, 600},
  };
  for (const auto& c : cases) {
    Bytes packet = Dmx(c.length, c.carried);
    auto r = artnet::Decode(packet);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    const auto& dmx = As<artnet::ArtDmx>(r);
    EXPECT_EQ(dmx.Length(), c.length) << c.name;
    auto encoded = dmx.MarshalBinary();
    ASSERT_TRUE(encoded.ok()) << c.name;
    // With length 512 and 513 bytes carried, the packet has 531 bytes and the encoded form must
    // equal its first 530.
    EXPECT_EQ(HexOf(*encoded), HexOf(std::span(packet).first(18 + c.length))) << c.name;
  }
}

TEST(ArtNetDecode, VersionAndOpCodeAreNotValidated) {
  // Only the OpCode picks the record; a record read directly keeps whatever
  // OpCode and version the bytes hold.
  Bytes packet = Concat({kID, Hex("34 12 ff 01 00 00 00 00 00 00")});
  artnet::ArtDmx dmx;
  // UnmarshalBinary returns an error, so false means that it succeeded.
  ASSERT_FALSE(dmx.UnmarshalBinary(packet));
  // The bytes 34 12 give 0x1234 and ff 01 give 0xFF01, which also pins the opposite byte orders of
  // the two words.
  EXPECT_EQ(dmx.GetOpCode(), 0x1234);
  EXPECT_EQ(dmx.GetProtVer(), 0xFF01);
}

TEST(ArtNetDecode, ArtPollReadsFourteenBytes) {
  Bytes packet = Concat({codectest::Fixture("artnet-poll.hex"), Hex("01 02 03 04 05 06 07 08")});
  // Confirms that the fixture is 14 bytes long, so the eight added bytes start right after the
  // part that is read.
  ASSERT_EQ(packet.size(), 22u);
  auto r = artnet::Decode(packet);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& poll = As<artnet::ArtPoll>(r);
  EXPECT_EQ(poll.OpCode, 0x2000);
  EXPECT_EQ(poll.ProtVerHi, 0);
  EXPECT_EQ(poll.ProtVerLo, 14);
  EXPECT_EQ(poll.Flags, 0x06);
  EXPECT_EQ(poll.DiagPriority, 0x10);
  artnet::ArtPoll tail = poll;
  // The added bytes are all non-zero, so if one of them had been read into these fields, the
  // combined value would not be 0.
  EXPECT_EQ(tail.AddressTopHi | tail.AddressTopLo | tail.AddressBottomHi | tail.AddressBottomLo | tail.EstaManHi |
                tail.EstaManLo | tail.OemHi | tail.OemLo,
            0);
  // Encoding stops at 14 bytes too, so the added bytes do not come back.
  auto encoded = poll.MarshalBinary();
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(HexOf(*encoded), HexOf(std::span(packet).first(14)));
}

TEST(ArtNetDecode, ArtTimeCodeRoundTrip) {
  Bytes packet = codectest::Fixture("artnet-timecode.hex");
  auto r = artnet::Decode(packet);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& tc = As<artnet::ArtTimeCode>(r);
  // Five different values, so two time fields read in the wrong order cannot pass.
  EXPECT_EQ(tc.Frames, 12);
  EXPECT_EQ(tc.Seconds, 34);
  EXPECT_EQ(tc.Minutes, 56);
  EXPECT_EQ(tc.Hours, 1);
  EXPECT_EQ(tc.Type, 3);
  auto encoded = tc.MarshalBinary();
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(HexOf(*encoded), HexOf(packet));
}

TEST(ArtNetMarshal, WritesFieldsAsTheyStand) {
  // Nothing is filled in: a fresh record has no ID and no OpCode.
  artnet::ArtDmx dmx;
  dmx.Data = {1, 2, 3};
  // The 16 zeros cover ID, OpCode, version and the four single-byte fields. Only the length word,
  // 00 03, is derived, from the size of Data.
  EXPECT_EQ(HexOf(*dmx.MarshalBinary()), HexOf(Concat({Bytes(16, 0), Hex("00 03 01 02 03")})));

  artnet::ArtPoll poll;
  poll.ID = artnet::kArtNetID;
  poll.OpCode = 0x2000;
  poll.Flags = 2;
  poll.OemLo = 9;  // never written
  // The version stays 00 00 and is not raised to 14. Flags and DiagPriority end the packet at 14
  // bytes, which leaves OemLo out.
  EXPECT_EQ(HexOf(*poll.MarshalBinary()), HexOf(Concat({kID, Hex("00 20 00 00 02 00")})));

  artnet::ArtTimeCode tc;
  tc.OpCode = 0x9700;
  tc.ProtVerHi = 1;
  tc.ProtVerLo = 2;
  tc.Filler1 = 3;
  tc.StreamId = 4;
  tc.Type = 9;
  // Filler1 and StreamId stand between the version and the four time bytes, and Type comes last,
  // for 19 bytes in all.
  EXPECT_EQ(HexOf(*tc.MarshalBinary()), HexOf(Concat({Bytes(8, 0), Hex("00 97 01 02 03 04 00 00 00 00 09")})));
}

TEST(ArtNetMarshal, ArtDmxDataMustFitSixteenBits) {
  artnet::ArtDmx dmx;
  // The limit counts the 18-byte header: 65517 + 18 = 65535, so one more data byte would bring the
  // packet to 65536.
  dmx.Data.assign(artnet::kMaxDmxData, 0);
  auto ok = dmx.MarshalBinary();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 65535u);
  dmx.Data.push_back(0);
  auto tooLong = dmx.MarshalBinary();
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Message(), "ArtDmx data must be at most 65517 bytes long");
}

}  // namespace

// ArtPollReply

// Every field with a value of its own, so that a swapped or shifted field
// shows in the bytes.
// The same reply written out by the offsets of the Art-Net 4 table.
Bytes DistinctReplyBytes() {
  // Starts from zeros, which supply the terminators and padding of the texts. The last field
  // begins at 228 and has 11 bytes, which gives the size of 239.
  Bytes b(239, 0);
  // Neither helper checks bounds, so offset plus length must stay within 239.
  auto put = [&](std::size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + at); };
  auto text = [&](std::size_t at, std::string_view s) { std::copy(s.begin(), s.end(), b.begin() + at); };
  put(0, kID);
  put(8, Hex("00 21"));
  put(10, Hex("0a 4d 00 01"));  // IP
  put(14, Hex("36 19"));        // port, low byte first
  put(16, Hex("01 02 03 04 05 06 07 08"));  // VersInfoH/L, NetSwitch, SubSwitch, OemHi/Lo, Ubea, Status1
  put(24, Hex("09 0a"));                    // EstaManLo, EstaManHi
  // The text fields take 18, 64 and 64 bytes, hence the starts at 26, 44 and 108 and the next
  // field at 172.
  text(26, "short");
  text(44, "a long name");
  text(108, "#0001 [0007] ok");
  put(172, Hex("0b 04"));
  // Five arrays of four bytes: PortTypes, GoodInput, GoodOutputA, SwIn and SwOut, ending at 194.
  put(174, Hex("80 81 82 83  10 11 12 13  14 15 16 17  18 19 1a 1b  1c 1d 1e 1f"));
  put(194, Hex("20 21 22 23 24 25 26"));  // AcnPriority, SwMacro, SwRemote, Spare1-3, Style
  put(201, Hex("a0 a1 a2 a3 a4 a5"));
  put(207, Hex("0a 4d 00 09"));  // BindIp
  put(211, Hex("27 28"));        // BindIndex, Status2
  // The four bytes of GoodOutputB, then Status3 at 217.
  put(213, Hex("29 2a 2b 2c 2d"));
  put(218, Hex("b0 b1 b2 b3 b4 b5"));
  // UserHi, UserLo, RefreshRateHi and RefreshRateLo.
  put(224, Hex("2e 2f 30 31"));
  put(228, Hex("c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca"));
  return b;
}

TEST(ArtNetPollReply, FieldsSitAtTheirOffsets) {
  const artnet::ArtPollReply r = codectest::DistinctReply();
  // Encoding is held against the hand-written bytes before anything is decoded: a round trip alone
  // would pass if reading and writing shared the same wrong offset.
  auto encoded = r.MarshalBinary();
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(HexOf(*encoded), HexOf(DistinctReplyBytes()));

  auto decoded = artnet::Decode(DistinctReplyBytes());
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const auto& back = As<artnet::ArtPollReply>(decoded);
  // Every byte is a field and the names are short: same bytes, same record.
  EXPECT_EQ(HexOf(*back.MarshalBinary()), HexOf(DistinctReplyBytes()));
  EXPECT_EQ(back.ShortName, "short");
  EXPECT_EQ(back.LongName, "a long name");
  EXPECT_EQ(back.NodeReport, "#0001 [0007] ok");
  // 36 19 with the low byte first is 0x1936, or 6454.
  EXPECT_EQ(back.Port, 6454);
  EXPECT_EQ(back.GetOpCode(), 0x2100);
  // The packet has no version field; the layout is protocol 14's.
  EXPECT_EQ(back.GetProtVer(), 14);
}

TEST(ArtNetPollReply, ShortAndLongPackets) {
  const Bytes whole = DistinctReplyBytes();
  // A reply that ends after the MAC (older nodes): the rest reads as zero
  // and is written out whole.
  auto shortReply = artnet::Decode(First(whole, 207));
  ASSERT_TRUE(shortReply.ok()) << shortReply.error().Message();
  const auto& s = As<artnet::ArtPollReply>(shortReply);
  // The MAC fills bytes 201 to 206, so 207 is the smallest size that still holds all of it; BindIp
  // would start at the first absent byte.
  EXPECT_EQ(s.MAC, codectest::DistinctReply().MAC);
  EXPECT_EQ(s.BindIp, (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(s.Status2, 0);
  EXPECT_EQ(s.Filler, (std::array<std::uint8_t, 11>{}));
  Bytes padded = First(whole, 207);
  padded.resize(239, 0);
  EXPECT_EQ(HexOf(*s.MarshalBinary()), HexOf(padded));

  // Bytes after the 239 are ignored.
  auto longer = artnet::Decode(Concat({whole, Hex("ee ee")}));
  ASSERT_TRUE(longer.ok());
  // 241 bytes go in and 239 come out.
  EXPECT_EQ(HexOf(*longer.value()->MarshalBinary()), HexOf(whole));

  // 206 bytes lack just the last byte of the MAC.
  const struct {
    const char* name;
    Bytes input;
    const char* error;
  } errors[] = {
      {"206 bytes", First(whole, 206), "ArtPollReply packet must be at least 207 bytes long"},
      {"bad ID", Lowercase(whole), "ID does not match Art-Net ID"},
  };
  for (const auto& c : errors) {
    auto r = artnet::Decode(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

TEST(ArtNetPollReply, NamesAreTerminatedTexts) {
  artnet::ArtPollReply r;
  r.ShortName = "eighteen-bytes-xyz";  // one too many for its terminator
  // Longer than the 64-byte field, so 63 letters and a zero are expected.
  r.LongName = std::string(70, 'L');
  r.NodeReport = "report";
  Bytes b = *r.MarshalBinary();
  // The field keeps 17 letters and gives its 18th byte to the terminator, so the final "z" is
  // lost.
  EXPECT_EQ(std::string(b.begin() + 26, b.begin() + 44), std::string("eighteen-bytes-xy") + '\0');
  // The 63rd letter, with the terminator in the last byte of the field, at 107.
  EXPECT_EQ(b[44 + 62], 'L');
  EXPECT_EQ(b[44 + 63], 0);
  EXPECT_EQ(b[108 + 6], 0);

  // Read up to the first zero; what follows it in the field is not a name.
  b[26 + 3] = 0;
  // The record was encoded without ID and OpCode, and Decode needs both, so the first 10 bytes are
  // replaced and the rest is kept.
  auto back = artnet::Decode(Concat({kID, Hex("00 21"), Bytes(b.begin() + 10, b.end())}));
  ASSERT_TRUE(back.ok());
  // The zero at index 3 ends the name, although "hteen" and more still follow it in the field.
  EXPECT_EQ(As<artnet::ArtPollReply>(back).ShortName, "eig");
  EXPECT_EQ(As<artnet::ArtPollReply>(back).LongName, std::string(63, 'L'));
  // A field without any zero (not as the protocol asks) is taken whole.
  Bytes unterminated = DistinctReplyBytes();
  // Fills bytes 26 to 43, the whole ShortName field, and leaves no zero in it.
  std::fill(unterminated.begin() + 26, unterminated.begin() + 44, 'S');
  auto whole = artnet::Decode(unterminated);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(As<artnet::ArtPollReply>(whole).ShortName, std::string(18, 'S'));
  // Reading ShortName must stop at the field's edge and not run on into LongName, which starts at
  // 44.
  EXPECT_EQ(As<artnet::ArtPollReply>(whole).LongName, "a long name");
}

// A reply as OLA (a real node) sends it reads field by field as OLA meant
// it, and writes back to the same bytes.
TEST(ArtNetPollReply, AsOLASendsIt) {
  const Bytes packet = codectest::Fixture("artnet-pollreply-ola.hex");
  auto r = artnet::Decode(packet);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& ola = As<artnet::ArtPollReply>(r);
  EXPECT_EQ(ola.IPAddress, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(ola.Port, 6454);
  EXPECT_EQ(ola.OemHi << 8 | ola.OemLo, 0x0431);
  // EstaManLo comes before EstaManHi in the packet, the reverse of the Oem pair, so the bytes
  // arrive as 70 7a.
  EXPECT_EQ(ola.EstaManHi << 8 | ola.EstaManLo, 0x7a70);  // "zp"
  EXPECT_EQ(ola.ShortName, "OLA peer");
  EXPECT_EQ(ola.LongName, "OLA peer node");
  EXPECT_EQ(ola.NodeReport, "#0001 [2] OLA");
  EXPECT_EQ(ola.NumPortsLo, 4);
  EXPECT_EQ(ola.PortTypes, (artnet::ArtPollReply::Ports{0xc0, 0xc0, 0xc0, 0xc0}));
  // Its sending port carries universe 1, its receiving port universe 2.
  EXPECT_EQ(ola.SwIn[0], 1);
  EXPECT_EQ(ola.SwOut[0], 2);
  EXPECT_EQ(ola.BindIp, ola.IPAddress);
  EXPECT_EQ(ola.Status2, 0x08);
  // Equal bytes show that the fields not checked above survive the round trip too.
  EXPECT_EQ(HexOf(*ola.MarshalBinary()), HexOf(packet));
}
