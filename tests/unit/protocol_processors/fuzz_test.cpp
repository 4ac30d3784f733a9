// Bounded random input (fixed seeds) through the decoding processors: each
// input gives a clear error or a record that holds together, never a crash.
// Meant to run under -DVELMORA_SANITIZE=address,undefined as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "internal/processor/artnet/artnet-records.hpp"
#include "internal/processor/midi/midi-records.hpp"
#include "tests/unit/processors/harness.hpp"
#include "tests/unit/protocol_processors/support.hpp"

namespace velmora {
namespace {

using namespace prototest;

constexpr int kRounds = 20000;

// The OSC codec names unknown tags on standard output; thousands of such
// lines would bury the test's own output.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// Mostly short messages with a status byte first, now and then longer or
// without one, so that every kind and length is met.
Bytes RandomMIDI(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255), len(0, 5), coin(0, 9);
  Bytes out(static_cast<size_t>(coin(rng) == 0 ? len(rng) * 4 : len(rng)));
  for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
  if (!out.empty() && coin(rng) < 8) out[0] |= 0x80;
  return out;
}

TEST(ProtocolFuzz, MIDIDecodeUnpackAndText) {
  auto decode = testing::Build("midi.message.decode", "");
  auto encode = testing::Build("midi.message.encode", "");
  auto unpack = testing::Build("midi.message.unpack", "");
  ASSERT_TRUE(decode.ok() && encode.ok() && unpack.ok());
  std::mt19937 rng(20240501);
  for (int i = 0; i < kRounds; ++i) {
    const Bytes in = RandomMIDI(rng);
    SCOPED_TRACE(ToHex(in));
    auto msg = testing::Run(**decode, Value::OfBytes(in));
    ASSERT_FALSE(msg.error);
    ASSERT_EQ(msg.payload.TypeName(), "midi.Message");
    const std::string text = fmt::FormatValue(msg.payload);
    ASSERT_TRUE(text.starts_with(processor::MIDIKindName(in)));

    auto back = testing::Run(**encode, msg.payload);
    ASSERT_FALSE(back.error);
    ASSERT_EQ(back.payload.AsBytes(), in);

    auto rec = testing::Run(**unpack, msg.payload);
    const uint8_t high = in.empty() ? 0 : in[0] & 0xF0;
    const bool channelMessage = high == 0x80 || high == 0x90 || high == 0xB0 || high == 0xC0 || high == 0xE0;
    if (!channelMessage) {
      ASSERT_EQ(rec.error.Message(),
                "midi.message.unpack message type not supported " + std::string(processor::MIDIKindName(in)));
      continue;
    }
    ASSERT_FALSE(rec.error) << rec.error.Message();
    const RecordType& t = rec.payload.AsRecord().Type();
    for (const auto& f : t.fields) {
      Value v = f.get(rec.payload.AsRecord());
      if (f.name == "Channel") {
        ASSERT_LE(v.AsUint(), processor::kMIDIMaxChannel);
      } else if (f.name == "Relative") {
        ASSERT_TRUE(v.AsInt() >= -8192 && v.AsInt() <= 8191);
      } else if (f.name == "Absolute") {
        ASSERT_LE(v.AsUint(), 16383u);
      } else {
        ASSERT_LE(v.AsUint(), processor::kMIDIMaxData);
      }
    }
  }
}

// Random datagrams, half of them shaped like the packet the decoder wants
// (right header, random rest), through decode and, on success, encode.
TEST(ProtocolFuzz, DatagramDecoders) {
  struct Target {
    const char* decode;
    const char* encode;
    Bytes header;
  };
  const Target targets[] = {
      {"osc.message.decode", "osc.message.encode", Bytes{'/', 'a', 0, 0, ','}},
      {"artnet.packet.decode", "artnet.packet.encode", Bytes{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0, 0x50}},
      {"artnet.packet.decode", "artnet.packet.encode", Bytes{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0, 0x97}},
      {"freed.decode", "freed.encode", Bytes{0xD1}},
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40), coin(0, 1);
  for (const auto& target : targets) {
    auto decode = testing::Build(target.decode, "");
    auto encode = testing::Build(target.encode, "");
    ASSERT_TRUE(decode.ok() && encode.ok());
    int decoded = 0;
    for (int i = 0; i < kRounds; ++i) {
      Bytes in(static_cast<size_t>(len(rng)));
      for (auto& b : in) b = static_cast<uint8_t>(byte(rng));
      if (coin(rng)) {
        if (in.size() < target.header.size()) in.resize(target.header.size());
        std::copy(target.header.begin(), target.header.end(), in.begin());
        // Small OSC type tags and Art-Net lengths, so that some inputs pass.
        if (in.size() > 6 && target.header[0] == '/') in[6] = 0;
        if (in.size() > 17 && target.header[0] == 'A') in[16] = 0;
      }
      if (std::string(target.decode) == "freed.decode" && in.size() == 29 && coin(rng)) {
        uint8_t sum = 0;
        for (size_t k = 0; k < 28; ++k) sum = static_cast<uint8_t>(sum + in[k]);
        in[28] = static_cast<uint8_t>(0x40 - sum);
      }
      SCOPED_TRACE(std::string(target.decode) + " " + ToHex(in));
      testing::Outcome out;
      {
        QuietStdout quiet;
        out = testing::Run(**decode, Value::OfBytes(in));
      }
      if (out.error) {
        ASSERT_FALSE(out.error.Message().empty());
        ASSERT_TRUE(out.end);
        continue;
      }
      ++decoded;
      ASSERT_TRUE(out.payload.Is(Kind::Record));
      auto again = testing::Run(**encode, out.payload);
      // A decoded time tag cannot be encoded again; everything else can.
      if (again.error) {
        ASSERT_EQ(again.error.Message(),
                  "osc.message.encode processor failed to encode OSCMessage: unsupported OSC argument type: t");
        continue;
      }
      // Art-Net gives back the packet up to the end of its data.
      if (target.header[0] == 'A') {
        const Bytes& b = again.payload.AsBytes();
        ASSERT_LE(b.size(), in.size());
        ASSERT_TRUE(std::equal(b.begin(), b.end(), in.begin()));
      }
    }
    EXPECT_GT(decoded, 0) << target.decode << " never accepted an input";
  }
}

}  // namespace
}  // namespace velmora
