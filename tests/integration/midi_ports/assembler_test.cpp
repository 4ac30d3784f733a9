// What a MIDI port delivers, assembled into whole messages.
#include <gtest/gtest.h>

#include "codecs/midi/message.hpp"
#include "internal/module/midi/midi-port.hpp"
#include "internal/module/module.hpp"

namespace velmora::module::midi {
namespace {

using Bytes8 = std::vector<uint8_t>;

// Everything one Assembler handed out for a run of pieces, each list in the order of the calls.
// The size passed along with a drop is not kept.
struct Fed {
  std::vector<Bytes8> whole;
  std::vector<std::string> dropped;
};

// One Assembler takes the pieces in turn, so running status and an unfinished sysex carry over
// from piece to piece, while a new one per call keeps the cases apart.
Fed feed(const std::vector<Bytes8>& pieces) {
  Assembler a;
  Fed out;
  for (const auto& p : pieces) {
    a.Feed(p, [&](Bytes8 m) { out.whole.push_back(std::move(m)); },
           [&](const char* reason, size_t) { out.dropped.push_back(reason); });
  }
  return out;
}

TEST(MIDIAssembler, Table) {
  // There are 98 data bytes between F0 and F7; 0x11 is below 0x80, so none of them reads as a
  // status byte and cuts the sysex short.
  Bytes8 sysex(100, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  struct Case {
    const char* name;
    std::vector<Bytes8> in;
    std::vector<Bytes8> whole;
    // Just the number of drops is compared, not the reasons. For example, F3 01 clears the running
    // status left by 90 3C 64, so the 3C 00 that follows is one drop.
    size_t dropped;
  } cases[] = {
      {"note on", {{0x90, 0x3C, 0x64}}, {{0x90, 0x3C, 0x64}}, 0},
      {"program change is two bytes", {{0xC2, 0x05}}, {{0xC2, 0x05}}, 0},
      {"running status", {{0x90, 0x3C, 0x64}, {0x3E, 0x50}}, {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x50}}, 0},
      {"running status inside one piece", {{0xB0, 0x07, 0x7F, 0x0A, 0x40}}, {{0xB0, 0x07, 0x7F}, {0xB0, 0x0A, 0x40}}, 0},
      {"sysex whole", {sysex}, {sysex}, 0},
      {"sysex in pieces",
       {Bytes8(sysex.begin(), sysex.begin() + 30), Bytes8(sysex.begin() + 30, sysex.end())},
       {sysex},
       0},
      {"real-time byte inside sysex", {{0xF0, 0x01, 0xF8, 0x02, 0xF7}}, {{0xF8}, {0xF0, 0x01, 0x02, 0xF7}}, 0},
      {"truncated note on", {{0x90, 0x3C}}, {}, 1},
      {"data without status", {{0x3C, 0x40}}, {}, 1},
      {"sysex cut by a status byte", {{0xF0, 0x01, 0x90, 0x3C, 0x64}}, {{0x90, 0x3C, 0x64}}, 1},
      {"system common ends running status", {{0x90, 0x3C, 0x64}, {0xF3, 0x01}, {0x3C, 0x00}}, {{0x90, 0x3C, 0x64}, {0xF3, 0x01}}, 1},
      {"undefined status", {{0xF4}}, {}, 1},
  };
  for (const auto& c : cases) {
    Fed got = feed(c.in);
    EXPECT_EQ(got.whole, c.whole) << c.name;
    EXPECT_EQ(got.dropped.size(), c.dropped) << c.name;
  }
}

TEST(MIDIAssembler, OverlongSysexIsDroppedAndTheNextMessageArrives) {
  Assembler a;
  std::vector<Bytes8> whole;
  std::vector<std::string> dropped;
  auto w = [&](Bytes8 m) { whole.push_back(std::move(m)); };
  auto d = [&](const char* reason, size_t) { dropped.push_back(reason); };
  a.Feed(Bytes8{0xF0}, w, d);
  Bytes8 chunk(64 * 1024, 0x22);
  // Runs until sent reaches the limit plus one chunk, so the data bytes pass kMaxSysEx by at least
  // 64 KiB.
  for (size_t sent = 0; sent < Assembler::kMaxSysEx + chunk.size(); sent += chunk.size()) a.Feed(chunk, w, d);
  // F7 closes the sysex that was given up: it must bring neither a second drop nor a message, and
  // 80 3C 00 in the same piece must come out whole.
  a.Feed(Bytes8{0xF7, 0x80, 0x3C, 0x00}, w, d);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(whole, (std::vector<Bytes8>{{0x80, 0x3C, 0x00}}));
}

TEST(MIDIPortLookup, SubstringInListingOrderCaseSensitive) {
  const std::vector<std::string> names = {"Midi Through:Port-0", "peer:lights out", "peer:sound out"};
  // Entries 1 and 2 both contain the word, and the lower index wins. No match gives -1, and so
  // does the empty string, though it is a substring of every name.
  EXPECT_EQ(FindPort(names, "peer"), 1);
  EXPECT_EQ(FindPort(names, "sound"), 2);
  EXPECT_EQ(FindPort(names, "PEER"), -1);
  EXPECT_EQ(FindPort(names, ""), -1);
  EXPECT_EQ(FindPort({}, "peer"), -1);
}

TEST(MIDIOutputModule, OutputBeforeThePortIsOpenIsNotSetUp) {
  // The module is made through the registry but not started here, so no port has been opened when
  // Output is called.
  auto reg = FindModule("midi.output");
  ASSERT_TRUE(reg);
  config::ModuleConfig cfg;
  cfg.Id = "synth";
  cfg.Type = "midi.output";
  cfg.Params = config::Params(Map{{"port", Value::OfString("synth")}});
  auto m = reg->New(cfg);
  ASSERT_TRUE(m) << m.error().Message();
  auto* out = dynamic_cast<OutputModule*>(m->get());
  ASSERT_NE(out, nullptr);
  // The port is looked at before the payload.
  for (const Value& payload : {::midi::MIDIMessageValue(Bytes{0x90, 0x3C, 0x7F}), Value::OfBytes(Bytes{0x90, 0x3C, 0x7F})}) {
    EXPECT_EQ(out->Output(Context::Background(), payload).Message(), "midi.output output is not setup");
  }
}

}  // namespace
}  // namespace velmora::module::midi
