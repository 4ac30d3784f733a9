// The natsd protocol parser and subscription index on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "lib/natsd/parser.hpp"
#include "lib/natsd/sublist.hpp"

namespace natsd {
namespace {

// Writes down everything the parser reports.
class Recorder : public ParserHandler {
 public:
  // Returned by HeadersAllowed. A CONNECT containing "noheaders" clears it, after which the parser
  // must refuse HPUB with a Violation.
  bool headers = true;
  std::vector<std::string> events;
  // Marker words in the text steer the result instead of real JSON parsing: "bad" returns false,
  // which the parser must turn into a Violation. The event is recorded first, so it appears even
  // when the connection is refused.
  bool OnConnect(std::string_view json) override {
    events.push_back("CONNECT " + std::string(json));
    headers = json.find("noheaders") == std::string_view::npos;
    return json.find("bad") == std::string_view::npos;
  }
  void OnPing() override { events.push_back("PING"); }
  void OnPong() override { events.push_back("PONG"); }
  // The queue is empty when the line names none: "SUB a 1" is recorded as "SUB a||1".
  bool OnSub(std::string_view subject, std::string_view queue, std::string_view sid) override {
    events.push_back("SUB " + std::string(subject) + "|" + std::string(queue) + "|" + std::string(sid));
    return true;
  }
  // The cases below expect max to be 0 when the count is left out and -1 when it is not a number.
  void OnUnsub(std::string_view sid, int64_t max) override {
    events.push_back("UNSUB " + std::string(sid) + "|" + std::to_string(max));
  }
  bool HeadersAllowed() const override { return headers; }
  // hdrLen is the length of the header part at the front of data, and 0 for a plain PUB.
  void OnMsg(std::string_view subject, std::string_view reply, size_t hdrLen, std::string_view data) override {
    events.push_back("MSG " + std::string(subject) + "|" + std::string(reply) + "|" + std::to_string(hdrLen) + "|" +
                     std::string(data));
  }
};

struct Outcome {
  std::vector<std::string> events;
  ParseError error = ParseError::None;
};

Outcome parseWhole(std::string_view input, ParserLimits limits = {}) {
  Recorder r;
  Parser p(r, limits);
  ParseError e = p.Feed(input);
  return {r.events, e};
}

// Feeds the input in chunks of 1 to 9 bytes, so operation names, arguments, payloads and line ends
// can be split between calls and the parser has to carry its state across them. Stops at the first
// error, as a whole feed would.
Outcome parsePieces(std::string_view input, std::mt19937& rng, ParserLimits limits = {}) {
  Recorder r;
  Parser p(r, limits);
  ParseError e = ParseError::None;
  size_t i = 0;
  while (i < input.size() && e == ParseError::None) {
    size_t n = std::min<size_t>(input.size() - i, 1 + rng() % 9);
    e = p.Feed(input.substr(i, n));
    i += n;
  }
  return {r.events, e};
}

TEST(Parser, ReportsEachOperation) {
  struct Case {
    // A bare LF may end a control line but not a payload: "PUB a 1" with "x" and LF alone is an
    // UnknownOp. For "HPUB a 12 14", the version line and blank line take 8 + 2 + 2 = 12 bytes,
    // leaving 2 for "hi".
    std::string input;
    // A message is reported only once its payload's line end has been seen, so "xy" sent for a
    // length of 1 yields an error and no MSG.
    std::vector<std::string> events;
    // A size of ten digits is a Violation, not MaxPayload. An overlong SUB fails even before its
    // line ends, whereas extra text after PING is skipped whatever its length.
    ParseError error;
  } cases[] = {
      {"CONNECT {\"verbose\":false}\r\nPING\r\npong\r\n", {"CONNECT {\"verbose\":false}", "PING", "PONG"}, ParseError::None},
      {"PUB a.b 5\r\nhello\r\n", {"MSG a.b||0|hello"}, ParseError::None},
      {"pub a r 0\r\n\r\n", {"MSG a|r|0|"}, ParseError::None},
      {"HPUB a 12 14\r\nNATS/1.0\r\n\r\nhi\r\n", {"MSG a||12|NATS/1.0\r\n\r\nhi"}, ParseError::None},
      {"SUB a 1\r\nSUB a q 2\r\nUNSUB 1\r\nUNSUB 2 5\r\nUNSUB 3 x\r\n",
       {"SUB a||1", "SUB a|q|2", "UNSUB 1|0", "UNSUB 2|5", "UNSUB 3|-1"},
       ParseError::None},
      {"PING\nPUB a 1\nx\r\n", {"PING", "MSG a||0|x"}, ParseError::None},
      {"+OK\r\nINFO {}\r\nPING\r\n", {"PING"}, ParseError::None},
      {"FOO\r\n", {}, ParseError::UnknownOp},
      {"\r\n", {}, ParseError::UnknownOp},
      {"PUB a 1\r\nxy\r\n", {}, ParseError::UnknownOp},
      {"PUB a 1\r\nx\n", {}, ParseError::UnknownOp},
      {"MSG a 1 0\r\n", {}, ParseError::UnknownOp},
      {"PUB a\r\n", {}, ParseError::Violation},
      {"PUB a b c 1\r\n", {}, ParseError::Violation},
      {"PUB a 1234567890\r\n", {}, ParseError::Violation},
      {"SUB a\r\n", {}, ParseError::Violation},
      {"UNSUB 1 2 3\r\n", {}, ParseError::Violation},
      {"-ERR 'x'\r\n", {}, ParseError::Violation},
      {"CONNECT {bad}\r\n", {"CONNECT {bad}"}, ParseError::Violation},
      {"CONNECT {noheaders}\r\nHPUB a 0 0\r\n\r\n", {"CONNECT {noheaders}"}, ParseError::Violation},
      {"HPUB a 3 2\r\n", {}, ParseError::Violation},
      {"PUB a 1048577\r\n", {}, ParseError::MaxPayload},
      {"PUB " + std::string(4095, 'a') + " 0\r\n", {}, ParseError::ControlLine},
      {"SUB " + std::string(5000, 'a'), {}, ParseError::ControlLine},
      {"PING " + std::string(10000, 'a') + "\r\n", {"PING"}, ParseError::None},
  };
  // A fixed seed makes the splits repeat from run to run.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    for (int split = 0; split < 2; ++split) {
      Outcome o = split ? parsePieces(c.input, rng) : parseWhole(c.input);
      EXPECT_EQ(o.events, c.events) << c.input.substr(0, 80) << (split ? " (in pieces)" : "");
      EXPECT_EQ(o.error, c.error) << c.input.substr(0, 80) << (split ? " (in pieces)" : "");
    }
  }
}

