// filter.change: which payloads count as a change, and one instance fed
// from many threads.
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <limits>
#include <thread>

#include "internal/processor/processor.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using testing::Build;

// gtest's Test::Run hides the harness's inside test bodies.
testing::Outcome run(const processor::Processor& p, Value payload, RouteIO* router = nullptr,
                     const ModuleMap* modules = nullptr) {
  return testing::Run(p, std::move(payload), router, modules);
}

// Each call gives a new filter with nothing remembered, which matters because a filter's answer
// depends on what passed through it before. A failed build is recorded and returned as null, so
// that a test can stop before using it.
std::shared_ptr<processor::Processor> newChange() {
  auto p = Build("filter.change", "");
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
  return p.ok() ? *p : nullptr;
}

// Feeds the values in order; true where the payload passed.
std::vector<bool> feed(const std::vector<Value>& values) {
  // One instance takes the whole sequence, so each entry of the answer depends on the values
  // before it. The answers line up with the inputs by position.
  auto p = newChange();
  std::vector<bool> passed;
  for (const auto& v : values) {
    auto o = run(*p, v);
    EXPECT_FALSE(o.error) << o.error.Message();
    // A dropped payload is not an error; it shows only as the end mark, so passing is the opposite
    // of that mark.
    passed.push_back(!o.end);
  }
  return passed;
}

// A record type with two public fields and a private one, used to check that records are compared
// by content. Being marked as held by reference, the same object offered twice can also be
// recognised without looking at its fields.
struct Channel : Record {
  std::string Name;
  double Level = 0;
  std::string note;  // private, still part of the value
  const RecordType& Type() const override {
    // The description is built once, on first use, and shared by all channels. The getters capture
    // nothing and read from the record passed in, so sharing it mixes up no data.
    static const RecordType t{
        .typeName = "*test.Channel",
        .byReference = true,
        .fields = {{.name = "Name", .get = [](const Record& r) { return Value::OfString(self(r).Name); }},
                   {.name = "Level", .get = [](const Record& r) { return Value::OfFloat64(self(r).Level); }},
                   {.name = "note",
                    .exported = false,
                    .get = [](const Record& r) { return Value::OfString(self(r).note); }}},
    };
    return t;
  }
  // The cast is unchecked and holds only for a real Channel. That is kept because the getters
  // using it are reachable only through the description that Channel itself returns.
  static const Channel& self(const Record& r) { return static_cast<const Channel&>(r); }
};

// Makes a new object on each call. Two calls with the same arguments differ in identity, so only
// comparing their contents can find them equal.
Value channel(std::string name, double level, std::string note = "") {
  auto c = std::make_shared<Channel>();
  c->Name = std::move(name);
  c->Level = level;
  c->note = std::move(note);
  return Value::OfRecord(c);
}

// A value that only has a text form of its own, no fields.
struct Token : Record {
  std::string text;
  const RecordType& Type() const override {
    // With no fields listed, two tokens have nothing but this text to tell them apart.
    static const RecordType t{
        .typeName = "test.Token",
        .textForm = [](const Record& r) { return static_cast<const Token&>(r).text; },
    };
    return t;
  }
};

Value token(std::string text) {
  auto t = std::make_shared<Token>();
  t->text = std::move(text);
  return Value::OfRecord(t);
}

TEST(FilterChange, PassesOnlyChanges) {
  const Value one = Value::OfInt(1);
  // Only the last passed value counts, not the whole history: after 1, 1, 2 the final 1 passes
  // again because it is compared with 2.
  EXPECT_EQ(feed({one, one, Value::OfInt(2), one}), (std::vector<bool>{true, false, true, true}));
  // Kinds must match as well. Int 1 followed by float64 1 is a change here, although `==` in the
  // expression language would call them equal.
  EXPECT_EQ(feed({one, Value::OfFloat64(1)}), (std::vector<bool>{true, true}));
  // The comparison starts from nil.
  EXPECT_EQ(feed({Value(), Value(), one}), (std::vector<bool>{false, false, true}));
  // A dropped payload does not replace the last one that passed.
  EXPECT_EQ(feed({one, Value::OfInt(2), Value::OfInt(2), one, one}),
            (std::vector<bool>{true, true, false, true, false}));
}

