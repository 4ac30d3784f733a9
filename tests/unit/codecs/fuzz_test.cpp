// Random and mutated inputs for every decoder, with a fixed seed so that a
// failure reproduces. Every input must end in a clear error or a record
// that is consistent with the bytes it came from.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "codecs/artnet/artnet.hpp"
#include "codecs/freed/freed.hpp"
#include "codecs/psn/psn.hpp"
#include "tests/unit/codecs/bytes.hpp"

namespace {

using codectest::Bytes;
using codectest::HexOf;

// The tests that count accepted inputs want more than a twentieth of this, 10000, to get past the
// error checks.
constexpr int kInputsPerDecoder = 200000;
constexpr std::uint32_t kSeed = 20240611;

// Mostly mutations of valid packets (they reach the deep paths), some
// plain noise.
class Inputs {
 public:
  // At least one seed is required: with an empty list Pick returns 0 and Next would index past the
  // end.
  explicit Inputs(std::vector<Bytes> seeds) : seeds_(std::move(seeds)), rng_(kSeed) {}

  // One call in four returns noise, mostly under 40 bytes and now and then up to 599. The rest
  // take a copy of a seed and apply one to six mutations, so the seeds themselves stay intact for
  // later calls.
  Bytes Next() {
    if (Pick(4) == 0) return Noise(Pick(4) == 0 ? Pick(600) : Pick(40));
    Bytes b = seeds_[Pick(seeds_.size())];
    for (std::size_t n = 1 + Pick(6); n > 0; --n) Mutate(b);
    return b;
  }

 private:
  // Uniform over 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest size_t.
  std::size_t Pick(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }
  std::uint8_t Byte() {
    static constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x0c, 0x56, 0x67};
    // A third of the bytes come from the table and the rest are uniform, so the listed values turn
    // up far more often than chance would give.
    return Pick(3) == 0 ? kEdges[Pick(std::size(kEdges))] : static_cast<std::uint8_t>(Pick(256));
  }
  Bytes Noise(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = Byte();
    return b;
  }
  // Edits in place and must cope with an empty packet, since an earlier mutation may have removed
  // everything. Truncation and insertion work on one as they are, because Pick(1) is 0; the other
  // cases check the size first.
  void Mutate(Bytes& b) {
    switch (Pick(6)) {
      case 0:
        if (!b.empty()) b[Pick(b.size())] ^= static_cast<std::uint8_t>(1u << Pick(8));
        break;
      case 1:
        if (!b.empty()) b[Pick(b.size())] = Byte();
        break;
      case 2:
        // The new size runs from 0 to the present one, so this case never grows the packet.
        b.resize(Pick(b.size() + 1));
        break;
      case 3: {
        Bytes extra = Noise(1 + Pick(8));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(Pick(b.size() + 1)), extra.begin(), extra.end());
        break;
      }
      case 4:
        if (!b.empty()) {
          auto at = Pick(b.size());
          // Removes one to eight bytes, clamped to the end: with 10 bytes, a start of 8 and a draw
          // of 5, the end is min(10, 14) = 10 and two bytes go.
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + Pick(8))));
        }
        break;
      case 5:  // a wild 16-bit word, as lengths and counts are
        if (b.size() >= 2) {
          // Stops one short of the last index so that at + 1 is still inside; two bytes leave 0 as
          // the one choice.
          auto at = Pick(b.size() - 1);
          b[at] = Byte();
          b[at + 1] = Byte();
        }
        break;
    }
  }

  std::vector<Bytes> seeds_;
  // One generator drives every choice, so adding or reordering a draw changes all the inputs that
  // follow.
  std::mt19937 rng_;
};