TEST(Parser, StaysFailedAfterAnError) {
  Recorder r;
  Parser p(r, {});
  EXPECT_EQ(p.Feed("XX\r\n"), ParseError::UnknownOp);
  // The first error sticks: even a valid PING gets it back, and no event is reported.
  EXPECT_EQ(p.Feed("PING\r\n"), ParseError::UnknownOp);
  EXPECT_TRUE(r.events.empty());
}

// Random mixes of protocol fragments and noise, fed whole and in random
// pieces: the same events and the same ending either way, and no crash.
TEST(Parser, RandomInputParsesAlikeWholeAndInPieces) {
  const std::vector<std::string> fragments = {
      "PUB ", "HPUB ", "SUB ", "UNSUB ", "PING", "PONG", "CONNECT ", "INFO ", "+OK", "-ERR ", "MSG ",
      "a", "a.b", "*", ">", " ", "\t", "\r", "\n", "\r\n", "0", "1", "2", "12", "9999999999", "{}",
      "NATS/1.0\r\n", "x", "\x00", "\xff", "q", "pInG", "Pu",
  };
  std::mt19937 rng(20240611);
  // An input has at most 24 parts of up to ten bytes, so limits this low are what let random lines
  // and sizes run into them.
  const ParserLimits small{.maxPayload = 64, .maxControlLine = 32};
  for (int iter = 0; iter < 4000; ++iter) {
    std::string input;
    const int parts = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < parts; ++k) {
      // About one part in five is a single random byte; the rest come from the list, which keeps
      // many inputs close to valid protocol.
      if (rng() % 5 == 0) {
        input.push_back(static_cast<char>(rng() % 256));
      } else {
        input += fragments[rng() % fragments.size()];
      }
    }
    Outcome whole = parseWhole(input, small);
    Outcome pieces = parsePieces(input, rng, small);
    // ASSERT ends the test at the first mismatch and prints the input that caused it.
    ASSERT_EQ(whole.events, pieces.events) << "input: " << input;
    ASSERT_EQ(whole.error, pieces.error) << "input: " << input;
  }
}

