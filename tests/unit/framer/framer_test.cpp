// The framers as tables of chunks and the messages each completes, the
// buffer bound, and chunking independence over random streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "internal/framer/framer.hpp"

namespace velmora::framer {
namespace {

// "61 0A 62" → bytes; "" → no bytes.
Bytes H(std::string_view hex) {
  // Digits are paired across spaces, so the spacing is only for reading. A last unpaired digit is
  // dropped without notice, and a pair that is not hex makes std::stoul throw.
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// Prints upper-case pairs with one space between them and none at the ends. Tests compare this
// text, so expected values in the tables must be written in exactly that form. The buffer of four
// holds the space, two digits and the terminating null.
std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  char buf[4];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", c);
    s += buf;
  }
  return s;
}

// Keeps the number of messages visible: two empty messages become {"", ""}, which is not equal to
// {}.
std::vector<std::string> HexAll(const std::vector<Bytes>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(Hex(m));
  return out;
}

// An unknown name records a failure and gives nullptr, but does not stop the calling test; callers
// that might pass one need their own ASSERT. Callbacks in options capture locals of the test by
// reference, so those locals must outlive the decoding.
std::unique_ptr<Framer> Make(std::string_view name, Options options = {}) {
  auto method = ParseMethod(name);
  EXPECT_TRUE(method) << name;
  return method ? New(*method, std::move(options)) : nullptr;
}

TEST(Framer, MethodNames) {
  for (auto name : {"LF", "CR", "CRLF", "SLIP", "RAW"}) {
    auto m = ParseMethod(name);
    ASSERT_TRUE(m) << name;
    // The names are indexed by the enum's value, so the order of kMethodNames has to follow the
    // order of the enum.
    EXPECT_EQ(kMethodNames[static_cast<size_t>(*m)], name);
    EXPECT_NE(New(*m), nullptr);
  }
  // Matching is exact: case counts, and neither a trailing space nor a newline is trimmed.
  for (auto name : {"lf", "Lf", "crlf", "slip", "raw", "", "LF ", "CRLF\n", "NONE"}) {
    EXPECT_FALSE(ParseMethod(name)) << name;
  }
}

// The messages are those this one chunk completes, not the total so far.
struct Step {
  const char* chunk;
  std::vector<std::string> messages;
  const char* buffer;  // after the step
};

// All steps of a case go to the same framer, so what one chunk leaves unfinished is carried into
// the next.
struct DecodeCase {
  const char* name;
  const char* method;
  std::vector<Step> steps;
};

TEST(Framer, Decode) {
  // Buffer() shows a CR that may be half of a CRLF, but not a pending SLIP escape. "78 0D" leaves
  // "78 0D" until the 0A arrives and completes "78", while "61 DB" leaves just "61". The escape is
  // remembered all the same: a following "DC C0" gives "61 C0", and a following C0 is swallowed
  // instead of ending the frame.
  const DecodeCase cases[] = {
      {"lf across chunks", "LF", {{"61 0A 62", {"61"}, "62"}, {"63 0A", {"62 63"}, ""}}},
      {"lf two in a row are two empty messages", "LF", {{"0A 0A", {"", ""}, ""}}},
      {"lf several in one chunk", "LF", {{"61 0A 62 62 0A 63", {"61", "62 62"}, "63"}}},
      {"lf empty chunk", "LF", {{"61", {}, "61"}, {"", {}, "61"}}},
      {"lf keeps cr as content", "LF", {{"61 0D 0A", {"61 0D"}, ""}}},
      {"cr", "CR", {{"61 0D 0A", {"61"}, "0A"}, {"0D", {"0A"}, ""}}},
      {"crlf pair split across chunks", "CRLF", {{"78 0D", {}, "78 0D"}, {"0A 79 0D 0A", {"78", "79"}, ""}}},
      {"crlf lone cr and lf are content", "CRLF", {{"61 0D 62 0A 63 0D 0A", {"61 0D 62 0A 63"}, ""}}},
      {"crlf cr before the pair", "CRLF", {{"0D 0D 0A", {"0D"}, ""}}},
      {"crlf one byte at a time", "CRLF", {{"0D", {}, "0D"}, {"0D", {}, "0D 0D"}, {"0A", {"0D"}, ""}}},
      {"crlf lf then cr is no separator", "CRLF", {{"0A 0D", {}, "0A 0D"}, {"0A", {"0A"}, ""}}},
      {"crlf two pairs are one empty message", "CRLF", {{"0D 0A 0D 0A", {"", ""}, ""}}},
      {"slip empty frames yield nothing", "SLIP", {{"C0 C0 61 C0", {"61"}, ""}, {"C0 C0 C0", {}, ""}}},
      {"slip escaped end", "SLIP", {{"61 DB DC 62 C0", {"61 C0 62"}, ""}}},
      {"slip escaped esc", "SLIP", {{"DB DD C0", {"DB"}, ""}}},
      {"slip esc then end drops both and goes on", "SLIP", {{"61 DB C0 62 C0", {"61 62"}, ""}}},
      {"slip esc then other byte drops both", "SLIP", {{"61 DB 41 62 C0", {"61 62"}, ""}}},
      {"slip run of escapes leaves one", "SLIP", {{"DB DB DC C0", {"C0"}, ""}}},
      {"slip escape carries to the next chunk", "SLIP", {{"61 DB", {}, "61"}, {"DC C0", {"61 C0"}, ""}}},
      {"slip escaped end across chunks does not end the frame", "SLIP",
       {{"61 DB", {}, "61"}, {"C0 62 C0", {"61 62"}, ""}}},
      {"slip unfinished stays", "SLIP", {{"C0 61 C0 62 63", {"61"}, "62 63"}, {"C0", {"62 63"}, ""}}},
      {"slip without leading end", "SLIP", {{"61 C0 62 C0", {"61", "62"}, ""}}},
      {"raw is the chunk", "RAW", {{"00 0A C0 DB", {"00 0A C0 DB"}, ""}, {"0D 0A", {"0D 0A"}, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Make(c.method);
    ASSERT_NE(f, nullptr);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.chunk);
      // Decode has to come first, since the buffer is compared as it stands after the chunk.
      EXPECT_EQ(HexAll(f->Decode(H(s.chunk))), s.messages);
      EXPECT_EQ(Hex(f->Buffer()), s.buffer);
    }
  }
}

// SLIP puts C0 on both sides and escapes inside: C0 becomes DB DC and DB becomes DB DD, while DC
// and DD alone stay as they are. The separator methods only append and escape nothing, so the CRLF
// message "0D 0A" goes out as "0D 0A 0D 0A", which the decoder reads as two empty messages.
TEST(Framer, Encode) {
  struct Case {
    const char* method;
    const char* message;
    const char* wire;
  };
  const Case cases[] = {
      {"LF", "61 62", "61 62 0A"},         {"LF", "", "0A"},
      {"CR", "67 6F", "67 6F 0D"},         {"CRLF", "61", "61 0D 0A"},
      {"CRLF", "0D 0A", "0D 0A 0D 0A"},    {"SLIP", "C0 DB", "C0 DB DC DB DD C0"},
      {"SLIP", "", "C0 C0"},               {"SLIP", "61 DC DD 62", "C0 61 DC DD 62 C0"},
      {"RAW", "C0 0A 00", "C0 0A 00"},     {"RAW", "", ""},
  };
  for (const auto& c : cases) {
    auto f = Make(c.method);
    ASSERT_NE(f, nullptr);
    const Bytes message = H(c.message);
    EXPECT_EQ(Hex(f->Encode(message)), c.wire) << c.method << " " << c.message;
    // Encoding must leave its input alone. The check also holds the table's hex to the form that
    // Hex prints.
    EXPECT_EQ(Hex(message), c.message);
  }
}

TEST(Framer, ClearDropsTheUnfinishedMessage) {
  struct Case {
    const char* method;
    const char* before;
    const char* after;
    std::vector<std::string> messages;
  };
  // Each second chunk would read differently if anything survived. In the CRLF case a remembered
  // CR would pair with the leading 0A and end a message there; after Clear that 0A is plain
  // content, giving "0A 62".
  const Case cases[] = {
      {"LF", "61 62", "63 0A", {"63"}},
      {"CRLF", "61 0D", "0A 62 0D 0A", {"0A 62"}},
      {"SLIP", "C0 61 62", "63 C0", {"63"}},
      // The pending escape goes too: DC is content again.
      {"SLIP", "61 DB", "DC C0", {"DC"}},
  };
  for (const auto& c : cases) {
    auto f = Make(c.method);
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(f->Decode(H(c.before)), ::testing::IsEmpty()) << c.method;
    f->Clear();
    EXPECT_EQ(Hex(f->Buffer()), "") << c.method;
    EXPECT_EQ(HexAll(f->Decode(H(c.after))), c.messages) << c.method << " " << c.before;
  }
}

TEST(Framer, DecodedMessagesOwnTheirBytes) {
  for (auto name : {"LF", "SLIP", "RAW"}) {
    auto f = Make(name);
    Bytes chunk = std::string_view(name) == "SLIP" ? H("61 C0") : H("61 0A");
    auto messages = f->Decode(chunk);
    ASSERT_EQ(messages.size(), 1u) << name;
    // Overwriting the input exposes a message that still points into the chunk, and the second
    // Decode exposes one that points into the framer's own storage. 0xEE is not a framing byte, so
    // it only adds content.
    std::fill(chunk.begin(), chunk.end(), 0xEE);
    f->Decode(chunk);
    EXPECT_EQ(Hex(messages[0]), std::string_view(name) == "RAW" ? "61 0A" : "61") << name;
  }
}

// Feeds data in chunks of size step; returns every message.
std::vector<Bytes> Feed(Framer& f, const Bytes& data, size_t step) {
  // The step must not be zero, or the loop never advances. The last chunk may be shorter, a step
  // beyond the size gives a single chunk, and empty data never reaches Decode.
  std::vector<Bytes> out;
  for (size_t i = 0; i < data.size(); i += step) {
    const size_t n = std::min(step, data.size() - i);
    for (auto& m : f.Decode(std::span<const uint8_t>(data.data() + i, n))) out.push_back(std::move(m));
  }
  return out;
}

TEST(FramerBound, LongMessagesAreDroppedWithTheirTail) {
  struct Case {
    const char* method;
    Bytes end;  // what ends a message
  };
  const Case cases[] = {{"LF", H("0A")}, {"CR", H("0D")}, {"CRLF", H("0D 0A")}, {"SLIP", H("C0")}};
  for (const auto& c : cases) {
    // The stream is 100 bytes of 61, an end mark, "6F 6B" and another end mark. Step 1 overflows
    // byte by byte, step 7 puts the first end mark inside a chunk (14 chunks cover 98 bytes), and
    // step 1000 delivers everything in one call.
    for (size_t step : {size_t{1}, size_t{7}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.method) + " step " + std::to_string(step));
      size_t overflows = 0;
      size_t peak = 0;
      // The callback must fire once for each dropped message, not for each byte or chunk past the
      // bound; with step 1 there are 84 bytes too many and still one call.
      auto f = Make(c.method, Options{.MaxBuffer = 16, .OnOverflow = [&](size_t) { ++overflows; }});
      Bytes data(100, 0x61);
      data.insert(data.end(), c.end.begin(), c.end.end());
      for (uint8_t b : H("6F 6B")) data.push_back(b);
      data.insert(data.end(), c.end.begin(), c.end.end());
      std::vector<Bytes> got;
      for (size_t i = 0; i < data.size(); i += step) {
        const size_t n = std::min(step, data.size() - i);
        for (auto& m : f->Decode(std::span<const uint8_t>(data.data() + i, n))) got.push_back(std::move(m));
        peak = std::max(peak, f->Buffer().size());
      }
      // The tail of the long message is no message of its own.
      EXPECT_EQ(HexAll(got), std::vector<std::string>{"6F 6B"});
      EXPECT_EQ(overflows, 1u);
      // One byte above the bound is allowed because a CRLF message of 16 bytes followed by its CR
      // needs 17 until the LF decides whether the CR is content.
      EXPECT_LE(peak, 17u);
    }
  }
}

// The bound counts content and not framing: 16 bytes pass with MaxBuffer 16 although the wire form
// has 17 bytes for LF and 18 for CRLF and SLIP.
TEST(FramerBound, MessageAtTheLimitPasses) {
  for (auto name : {"LF", "CRLF", "SLIP"}) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{64}}) {
      size_t overflows = 0;
      auto f = Make(name, Options{.MaxBuffer = 16, .OnOverflow = [&](size_t) { ++overflows; }});
      Bytes msg(16, 0x62);
      Bytes wire = f->Encode(msg);
      auto got = Feed(*f, wire, step);
      ASSERT_EQ(got.size(), 1u) << name << " step " << step;
      EXPECT_EQ(got[0], msg);
      EXPECT_EQ(overflows, 0u);
    }
  }
}

