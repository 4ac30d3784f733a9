// Bounded random inputs, fixed seeds: the decoder must answer every packet
// with a known error or a message that survives a round trip, and the
// encoder must never write what the decoder cannot read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/osc/osc.hpp"
#include "tests/unit/osc/test_util.hpp"

namespace osc {
namespace {

using namespace osc::testing;
using velmora::Value;

// Upper limit, since the loop ends early after five problems. It also sets the bar at the end of
// the decode test: one twentieth, or 10000 rounds, must be exceeded by both successes and
// failures.
constexpr int kDecodeRounds = 200000;
constexpr int kEncodeRounds = 50000;
// VELMORA_SOURCE_DIR has to be a string literal defined by the build, because it is joined to the
// path at compile time.
const std::string kCorpusDir = VELMORA_SOURCE_DIR "/tests/fixtures/osc";

// Unsupported tags print a line each; thousands of them would drown the
// test log.
class QuietStdout {
 public:
  // Redirects descriptor 1 itself, so output is muted whichever library writes it. The flush comes
  // first so that text already buffered still reaches the real stdout.
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  // Flushes while descriptor 1 still points at /dev/null. Done after the restore, the buffered
  // noise would land in the log after all.
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  // Duplicate of the original stdout, owned by this object and closed in the destructor.
  int saved_;
};

// Stream buffer iterators do not skip whitespace and binary mode leaves line ends alone, so the
// bytes arrive unchanged. A file that cannot be opened reads as empty.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct CorpusEntry {
  std::string name;
  Bytes data;
  std::string outcome;  // "ok" or the error text
};

// Reads expected.txt, where each entry is a file name, a tab and the outcome; blank lines and
// lines starting with # are skipped. The outcome is the rest of the line, so error texts can
// contain spaces. A missing manifest gives an empty list, which is why the tests check for that
// before they use it.
std::vector<CorpusEntry> LoadCorpus() {
  std::vector<CorpusEntry> out;
  std::ifstream manifest(kCorpusDir + "/expected.txt");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    std::string name = line.substr(0, tab);
    out.push_back({name, ReadFile(kCorpusDir + "/" + name), line.substr(tab + 1)});
  }
  return out;
}

TEST(Corpus, EachInputGivesItsRecordedOutcome) {
  auto corpus = LoadCorpus();
  ASSERT_FALSE(corpus.empty()) << "no corpus in " << kCorpusDir;
  QuietStdout quiet;
  for (const auto& e : corpus) {
    auto msg = MessageFromBytes(e.data);
    EXPECT_EQ(msg.ok() ? "ok" : msg.error().Message(), e.outcome) << e.name;
  }
}

// Accepts the fixed texts only as exact matches. The unsupported tag error ends in the tag itself,
// so it is matched by its prefix and the length of what follows.
bool KnownDecodeError(const std::string& text) {
  static const std::set<std::string> fixed = {
      "cannot create OSC Message from empty byte array",
      "OSC Message must start with /",
      "OSC string must be null-terminated",
      "OSC string is not properly padded",
      "type string is malformed",
      "OSC int32 arg is not 4 bytes",
      "OSC int64 arg is not 8 bytes",
      "OSC float32 arg is not 4 bytes",
      "OSC float64 arg is not 8 bytes",
      "OSC color arg is not 4 bytes",
      "OSC blob arg size not valid: OSC int32 arg is not 4 bytes",
      "OSC blob arg size not valid: size specified is negative",
      "OSC blob arg size not valid: size specified is larger than remaining bytes",
      "OSC blob arg size not valid: padded size specified is larger than remaining bytes",
      "OSC time tag seconds are not valid: OSC int32 arg is not 4 bytes",
      "OSC time tag fractional seconds are not valid: OSC int32 arg is not 4 bytes",
  };
  if (fixed.count(text)) return true;
  const std::string unsupported = "unsupported OSC argument type: ";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (text.rfind(unsupported, 0) != 0) return false;
  // One character: a byte, a whole UTF-8 sequence or U+FFFD.
  const size_t n = text.size() - unsupported.size();
  // Tag "c" gives 1, the replacement character EF BF BD gives 3 and a four-byte character gives 4.
  // Only the length is checked, not the encoding.
  return n >= 1 && n <= 4;
}

