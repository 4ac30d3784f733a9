/*
 * Tests the PSN chunk readers, the decoder that gathers packets into frames and updates trackers,
 * and the chunks a tracker writes. Small builders nest to form datagrams: Chunk adds a header, Sub
 * marks a chunk as holding others, and Info and Data put a packet header before their contents.
 * Most decoder tests feed several packets to one decoder, so their order matters: a frame takes
 * effect only once the announced number of packets has arrived. Decode returns an error that
 * converts to true, so ASSERT_FALSE around it means success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "codecs/psn/psn.hpp"
#include "tests/unit/codecs/bytes.hpp"

// Designated initializers leave the other members at their defaults on
// purpose; GCC 12 warns about that all the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using codectest::Bytes;
using codectest::Concat;
using codectest::Hex;
using codectest::HexOf;
using ::testing::ElementsAre;
using ::testing::Pair;

// Wire builders.
Bytes Chunk(std::uint16_t id, const Bytes& data, bool sub) {
  // The length is taken from the data, so these chunks are well formed; malformed lengths are
  // written by hand as hex or made by cutting a packet short.
  return psn::encoders::EncodeChunk({id, static_cast<std::uint16_t>(data.size()), sub}, data);
}
Bytes Sub(std::uint16_t id, std::initializer_list<Bytes> parts) { return Chunk(id, Concat(parts), true); }
Bytes Header(std::uint8_t frameId, std::uint8_t count, std::uint64_t timestamp = 0) {
  Bytes v(12);
  // The timestamp goes out low byte first: 1000 = 0x3e8 becomes e8 03 and six zeros. Version 2.3,
  // the frame id and the packet count fill the remaining four bytes.
  for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  v[8] = 2;
  v[9] = 3;
  v[10] = frameId;
  v[11] = count;
  return Chunk(0x0000, v, false);
}
Bytes Text(std::uint16_t id, std::string_view s) { return Chunk(id, Bytes(s.begin(), s.end()), false); }
Bytes InfoTracker(std::uint16_t id, std::string_view name) { return Sub(id, {Text(0x0000, name)}); }
Bytes Info(std::uint8_t frameId, std::uint8_t count, std::string_view system, std::initializer_list<Bytes> trackers) {
  // The header comes first, then the system name, then the tracker list; the unknown-id test
  // relies on such an order, since an unknown chunk hides what follows it.
  return Sub(0x6756, {Header(frameId, count), Text(0x0001, system), Sub(0x0002, trackers)});
}
Bytes Data(std::uint8_t frameId, std::uint8_t count, std::initializer_list<Bytes> trackers) {
  return Sub(0x6755, {Header(frameId, count), Sub(0x0001, trackers)});
}
Bytes First(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
Bytes Status(float validity) { return psn::encoders::EncodeDataTrackerStatusChunk(validity); }
Bytes Pos(float x, float y, float z) { return psn::encoders::EncodeDataTrackerPosChunk(x, y, z); }

// Collects what the codec logs for the life of a test.
class LogCapture {
 public:
  LogCapture() {
    // The message is copied into a string because a string_view doesn't own its text. The logger
    // holds this object's address, so the destructor removes it.
    psn::SetErrorLogger([this](std::string_view msg, std::uint16_t id) { records.emplace_back(std::string(msg), id); });
  }
  ~LogCapture() { psn::SetErrorLogger({}); }
  std::vector<std::pair<std::string, std::uint16_t>> records;
};

// Returns an optional so that it compares directly with a tracker's parts, where empty means never
// set.
std::optional<psn::XYZData> XYZ(float x, float y, float z) { return psn::XYZData{x, y, z}; }

// Chunk readers

TEST(PsnDecodeChunk, HeaderAndData) {
  // Both header words are little-endian: 34 12 is id 0x1234, and 03 80 is 0x8003, whose top bit
  // says sub-chunks follow and whose low 15 bits give length 3.
  auto c = psn::decoders::DecodeChunk(Hex("34 12 03 80 aa bb cc dd"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Header, (psn::chunks::ChunkHeader{0x1234, 3, true}));
  EXPECT_EQ(HexOf(c->ChunkData), "aa bb cc");  // bytes after the chunk are not its data
}

TEST(PsnDecodeChunk, Errors) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  // In the last row ff ff is the flag plus 0x7fff, so the message must say 32767 and not 65535.
  const Case cases[] = {
      {"three bytes", Hex("56 67 00"), "chunk must be at least 4 bytes"},
      {"data past the end", Hex("56 67 05 00 01 02"), "chunk data length 5 exceeds the 2 bytes after its header"},
      {"flag is not length", Hex("56 67 ff ff"), "chunk data length 32767 exceeds the 0 bytes after its header"},
  };
  for (const auto& c : cases) {
    auto r = psn::decoders::DecodeChunk(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

// Each row is one malformed datagram; the decoder must refuse it with the
// given text and stay as it was.
TEST(PsnDecoder, RefusedPackets) {
  // These three are too short for their kind, 8 bytes of 12, 3 of 4 and 7 of 8, though their own
  // length words are right.
  Bytes shortPos = Chunk(0x0000, Bytes(8, 0), false);
  Bytes shortStatus = Chunk(0x0003, Bytes(3, 0), false);
  Bytes shortTimestamp = Chunk(0x0006, Bytes(7, 0), false);
  // A tracker whose length word claims more than its list holds.
  Bytes overlong = Hex("05 00 40 80");
  // The list states its true size of 4 bytes; just the tracker inside it claims 64 with nothing
  // after its header. The fault therefore shows only when the list is opened.
  Bytes overlongList = Concat({Hex("01 00"), {static_cast<std::uint8_t>(overlong.size())}, Hex("80"), overlong});
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  // The truncated row: an empty data packet is 4 + 16 + 4 = 24 bytes and declares 20 after its
  // header. Cut to 23, it has 19 left.
  const Case cases[] = {
      {"empty", {}, "chunk must be at least 4 bytes"},
      {"three bytes", Hex("56 67 00"), "chunk must be at least 4 bytes"},
      {"empty info packet", Hex("56 67 00 00"), "info packet has no packet header"},
      {"info packet without its sub-chunk flag", Chunk(0x6756, Header(1, 1), false),
       "info packet has no packet header"},
      {"data packet without a header", Sub(0x6755, {Sub(0x0001, {Sub(5, {Pos(1, 2, 3)})})}),
       "data packet has no packet header"},
      {"truncated packet", First(Data(1, 1, {}), 23),
       "chunk data length 20 exceeds the 19 bytes after its header"},
      {"short packet header", Sub(0x6755, {Chunk(0x0000, Bytes(11, 0), false)}),
       "PACKET_HEADER chunk must be at least 12 bytes"},
      {"short position", Data(1, 1, {Sub(5, {shortPos})}), "DATA_TRACKER_XYZ chunk must be at least 12 bytes"},
      {"short status", Data(1, 1, {Sub(5, {shortStatus})}), "DATA_TRACKER_STATUS chunk must be at least 4 bytes"},
      {"short timestamp", Data(1, 1, {Sub(5, {shortTimestamp})}),
       "DATA_TRACKER_TIMESTAMP chunk must be at least 8 bytes"},
      {"sub-chunk beyond its container", Sub(0x6755, {Header(1, 1), overlongList}),
       "chunk data length 64 exceeds the 0 bytes after its header"},
      {"stray byte after the sub-chunks", Sub(0x6755, {Header(1, 1), Hex("01")}), "chunk must be at least 4 bytes"},
  };
  for (const auto& c : cases) {
    auto decoder = psn::NewDecoder();
    // A complete one-packet frame gives the decoder a name and a tracker, so there is something a
    // refused packet could wrongly change.
    ASSERT_FALSE(decoder->Decode(Info(9, 1, "before", {InfoTracker(5, "kept")})));
    auto err = decoder->Decode(c.input);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(decoder->SystemName, "before") << c.name;
    ASSERT_EQ(decoder->Trackers.size(), 1u) << c.name;
    EXPECT_EQ(*decoder->Trackers.at(5), (psn::Tracker{.Name = "kept", .Id = 5})) << c.name;
    // A refused packet mustn't take up a pending slot either, even when its own packet header was
    // readable.
    EXPECT_EQ(decoder->PendingDataFrames() + decoder->PendingInfoFrames(), 0u) << c.name;
  }
}

TEST(PsnDecoder, InfoAndDataFixtures) {
  auto decoder = psn::NewDecoder();
  ASSERT_FALSE(decoder->Decode(codectest::Fixture("psn-info.hex")));
  // The data packet fills in the trackers that the info packet named; the two are matched by
  // tracker id.
  ASSERT_FALSE(decoder->Decode(codectest::Fixture("psn-data.hex")));
  EXPECT_EQ(decoder->SystemName, "velmora-test");
  ASSERT_EQ(decoder->Trackers.size(), 2u);
  psn::Tracker want1{.Pos = XYZ(1.5f, 2.5f, -3),
                     .Speed = XYZ(0.1f, 0.2f, 0.3f),
                     .Ori = XYZ(90, 0, -45),
                     .Validity = 0.75f,
                     .Accel = XYZ(0, 0, 9.81f),
                     .TrgtPos = XYZ(10, 20, 30),
                     .Timestamp = 123456789,
                     .Name = "spot",
                     .Id = 1};
  EXPECT_EQ(*decoder->Trackers.at(1), want1);
  // Parts that the packet didn't carry stay empty rather than becoming zero.
  EXPECT_EQ(*decoder->Trackers.at(2), (psn::Tracker{.Pos = XYZ(-1, -2, -3), .Name = "lead", .Id = 2}));
}

TEST(PsnDecoder, PacketHeaderFields) {
  // Calls the stateless reader directly, because the decoder doesn't expose the packet header.
  auto info = psn::decoders::DecodeInfoPacketChunk(codectest::Fixture("psn-info.hex"));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  ASSERT_TRUE(info->PacketHeader);
  const auto& h = *info->PacketHeader;
  EXPECT_EQ(h.PacketTimestamp, 1000u);
  EXPECT_EQ(h.VersionHigh, 2);
  EXPECT_EQ(h.VersionLow, 3);
  EXPECT_EQ(h.FrameId, 7);
  EXPECT_EQ(h.FramePacketCount, 1);
  ASSERT_TRUE(info->TrackerList);
  ASSERT_EQ(info->TrackerList->Trackers.size(), 2u);
  EXPECT_EQ(info->TrackerList->Trackers[1].Chunk.Header.Id, 2);
}

TEST(PsnDecoder, SplitFrameAppliesOnItsLastPacketInArrivalOrder) {
  auto decoder = psn::NewDecoder();
  ASSERT_FALSE(decoder->Decode(codectest::Fixture("psn-data-split-1.hex")));
  // The first of two packets is only stored, and its trackers don't show until the second arrives.
  EXPECT_TRUE(decoder->Trackers.empty());
  EXPECT_EQ(decoder->PendingDataFrames(), 1u);
  ASSERT_FALSE(decoder->Decode(codectest::Fixture("psn-data-split-2.hex")));
  EXPECT_EQ(decoder->PendingDataFrames(), 0u);
  ASSERT_EQ(decoder->Trackers.size(), 2u);
  EXPECT_EQ(decoder->Trackers.at(3)->Pos, XYZ(4, 5, 6));
  EXPECT_EQ(decoder->Trackers.at(4)->Pos, XYZ(7, 8, 9));

  // Both packets name tracker 1: the later one wins; the system name too.
  ASSERT_FALSE(decoder->Decode(Info(2, 2, "first", {InfoTracker(1, "a")})));
  // Still empty: one of the two announced packets is in, so nothing from it has been applied.
  EXPECT_EQ(decoder->SystemName, "");
  ASSERT_FALSE(decoder->Decode(Info(2, 2, "second", {InfoTracker(1, "b")})));
  EXPECT_EQ(decoder->SystemName, "second");
  EXPECT_EQ(decoder->Trackers.at(1)->Name, "b");
}

TEST(PsnDecoder, DataBeforeInfo) {
  auto decoder = psn::NewDecoder();
  ASSERT_FALSE(decoder->Decode(Data(1, 1, {Sub(5, {Pos(1, 2, 3)})})));
  ASSERT_THAT(decoder->Trackers, ElementsAre(Pair(5, ::testing::_)));
  // This copies the pointer, so the checks below see later packets update the same record instead
  // of replacing it.
  auto tracker = decoder->Trackers.at(5);
  EXPECT_EQ(*tracker, (psn::Tracker{.Pos = XYZ(1, 2, 3)}));  // Id 0, no name yet

  ASSERT_FALSE(decoder->Decode(Info(1, 1, "sys", {InfoTracker(5, "five")})));
  // The same record, now named, position kept.
  EXPECT_EQ(decoder->Trackers.at(5), tracker);
  EXPECT_EQ(*tracker, (psn::Tracker{.Pos = XYZ(1, 2, 3), .Name = "five", .Id = 5}));

  // Only a status: Validity changes, the position stays.
  ASSERT_FALSE(decoder->Decode(Data(2, 1, {Sub(5, {Status(0.5f)})})));
  EXPECT_EQ(*tracker, (psn::Tracker{.Pos = XYZ(1, 2, 3), .Validity = 0.5f, .Name = "five", .Id = 5}));
}

TEST(PsnDecoder, LaterSubchunkOfTheSameKindWins) {
  auto decoder = psn::NewDecoder();
  // The status in between shows that the repeat needn't be adjacent to the first position to
  // replace it.
  ASSERT_FALSE(decoder->Decode(Data(1, 1, {Sub(1, {Pos(1, 1, 1), Status(1), Pos(2, 2, 2)})})));
  EXPECT_EQ(decoder->Trackers.at(1)->Pos, XYZ(2, 2, 2));
}

TEST(PsnDecoder, UnknownSubchunkIdsAreLoggedAndEndTheirChunk) {
  LogCapture log;
  auto decoder = psn::NewDecoder();
  Bytes unknown = Chunk(0x0007, Bytes(4, 0), false);
  // The position after the unknown chunk is skipped along with the rest of tracker 1, yet the
  // packet as a whole is accepted.
  ASSERT_FALSE(decoder->Decode(Data(1, 1, {Sub(1, {Status(0.25f), unknown, Pos(9, 9, 9)}), Sub(2, {Pos(1, 2, 3)})})));
  // Tracker 1 keeps what came before the unknown id; tracker 2 is unaffected.
  EXPECT_EQ(*decoder->Trackers.at(1), (psn::Tracker{.Validity = 0.25f}));
  EXPECT_EQ(decoder->Trackers.at(2)->Pos, XYZ(1, 2, 3));

  // The unknown chunk stands between the name and the list, so the name is applied and the tracker
  // list is never reached.
  ASSERT_FALSE(decoder->Decode(Sub(0x6756, {Header(3, 1), Text(0x0001, "sys"), Chunk(0x0009, {}, false),
                                            Sub(0x0002, {InfoTracker(1, "never")})})));
  EXPECT_EQ(decoder->SystemName, "sys");
  EXPECT_EQ(decoder->Trackers.at(1)->Name, "");

  ASSERT_FALSE(decoder->Decode(Sub(0x6755, {Header(4, 1), Chunk(0x0003, {}, false)})));
  ASSERT_FALSE(decoder->Decode(Sub(0x6756, {Header(5, 1), Sub(0x0002, {Sub(8, {Chunk(0x0001, {}, false)})})})));
  EXPECT_EQ(decoder->Trackers.at(8)->Id, 8);  // an info tracker without a name still sets the id

  // ElementsAre also fixes the order and the number of messages: one for each unknown id, in the
  // order the packets were decoded.
  EXPECT_THAT(log.records, ElementsAre(Pair("unhandled data tracker packet chunk id", 7),
                                       Pair("unhandled info packet id", 9), Pair("unhandled info packet id", 3),
                                       Pair("unhandled info tracker chunk id", 1)));
}

TEST(PsnDecoder, OtherTopLevelChunksAreIgnored) {
  auto decoder = psn::NewDecoder();
  EXPECT_FALSE(decoder->Decode(Sub(0x6757, {Header(1, 1)})));
  // Extra bytes are ignored only after the outermost chunk; inside a container a stray byte is an
  // error, as RefusedPackets shows.
  EXPECT_FALSE(decoder->Decode(Concat({Data(1, 1, {Sub(1, {Pos(1, 1, 1)})}), Hex("de ad")})));  // trailing bytes
  EXPECT_EQ(decoder->Trackers.size(), 1u);
}

TEST(PsnDecoder, IncompleteFramesAreBounded) {
  auto decoder = psn::NewDecoder();
  // Frames 0..19 each announce two packets and send one.
  for (std::uint8_t id = 0; id < 20; ++id) ASSERT_FALSE(decoder->Decode(Data(id, 2, {Sub(id, {Pos(1, 1, 1)})})));
  // Twenty unfinished frames were sent, so this holds only while the limit is below 20.
  EXPECT_EQ(decoder->PendingDataFrames(), psn::kMaxPendingFrames);
  // The oldest frame was dropped: its second packet starts over.
  ASSERT_FALSE(decoder->Decode(Data(0, 2, {Sub(100, {Pos(1, 1, 1)})})));
  // Had frame 0 still been pending, this packet would have completed it and created trackers 0 and
  // 100.
  EXPECT_TRUE(decoder->Trackers.empty());
  // The newest is still there and completes.
  ASSERT_FALSE(decoder->Decode(Data(19, 2, {Sub(101, {Pos(1, 1, 1)})})));
  // Tracker 19 comes from the frame's stored first packet and 101 from the one just sent.
  EXPECT_EQ(decoder->Trackers.size(), 2u);
  EXPECT_TRUE(decoder->Trackers.contains(19));
  EXPECT_TRUE(decoder->Trackers.contains(101));

  // A count of 0 never completes; it occupies one slot.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(decoder->Decode(Info(200, 0, "x", {})));
  // All 1000 packets carry frame id 200, so they share a single entry.
  EXPECT_EQ(decoder->PendingInfoFrames(), 1u);
  EXPECT_EQ(decoder->SystemName, "");
}

TEST(PsnDecoder, FrameKeepsItsNewestPackets) {
  auto decoder = psn::NewDecoder();
  // Stale packets pile up under frame 1 (a count of 0 never completes) ...
  for (std::uint16_t id = 0; id < 300; ++id) ASSERT_FALSE(decoder->Decode(Data(1, 0, {Sub(id, {Pos(1, 1, 1)})})));
  EXPECT_TRUE(decoder->Trackers.empty());
  // ... until a packet announcing 255 completes it with the newest 254 of them.
  ASSERT_FALSE(decoder->Decode(Data(1, 255, {Sub(999, {Pos(1, 1, 1)})})));
  EXPECT_EQ(decoder->PendingDataFrames(), 0u);
  // The 254 packets kept plus the one just sent make the 255 announced, each with a tracker of its
  // own.
  ASSERT_EQ(decoder->Trackers.size(), 255u);
  // Ids 0 to 299 were sent, and the newest 254 of them are 46 to 299.
  EXPECT_EQ(decoder->Trackers.begin()->first, 300 - 254);
  EXPECT_TRUE(decoder->Trackers.contains(999));
}

// Tracker

TEST(PsnTracker, GetInfoChunk) {
  psn::Tracker t;
  t.Id = 3;
  t.Name = "ab";
  // Id 3, then length 6 with the sub-chunk flag: a 4-byte header for the name chunk plus its 2
  // letters.
  EXPECT_EQ(HexOf(t.GetInfoChunk()), "03 00 06 80 00 00 02 00 61 62");
  t.Name = "";
  // An empty name is still written, as a name chunk of length 0, so the outer length is 4.
  EXPECT_EQ(HexOf(t.GetInfoChunk()), "03 00 04 80 00 00 00 00");
}

TEST(PsnTracker, GetDataChunk) {
  psn::Tracker t;
  t.Id = 1;
  // With no part set there are no sub-chunks, and the flag is clear as well.
  EXPECT_EQ(HexOf(t.GetDataChunk()), "01 00 00 00");
  t.SetPos(1, 2, 3);
  // 0x10 is 16 bytes, a 4-byte sub-header and three floats. Floats are little-endian, so 1.0 reads
  // 00 00 80 3f.
  EXPECT_EQ(HexOf(t.GetDataChunk()), "01 00 10 80 00 00 0c 00 00 00 80 3f 00 00 00 40 00 00 40 40");

  // Every part, in sub-chunk id order whatever the order they were set in.
  t.SetTimestamp(0x0102030405060708);
  t.SetTrgtPos(7, 8, 9);
  t.SetAccel(4, 5, 6);
  t.SetStatus(0.5f);
  t.SetOri(0, 0, 1);
  t.SetSpeed(0, 1, 0);
  Bytes chunk = t.GetDataChunk();
  // The tracker's header, five vectors of 4 + 12 bytes, a status of 4 + 4 and a timestamp of 4 + 8
  // make 104. The length word leaves out its own header: 100 = 0x64.
  ASSERT_EQ(chunk.size(), 4u + 5 * 16 + 8 + 12);
  EXPECT_EQ(HexOf(std::span(chunk).first(4)), "01 00 64 80");
  // Offsets step by 16 for the vectors, but the status at 52 takes only 8 bytes, which puts the
  // next one at 60.
  const std::pair<std::size_t, const char*> subHeaders[] = {{4, "00 00 0c 00"},  {20, "01 00 0c 00"},
                                                            {36, "02 00 0c 00"}, {52, "03 00 04 00"},
                                                            {60, "04 00 0c 00"}, {76, "05 00 0c 00"},
                                                            {92, "06 00 08 00"}};
  for (auto [offset, header] : subHeaders) EXPECT_EQ(HexOf(std::span(chunk).subspan(offset, 4)), header) << offset;
  EXPECT_EQ(HexOf(std::span(chunk).subspan(96)), "08 07 06 05 04 03 02 01");

  // And it reads back into the same tracker.
  auto read = psn::decoders::DecodeDataTrackerChunk(chunk);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  auto back = psn::TrackerFromData(*read);
  // The id and name are filled in from the info chunk before the two records are compared.
  back->UpdateInfo(*psn::decoders::DecodeInfoTrackerChunk(t.GetInfoChunk()));
  EXPECT_EQ(*back, t);
}

TEST(PsnTracker, SettersReuseAndCopiesAreSnapshots) {
  psn::Tracker t;
  t.SetPos(1, 2, 3);
  // A copy must own its parts: neither the new position nor the status set afterwards may appear
  // in it.
  psn::Tracker snapshot = t;
  t.SetPos(4, 5, 6);
  t.SetStatus(1);
  EXPECT_EQ(t.Pos, XYZ(4, 5, 6));
  EXPECT_EQ(snapshot.Pos, XYZ(1, 2, 3));
  EXPECT_FALSE(snapshot.Validity);
}

TEST(PsnTracker, LongNamesAreCutToFitTheLengthWord) {
  psn::Tracker t;
  t.Id = 1;
  // One bit of the length word is the flag, leaving 15 for the length, at most 32767, so a name of
  // 40000 bytes can't be written whole.
  t.Name.assign(40000, 'n');
  Bytes chunk = t.GetInfoChunk();
  auto read = psn::decoders::DecodeInfoTrackerChunk(chunk);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->Chunk.Header.DataLen, psn::kMaxChunkDataLen);
  ASSERT_TRUE(read->TrackerName);
  // The name chunk's 4-byte header counts towards the outer length, so the name gets four bytes
  // less than the limit.
  EXPECT_EQ(read->TrackerName->TrackerName.size(), psn::kMaxChunkDataLen - 4);
}

}  // namespace