TEST(FilterChange, DeepEqualityRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto list = [](std::initializer_list<Value> l) { return Value::OfList(l); };
  auto map = [](std::initializer_list<Map::Entry> e) { return Value::OfMap(Map(e)); };
  // `first` is sent to set the remembered value, and then `second` is judged against it.
  // `secondPasses` is true where the two must count as different.
  struct Case {
    std::string what;
    Value first, second;
    bool secondPasses;
  };
  // In rows that start with nil the first payload is itself dropped, since the filter begins at
  // nil; the second is then still compared with nil. This shows that an empty list, map or bytes
  // value is not the same as nothing. A key holding nil also differs from a missing key.
  const std::vector<Case> cases = {
      {"same text", Value::OfString("a"), Value::OfString("a"), false},
      {"int vs int64", Value::OfInt(1), Value::OfInt64(1), true},
      {"int32 vs int64", Value::OfInt32(1), Value::OfInt64(1), true},
      {"uint8 vs uint", Value::OfUint8(1), Value::OfUint(1), true},
      {"float32 vs float64", Value::OfFloat32(0.5f), Value::OfFloat64(0.5), true},
      {"string vs bytes", Value::OfString("a"), Value::OfBytes(Bytes{'a'}), true},
      {"NaN is never equal", Value::OfFloat64(nan), Value::OfFloat64(nan), true},
      {"NaN float32", Value::OfFloat32(std::nanf("")), Value::OfFloat32(std::nanf("")), true},
      {"NaN inside a list", list({Value::OfFloat64(nan)}), list({Value::OfFloat64(nan)}), true},
      {"-0 equals 0", Value::OfFloat64(0.0), Value::OfFloat64(-0.0), false},
      {"empty list after nil", Value(), list({}), true},
      {"empty map after nil", Value(), map({}), true},
      {"empty map after empty list", list({}), map({}), true},
      {"empty bytes after nil", Value(), Value::OfBytes(Bytes{}), true},
      {"equal lists", list({Value::OfInt(1), Value::OfString("x")}), list({Value::OfInt(1), Value::OfString("x")}),
       false},
      {"list order", list({Value::OfInt(1), Value::OfInt(2)}), list({Value::OfInt(2), Value::OfInt(1)}), true},
      {"list length", list({Value::OfInt(1)}), list({Value::OfInt(1), Value::OfInt(1)}), true},
      {"list element kind", list({Value::OfInt(1)}), list({Value::OfFloat64(1)}), true},
      {"typed list vs list", Value::OfStringList({"a"}), list({Value::OfString("a")}), true},
      {"equal typed lists", Value::OfIntList({1, 2}), Value::OfIntList({1, 2}), false},
      {"bytes vs list of the same numbers", Value::OfBytes(Bytes{1}), list({Value::OfUint8(1)}), true},
      {"equal bytes", Value::OfBytes(Bytes{1, 2}), Value::OfBytes(Bytes{1, 2}), false},
      {"bytes content", Value::OfBytes(Bytes{1, 2}), Value::OfBytes(Bytes{1, 3}), true},
      {"nested maps", map({{"a", map({{"b", list({Value::OfInt(1)})}})}}),
       map({{"a", map({{"b", list({Value::OfInt(1)})}})}}), false},
      {"nested map value", map({{"a", map({{"b", Value::OfInt(1)}})}}), map({{"a", map({{"b", Value::OfInt(2)}})}}),
       true},
      {"map key", map({{"a", Value::OfInt(1)}}), map({{"b", Value::OfInt(1)}}), true},
      {"map with nil vs without the key", map({{"a", Value()}}), map({}), true},
      {"records by content", channel("main", 0.5), channel("main", 0.5), false},
      {"record field", channel("main", 0.5), channel("main", 0.75), true},
      {"record private field", channel("main", 0.5, "x"), channel("main", 0.5, "y"), true},
      {"record NaN field", channel("main", nan), channel("main", nan), true},
      {"record vs map with its fields", channel("main", 0.5),
       map({{"Level", Value::OfFloat64(0.5)}, {"Name", Value::OfString("main")}}), true},
      {"field-less records by text form", token("a"), token("a"), false},
      {"field-less records differ", token("a"), token("b"), true},
  };
  for (const auto& c : cases) {
    // A new filter for each row keeps one row's last value from deciding the next row's answer.
    auto p = newChange();
    ASSERT_TRUE(p);
    // The outcome of the first send is ignored on purpose, because whether it passes differs
    // between rows.
    run(*p, c.first);
    auto o = run(*p, c.second);
    EXPECT_FALSE(o.error) << c.what;
    EXPECT_EQ(!o.end, c.secondPasses) << c.what;
  }
}