::testing::AssertionResult KnownError(const velmora::Error& err, const std::set<std::string>& texts,
                                      std::string_view prefix = {}) {
  const std::string& m = err.Message();
  // The prefix serves messages that end in a varying number. An empty prefix is skipped because
  // every string starts with it, which would let any error through.
  if (texts.contains(m) || (!prefix.empty() && m.starts_with(prefix))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unexpected error text: \"" << m << "\"";
}

TEST(CodecsFuzz, ArtNetDecode) {
  const std::set<std::string> texts = {
      "ArtNet packet must be at least 12 bytes",        "ArtDmx packet must be at least 18 bytes long",
      "ID does not match Art-Net ID",                   "ArtDmx packet length mismatch",
      "ArtPoll packet must be at least 14 bytes long",  "ArtTimeCode packet must be at least 14 bytes long",
      "ArtTimeCode packet must be at least 19 bytes long", "ArtPollReply packet must be at least 207 bytes long"};
  Inputs inputs({codectest::Fixture("artnet-dmx-512.hex"), codectest::Fixture("artnet-poll.hex"),
                 codectest::Fixture("artnet-timecode.hex"), codectest::Fixture("artnet-pollreply-ola.hex")});
  int decoded = 0;
  for (int i = 0; i < kInputsPerDecoder; ++i) {
    Bytes in = inputs.Next();
    auto r = artnet::Decode(in);
    if (!r.ok()) {
      ASSERT_TRUE(KnownError(r.error(), texts, "unhandled opcode: 0x")) << HexOf(in);
      continue;
    }
    ++decoded;
    const auto& packet = *r.value();
    // The opcode is little-endian, low byte at offset 8, while the ArtDmx length checked further
    // down is big-endian.
    ASSERT_EQ(packet.GetOpCode(), in[8] | (in[9] << 8));
    auto out = packet.MarshalBinary();
    ASSERT_TRUE(out.ok());
    if (dynamic_cast<const artnet::ArtPollReply*>(&packet)) {
      // Written whole, short replies zero-filled; a name keeps what comes
      // before its first zero, cut to leave room for one.
      Bytes want(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(in.size(), 239)));
      // Accepted replies can be shorter than the 239 bytes written, so the expected packet is
      // padded to full size.
      want.resize(239, 0);
      for (auto [at, size] : {std::pair<std::size_t, std::size_t>{26, 18}, {44, 64}, {108, 64}}) {
        auto field = want.begin() + static_cast<std::ptrdiff_t>(at);
        // The search leaves out the field's last byte, so the fill clears at least that one: a
        // full 18-byte name at 26 loses byte 43.
        auto end = std::find(field, field + static_cast<std::ptrdiff_t>(size - 1), 0);
        std::fill(end, field + static_cast<std::ptrdiff_t>(size), 0);
      }
      ASSERT_EQ(HexOf(*out), HexOf(want)) << HexOf(in);
      continue;
    }
    // What was read writes back as the bytes it came from.
    ASSERT_LE(out->size(), in.size());
    // Only a prefix is compared, as the input may carry extra bytes after the packet. The size
    // check above has to come first, because std::equal reads out->size() bytes from the input.
    ASSERT_TRUE(std::equal(out->begin(), out->end(), in.begin())) << HexOf(in);
    if (auto* dmx = dynamic_cast<const artnet::ArtDmx*>(&packet)) {
      ASSERT_EQ(dmx->Length(), (in[16] << 8) | in[17]);
    }
  }
  RecordProperty("decoded", decoded);
  EXPECT_GT(decoded, kInputsPerDecoder / 20);  // the mutations do reach the records
}

TEST(CodecsFuzz, FreeDDecode) {
  const std::set<std::string> texts = {"FreeD packet must be 29 bytes long",
                                       "only FreeD position messages are currently supported",
                                       "FreeD packet checksum failed"};
  Inputs inputs({codectest::Fixture("freed-d1.hex"), freeD::Encode({})});
  // A generator of its own, so the choice to repair a checksum doesn't disturb the sequence of
  // inputs.
  std::mt19937 rng(kSeed);
  int decoded = 0;
  for (int i = 0; i < kInputsPerDecoder; ++i) {
    Bytes in = inputs.Next();
    // Most mutations break the checksum; repair it now and then to get past it.
    if (in.size() == 29 && rng() % 2) {
      std::uint8_t sum = 0x40;
      for (int k = 0; k < 28; ++k) sum = static_cast<std::uint8_t>(sum - in[k]);
      in[28] = sum;
    }
    auto r = freeD::Decode(in);
    if (!r.ok()) {
      ASSERT_TRUE(KnownError(r.error(), texts)) << HexOf(in);
      ASSERT_EQ(r.value(), freeD::FreeDPosition{});
      continue;
    }
    ++decoded;
    Bytes out = freeD::Encode(*r);
    // Stops at byte 26: the decoder ignores the two spare bytes and Encode writes them as zero, so
    // they and the checksum may differ from the input.
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + 26, in.begin())) << HexOf(in);
  }
  RecordProperty("decoded", decoded);
  EXPECT_GT(decoded, kInputsPerDecoder / 20);
}