TEST(FramerBound, DefaultBoundHoldsTenMegabytesWithoutSeparator) {
  for (auto name : {"LF", "SLIP"}) {
    size_t overflows = 0;
    auto f = Make(name, Options{.OnOverflow = [&](size_t) { ++overflows; }});
    const Bytes chunk(1024, 0x61);
    size_t peak = 0;
    // 10 * 1024 chunks of 1024 bytes make 10 MiB of one message. The single overflow expected
    // below therefore also requires the default bound to be under that size.
    for (int i = 0; i < 10 * 1024; ++i) {
      EXPECT_THAT(f->Decode(chunk), ::testing::IsEmpty());
      peak = std::max(peak, f->Buffer().size());
    }
    EXPECT_LE(peak, kDefaultMaxBuffer);
    EXPECT_EQ(overflows, 1u) << name;
    const Bytes next = f->Encode(H("6E"));
    // This end mark closes the dropped message, so that "6E" starts clean. For SLIP the encoded
    // message brings its own leading C0, and the empty frame between the two yields nothing.
    Bytes wire = std::string_view(name) == "SLIP" ? H("C0") : H("0A");
    wire.insert(wire.end(), next.begin(), next.end());
    EXPECT_EQ(HexAll(f->Decode(wire)), std::vector<std::string>{"6E"}) << name;
  }
}