// Checks a decoded message and returns what went wrong, if anything.
std::string CheckDecoded(const OSCMessage& m) {
  if (m.Address.empty() || m.Address[0] != '/') return "address lost its slash";
  bool hasTimeTag = false;
  for (const auto& a : m.Args) {
    // The size test comes first, so an empty type never has its first character looked up.
    if (a.Type.size() != 1 || std::string_view("ihfdsbrtTFNI").find(a.Type[0]) == std::string_view::npos) {
      return "unexpected tag " + a.Type;
    }
    hasTimeTag |= a.Type == "t";
  }
  // A time tag makes the whole message unencodable, so for such a message the refusal is the right
  // result and the round trip is skipped.
  auto bytes = m.ToBytes();
  if (hasTimeTag) {
    return !bytes.ok() && bytes.error().Message() == "unsupported OSC argument type: t" ? ""
                                                                                         : "time tag was encoded";
  }
  if (!bytes.ok()) return "re-encoding failed: " + bytes.error().Message();
  auto back = MessageFromBytes(*bytes);
  if (!back.ok()) return "re-encoded bytes do not decode: " + back.error().Message();
  // Decoded values already have the width of their tag, so nothing may change on the second pass.
  // The encoder test below cannot demand this, because its values may be converted.
  if (!SameMessage(**back, m)) return "round trip changed " + Describe(m) + " into " + Describe(**back);
  return "";
}