TEST(CodecsFuzz, PsnDecoder) {
  std::size_t logged = 0;
  psn::SetErrorLogger([&](std::string_view, std::uint16_t) { ++logged; });
  const std::set<std::string> texts = {"chunk must be at least 4 bytes",
                                       "info packet has no packet header",
                                       "data packet has no packet header",
                                       "PACKET_HEADER chunk must be at least 12 bytes",
                                       "DATA_TRACKER_XYZ chunk must be at least 12 bytes",
                                       "DATA_TRACKER_STATUS chunk must be at least 4 bytes",
                                       "DATA_TRACKER_TIMESTAMP chunk must be at least 8 bytes"};
  Inputs inputs({codectest::Fixture("psn-info.hex"), codectest::Fixture("psn-data.hex"),
                 codectest::Fixture("psn-data-split-1.hex"), codectest::Fixture("psn-data-split-2.hex")});
  // The decoder lives across many inputs, so unfinished frames and trackers build up and later
  // packets meet state left by earlier ones.
  auto decoder = psn::NewDecoder();
  int accepted = 0;
  for (int i = 0; i < kInputsPerDecoder; ++i) {
    if (i % 1000 == 0) decoder = psn::NewDecoder();  // keeps the snapshots below small
    Bytes in = inputs.Next();
    std::map<std::uint16_t, psn::Tracker> before;
    // Copies the records, not the pointers to them; otherwise a change made in place would show up
    // on both sides of the comparison.
    for (const auto& [id, t] : decoder->Trackers) before.emplace(id, *t);
    std::string systemName = decoder->SystemName;

    auto err = decoder->Decode(in);
    // The limit on unfinished frames must hold after every input, refused ones included.
    ASSERT_LE(decoder->PendingInfoFrames(), psn::kMaxPendingFrames);
    ASSERT_LE(decoder->PendingDataFrames(), psn::kMaxPendingFrames);
    if (!err) {
      ++accepted;
      continue;
    }
    ASSERT_TRUE(KnownError(err, texts, "chunk data length ")) << HexOf(in);
    // A refused datagram leaves the decoder as it was (byte-wise, NaN-safe).
    ASSERT_EQ(decoder->SystemName, systemName);
    ASSERT_EQ(decoder->Trackers.size(), before.size());
    for (const auto& [id, t] : decoder->Trackers) {
      // With the sizes equal, at() throws if an id was swapped for another, so this loop also
      // proves the set of ids unchanged.
      ASSERT_EQ(HexOf(t->GetDataChunk()), HexOf(before.at(id).GetDataChunk()));
      ASSERT_EQ(t->Name, before.at(id).Name);
    }
  }
  psn::SetErrorLogger({});
  RecordProperty("accepted", accepted);
  EXPECT_GT(accepted, kInputsPerDecoder / 20);
  // At least one input must have reached a path that logs, such as an unknown sub-chunk id.
  EXPECT_GT(logged, 0u);
}

TEST(CodecsFuzz, PsnChunkReaders) {
  psn::SetErrorLogger([](std::string_view, std::uint16_t) {});
  // Bare position, status and timestamp chunks join the whole packets so that the innermost
  // readers also get nearly valid input.
  Inputs inputs({codectest::Fixture("psn-info.hex"), codectest::Fixture("psn-data.hex"),
                 psn::encoders::EncodeDataTrackerPosChunk(1, 2, 3), psn::encoders::EncodeDataTrackerStatusChunk(1),
                 psn::encoders::EncodeDataTrackerTimestampChunk(7)});
  namespace d = psn::decoders;
  int trackers = 0;
  for (int i = 0; i < kInputsPerDecoder; ++i) {
    Bytes in = inputs.Next();
    // Each reader either fails or returns a record; none may read outside `in`.
    auto chunk = d::DecodeChunk(in);
    if (chunk.ok()) {
      // The data is exactly as long as the header says; bytes after the chunk are left out.
      ASSERT_EQ(chunk->ChunkData.size(), chunk->Header.DataLen);
    }
    (void)d::DecodePacketHeaderChunk(in);
    (void)d::DecodeInfoPacketChunk(in);
    (void)d::DecodeInfoSystemNameChunk(in);
    (void)d::DecodeInfoTrackerListChunk(in);
    (void)d::DecodeInfoTrackerChunk(in);
    (void)d::DecodeInfoTrackerNameChunk(in);
    (void)d::DecodeDataPacketChunk(in);
    (void)d::DecodeDataTrackerListChunk(in);
    (void)d::DecodeDataTrackerXYZChunk(in);
    (void)d::DecodeDataTrackerStatusChunk(in);
    (void)d::DecodeDataTrackerTimestampChunk(in);
    auto tracker = d::DecodeDataTrackerChunk(in);
    if (!tracker.ok()) continue;
    ++trackers;
    // A tracker read from any bytes writes a chunk that reads back the same.
    Bytes once = psn::TrackerFromData(*tracker)->GetDataChunk();
    auto again = d::DecodeDataTrackerChunk(once);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // The second writing is compared with the first, not with the input: repeated or unknown
    // sub-chunks and trailing bytes in the input aren't written again.
    ASSERT_EQ(HexOf(psn::TrackerFromData(*again)->GetDataChunk()), HexOf(once));
  }
  psn::SetErrorLogger({});
  RecordProperty("trackers", trackers);
  // Asks only that some input got this far; without it the round trip could go unchecked and the
  // test still pass.
  EXPECT_GT(trackers, 0);
}

}  // namespace