TEST(Subjects, Validity) {
  struct Case {
    const char* subject;
    // A wildcard counts only as a whole token, so "f*o" and "foo>" are literal. A lone ">" must be
    // the last token, and empty tokens make a subject invalid for both checks.
    bool sub, literal;
  } cases[] = {
      {"a", true, true},       {"a.b.c", true, true},   {"*", true, false},     {">", true, false},
      {"a.*", true, false},    {"a.>", true, false},    {"a.*.c", true, false}, {"foo>", true, true},
      {"f*o", true, true},     {".a", false, false},    {"a.", false, false},   {"a..b", false, false},
      {".", false, false},     {">.a", false, false},   {"a.>.b", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSubject(c.subject), c.sub) << c.subject;
    EXPECT_EQ(ValidLiteralSubject(c.subject), c.literal) << c.subject;
  }
}

TEST(Sublist, MatchesWildcardsAndForgetsRemoved) {
  // Owns the subscriptions, while the Sublist is handed raw pointers. Separate allocations keep
  // those addresses stable as the vector grows, and declaring it before sl makes it outlive the
  // index.
  std::vector<std::unique_ptr<Subscription>> subs;
  Sublist sl;
  auto add = [&](const char* subject, const char* queue = "") {
    auto s = std::make_unique<Subscription>();
    s->subject = subject;
    s->queue = queue;
    s->sid = std::to_string(subs.size());
    EXPECT_TRUE(sl.Insert(s.get())) << subject;
    subs.push_back(std::move(s));
    return subs.back().get();
  };
  // Flattens a match into sorted strings, so the order of results does not matter. Plain entries
  // give their subject, and each queue group gives its name and size: two members of g become
  // "q:gx2". Reading front() relies on no group being empty.
  auto matched = [&](const char* subject) {
    std::vector<std::string> out;
    auto r = sl.Match(subject);
    for (auto* s : r->plain) out.push_back(s->subject);
    for (const auto& q : r->queues) out.push_back("q:" + q.front()->queue + "x" + std::to_string(q.size()));
    std::sort(out.begin(), out.end());
    return out;
  };
  add("a.b.c");
  add("a.*.c");
  add("a.>");
  Subscription* star = add("*");
  add(">");
  add("a.b", "g");
  add("a.b", "g");
  add("a.b", "h");
  EXPECT_EQ(matched("a.b.c"), (std::vector<std::string>{">", "a.*.c", "a.>", "a.b.c"}));
  // "a.>" is absent because ">" needs at least one more token after "a.".
  EXPECT_EQ(matched("a"), (std::vector<std::string>{"*", ">"}));
  EXPECT_EQ(matched("a.b"), (std::vector<std::string>{">", "a.>", "q:gx2", "q:hx1"}));
  // An invalid subject matches nothing, not even ">".
  EXPECT_EQ(matched("a..b"), std::vector<std::string>{});
  EXPECT_EQ(sl.Count(), 8u);
  sl.Remove(star);
  // Index 5 is the first of the two g members, so the group shrinks to one instead of
  // disappearing.
  sl.Remove(subs[5].get());
  // These subjects were also matched before the removals, so a stale remembered result would show
  // here.
  EXPECT_EQ(matched("a"), (std::vector<std::string>{">"}));
  EXPECT_EQ(matched("a.b"), (std::vector<std::string>{">", "a.>", "q:gx1", "q:hx1"}));
  // star and subs[5] are removed a second time here; the count must still end at 0, so removing an
  // absent entry may not lower it.
  for (auto& s : subs) sl.Remove(s.get());
  EXPECT_EQ(sl.Count(), 0u);
  EXPECT_EQ(matched("a.b.c"), std::vector<std::string>{});
  Subscription bad;
  bad.subject = "a..b";
  EXPECT_FALSE(sl.Insert(&bad));
}

}  // namespace
}  // namespace natsd