// Makes damaged variants of packets. All choices come from one generator, so a fixed seed repeats
// the same sequence with the same standard library, and adding or reordering calls to pick changes
// every later input.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // Takes the packet by value, so the corpus entry stays intact. One to four changes are stacked,
  // each applied to the result of the one before.
  Bytes Mutate(Bytes b, const std::vector<CorpusEntry>& corpus) {
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) mutateOnce(b, corpus);
    return b;
  }

 private:
  // Gives an index from 0 to n - 1. For n = 0 the upper bound would wrap around to the largest
  // size_t, so 0 is returned, and callers that index with it must check for an empty container
  // themselves.
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void mutateOnce(Bytes& b, const std::vector<CorpusEntry>& corpus) {
    // The elements are one byte wide, so sizeof is also their count; the table of sizes below has
    // to divide by its element size.
    static const uint8_t interesting[] = {0, 1, 3, 4, 5, 0x7F, 0x80, 0xFF, 0xC3, 0xED, 0xF0, ',', '/', 'i', 'h',
                                          'f', 'd', 's', 'b', 'r', 't', 'T', 'F', 'N', 'I', 'c', '['};
    static const int32_t sizes[] = {0, 1, 3, 4, 5, 8, -1, -4, INT32_MIN, INT32_MAX, 0x7FFFFFFC, 0x10000};
    switch (pick(8)) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = interesting[pick(sizeof interesting)];
        break;
      case 2:
        // Cuts the packet to anything from nothing to its full length, so it never grows here.
        b.resize(pick(b.size() + 1));
        break;
      case 3: {
        // The position may equal the size, in which case the bytes are appended.
        size_t at = pick(b.size() + 1);
        size_t n = 1 + pick(8);
        Bytes extra(n);
        for (auto& x : extra) x = static_cast<uint8_t>(pick(256));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        break;
      }
      case 4:
        if (!b.empty()) {
          size_t at = pick(b.size());
          // Capped by what is left after the position: at the last byte, exactly one byte is
          // erased.
          size_t n = 1 + pick(std::min<size_t>(8, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:
        if (b.size() >= 4) {
          // Aligned, where a size field would sit.
          size_t at = pick(b.size() / 4) * 4;
          auto v = static_cast<uint32_t>(sizes[pick(sizeof sizes / sizeof sizes[0])]);
          // Most significant byte first, as in the packets: -4 is written as FF FF FF FC.
          for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (24 - 8 * k));
        }
        break;
      case 6: {
        const Bytes& other = corpus[pick(corpus.size())].data;
        size_t from = pick(other.size() + 1);
        // Appends the tail of a corpus entry, possibly empty or the whole of it.
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:
        // Tag strings are where the interesting branches are.
        for (size_t i = 0; i < b.size(); ++i) {
          if (b[i] == ',') {
            // Hits one of the four bytes after the first comma; a position past the end leaves the
            // packet as it is.
            size_t at = i + 1 + pick(4);
            if (at < b.size()) b[at] = interesting[pick(sizeof interesting)];
            break;
          }
        }
        break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(DecodeFuzz, MutatedPacketsGiveKnownErrorsOrSoundMessages) {
  auto corpus = LoadCorpus();
  ASSERT_FALSE(corpus.empty());
  Mutator mutator(0x05C0FFEE);
  int decoded = 0, failures = 0;
  // Problems are collected and checked after the block, because GoogleTest reports failures on
  // stdout, which is muted inside it.
  std::vector<std::string> problems;
  {
    QuietStdout quiet;
    for (int round = 0; round < kDecodeRounds && problems.size() < 5; ++round) {
      // Walks through the corpus in turn, so the entries serve as starting points equally often,
      // give or take one round.
      Bytes input = mutator.Mutate(corpus[static_cast<size_t>(round) % corpus.size()].data, corpus);
      auto msg = MessageFromBytes(input);
      std::string problem;
      if (!msg.ok()) {
        ++failures;
        if (!KnownDecodeError(msg.error().Message())) problem = "unknown error: " + msg.error().Message();
      } else {
        ++decoded;
        problem = CheckDecoded(**msg);
      }
      // The hex dump of the input is enough to replay the failure without the generator.
      if (!problem.empty()) problems.push_back(problem + " for " + ToHex(input));
    }
  }
  // front() is evaluated only if the check fails, when there is at least one entry.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Both outcomes must be exercised, or the mutations are too tame or too
  // wild to mean anything.
  EXPECT_GT(decoded, kDecodeRounds / 20);
  EXPECT_GT(failures, kDecodeRounds / 20);
}

TEST(EncodeFuzz, RandomMessagesEncodeToReadableBytesOrFail) {
  std::mt19937_64 rng(0xE4C0DE);
  // Has no guard for zero, so n must be at least 1.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> types = {"i", "h", "f", "d", "s", "b", "r", "t", "T", "F", "N", "I", "c", "", "ii", "\xFF"};
  // The value is drawn independently of the tag, so mismatched pairs occur as well as valid ones,
  // and one bad argument makes the whole message fail.
  auto randomValue = [&]() -> Value {
    switch (pick(11)) {
      case 0:
        return Value::OfInt(static_cast<int64_t>(rng()));
      case 1:
        return Value::OfInt32(static_cast<int32_t>(rng()));
      case 2:
        return Value::OfInt64(static_cast<int64_t>(rng()));
      case 3:
        // Random bits also give NaNs, infinities and denormals, which a draw from a numeric range
        // would not.
        return Value::OfFloat32(std::bit_cast<float>(static_cast<uint32_t>(rng())));
      case 4:
        return Value::OfFloat64(std::bit_cast<double>(static_cast<uint64_t>(rng())));
      case 5:
        // Lengths 0 to 8 cover each possible amount of padding, including the empty string.
        return Value::OfString(std::string(pick(9), 'x'));
      case 6:
        return Value::OfBytes(Bytes(pick(9), 0xAB));
      case 7:
        return ColorValue(1, 2, 3, 4);
      case 8:
        return Value::OfBool(pick(2) == 1);
      case 9:
        return Value::OfUint(7);
      default:
        return Value();
    }
  };
  std::vector<std::string> problems;
  for (int round = 0; round < kEncodeRounds && problems.size() < 5; ++round) {
    // About one address in eight lacks the slash and must be refused; the others have a slash and
    // up to eight letters.
    OSCMessage msg(pick(8) == 0 ? "x" : "/" + std::string(pick(9), 'a'), {});
    const size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) msg.Args.push_back(Arg(types[pick(types.size())], randomValue()));
    auto bytes = msg.ToBytes();
    if (!bytes.ok()) {
      // Refusing a message is a valid outcome here, as long as no bytes come with the error.
      if (!bytes->empty()) problems.push_back("bytes beside an error");
      continue;
    }
    if (bytes->size() % 4 != 0) problems.push_back("unaligned size for " + Describe(msg));
    auto back = MessageFromBytes(*bytes);
    if (!back.ok()) {
      problems.push_back(back.error().Message() + " reading back " + Describe(msg));
      continue;
    }
    // The counts are compared first, so the loop below can index both argument lists.
    bool same = (*back)->Address == msg.Address && (*back)->Args.size() == msg.Args.size();
    for (size_t i = 0; same && i < msg.Args.size(); ++i) {
      const auto& want = msg.Args[i];
      const auto& got = (*back)->Args[i];
      same = got.Type == want.Type;
      // Strings, blobs and colours travel unchanged; numbers are converted
      // by tag and checked in the tables.
      if (same && (want.Type == "s" || want.Type == "b" || want.Type == "r")) same = SameValue(got.Value, want.Value);
    }
    if (!same) problems.push_back("read back " + Describe(**back) + " from " + Describe(msg));
  }
  EXPECT_TRUE(problems.empty()) << problems.front();
}

}  // namespace
}  // namespace osc