TEST(FilterChange, SameReferenceIsUnchanged) {
  // The NaN level would make two equal-looking channels count as different, as the table above
  // shows. Both sends here carry the same object, so the second is dropped only if identity is
  // checked before the fields.
  const Value c = channel("main", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(feed({c, c}), (std::vector<bool>{true, false}));
}

// Nesting as deep as decoded JSON may be is compared without recursion.
TEST(FilterChange, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 10000;
  // Wraps the leaf in 10000 one-element lists, from the inside out. Separate calls build separate
  // lists, so identity cannot settle the comparison at the outermost level.
  auto nested = [](int leaf) {
    Value v = Value::OfInt(leaf);
    for (int i = 0; i < kDepth; ++i) v = Value::OfList({v});
    return v;
  };
  // The second and third values differ only at the innermost number, so the comparison has to
  // reach the very bottom to tell drop from pass.
  EXPECT_EQ(feed({nested(1), nested(1), nested(2)}), (std::vector<bool>{true, false, true}));
}

// All threads offer the same value per round, released together: exactly
// one of them may see it as a change. Without the instance's guard two
// threads can both compare against the old value and both pass.
TEST(FilterChange, ConcurrentFeedersSeeOneChangePerRound) {
  auto p = newChange();
  ASSERT_TRUE(p);
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  constexpr int kSendsPerRound = 4;
  // Each thread arrives twice per round. The first meeting releases the sends together; the second
  // holds everyone until the round is over. Without the second, a slow thread could send the old
  // value after a fast one had moved on, and correct filtering would count extra passes.
  std::barrier sync(kThreads);
  std::vector<int> passes(kRounds, 0);
  std::mutex mu;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Alternate kinds too, so that a stale comparison shows.
        const Value v = r % 2 ? Value::OfInt(r) : Value::OfList({Value::OfString(std::to_string(r))});
        sync.arrive_and_wait();
        // With 8 threads sending 4 times, 32 equal payloads arrive per round and one of them may
        // pass.
        for (int s = 0; s < kSendsPerRound; ++s) {
          auto o = run(*p, v);
          if (o.error) ++errors;
          if (!o.end) {
            // The counters are plain ints shared by all threads, so each increment needs the lock.
            // The error counter is atomic and does not.
            std::lock_guard<std::mutex> lock(mu);
            ++passes[static_cast<size_t>(r)];
          }
        }
        sync.arrive_and_wait();
      }
    });
  }
  // The totals are read only after all threads have ended, so reading `passes` needs no lock.
  // Round 0 also expects one pass, as its list differs from the starting nil.
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(passes[static_cast<size_t>(r)], 1) << "round " << r;
}

}  // namespace
}  // namespace velmora