// Random messages over a small alphabet that is mostly framing bytes.
Bytes RandomBytes(std::mt19937& rng, size_t maxLen) {
  static const uint8_t alphabet[] = {0x0A, 0x0D, 0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0x61, 0xFF};
  // Both ranges include their upper end, hence the minus one for the index. The sizeof is the
  // element count only because the elements are single bytes.
  std::uniform_int_distribution<size_t> len(0, maxLen), pick(0, sizeof alphabet - 1);
  Bytes b(len(rng));
  for (auto& c : b) c = alphabet[pick(rng)];
  return b;
}

// An empty needle counts as found in any non-empty hay, so callers must rule out an empty
// separator first.
bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Encoded messages come back the same however the stream is cut, also with
// a bound that drops some of them.
TEST(FramerRandom, ChunkingNeverChangesTheMessages) {
  // The fixed seed makes the streams repeat from run to run. Every draw shares this generator, so
  // an added or removed draw changes all later rounds.
  std::mt19937 rng(20240611);
  // The empty separator marks SLIP, which escapes its framing bytes and so can carry any content.
  const std::pair<const char*, Bytes> methods[] = {
      {"LF", H("0A")}, {"CR", H("0D")}, {"CRLF", H("0D 0A")}, {"SLIP", {}}};
  for (const auto& [name, sep] : methods) {
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      // Messages have up to 24 bytes, so odd rounds drop those of 13 to 24 and even rounds drop
      // none.
      const size_t bound = round % 2 ? 12 : kDefaultMaxBuffer;
      auto encoder = Make(name);
      std::vector<Bytes> want;
      size_t wantDropped = 0;
      Bytes wire;
      const int count = static_cast<int>(rng() % 12);
      for (int i = 0; i < count; ++i) {
        Bytes m = RandomBytes(rng, 24);
        // The separator methods do not escape, so a message containing its separator would come
        // back as several.
        if (!sep.empty() && Contains(m, sep)) continue;
        if (sep.empty() && m.empty()) continue;  // SLIP has no empty messages
        // A message ending in CR would make its own CRLF ambiguous.
        if (sep.size() == 2 && !m.empty() && m.back() == sep[0]) continue;
        if (m.size() > bound) {
          ++wantDropped;
        } else {
          want.push_back(m);
        }
        Bytes e = encoder->Encode(m);
        wire.insert(wire.end(), e.begin(), e.end());
      }
      // The last step exceeds the wire's length, giving one chunk, and is non-zero even when the
      // wire is empty.
      for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{1 + rng() % 40}, wire.size() + 1}) {
        size_t dropped = 0;
        auto f = Make(name, Options{.MaxBuffer = bound, .OnOverflow = [&](size_t) { ++dropped; }});
        EXPECT_EQ(HexAll(Feed(*f, wire, step)), HexAll(want)) << "step " << step;
        EXPECT_EQ(dropped, wantDropped) << "step " << step;
        // Every encoded message carries its end mark, so nothing may be left over.
        EXPECT_EQ(f->Buffer().size(), 0u);
      }
    }
  }
}

// Arbitrary bytes in arbitrary chunks: no crash, the bound holds, and no
// message carries its own end mark.
TEST(FramerRandom, ArbitraryInputKeepsTheInvariants) {
  std::mt19937 rng(7);
  for (auto name : {"LF", "CR", "CRLF", "SLIP", "RAW"}) {
    const size_t bound = 32;
    // The empty callback covers overflow with nobody listening; chunks of up to 80 bytes against a
    // bound of 32 give it ample occasion.
    auto f = Make(name, Options{.MaxBuffer = bound, .OnOverflow = {}});
    const bool slip = std::string_view(name) == "SLIP";
    const bool raw = std::string_view(name) == "RAW";
    // SLIP and RAW also get 0D 0A here, but their branches below never use it.
    const Bytes sep = std::string_view(name) == "LF"   ? H("0A")
                      : std::string_view(name) == "CR" ? H("0D")
                                                       : H("0D 0A");
    for (int i = 0; i < 5000; ++i) {
      // Clears at 0, 997, 1994 and so on, at whatever state the stream has reached, pending
      // escapes included.
      if (i % 997 == 0) f->Clear();
      Bytes chunk = RandomBytes(rng, 80);
      auto messages = f->Decode(chunk);
      if (raw) {
        // RAW ignores the bound, and an empty chunk still gives one empty message.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], chunk);
        continue;
      }
      EXPECT_LE(f->Buffer().size(), bound + 1) << name;
      for (const auto& m : messages) {
        EXPECT_LE(m.size(), bound) << name;
        if (slip) {
          // A SLIP message may hold C0 legitimately, from the escape DB DC, so only emptiness can
          // be checked.
          EXPECT_FALSE(m.empty());
        } else {
          EXPECT_FALSE(Contains(m, sep)) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::framer
