// Bounded random input for the JSON decoder: never a crash, either a clear
// error or a value that survives a round trip.
#include <gtest/gtest.h>

#include <random>

#include "lib/json/json.hpp"

namespace velmora {
namespace {

TEST(JsonFuzz, MutatedDocumentsDecodeOrFailCleanly) {
  // Valid documents to damage, so that many mutants stay close to real JSON. The last is an
  // integer too large for 64 bits.
  const std::string seeds[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e\u00e9\n"},"f":-1.5e-7})",
      R"([1,2,3,{"x":[[[]]]}])",
      R"("just a string \"with\" escapes")",
      R"({"deep":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]})",
      "12345678901234567890123",
  };
  // A fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(20261220);
  const char alphabet[] = "{}[]\":,0123456789.eE+-truefalsn\\u \t\n\x80\xff";
  size_t ok = 0, failed = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string doc = seeds[rng() % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The check for empty text keeps the modulo below from dividing by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          // The minus one leaves out the string's terminating zero.
          doc[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          doc.erase(at, 1 + rng() % 3);
          break;
        default:
          doc.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    auto v = json::Decode(doc);
    if (!v) {
      ASSERT_FALSE(v.error().Message().empty()) << doc;
      ++failed;
      continue;
    }
    ++ok;
    auto text = json::Encode(*v);
    ASSERT_TRUE(text.ok()) << doc;
    auto back = json::Decode(*text);
    ASSERT_TRUE(back.ok()) << *text;
    // Compares values, not texts, because a mutant's spacing and escapes need not survive
    // encoding.
    ASSERT_TRUE(DeepEqual(*v, *back)) << doc << " -> " << *text;
  }
  // Without these counts the loop could pass while testing only one of the two outcomes.
  EXPECT_GT(ok, 100u);
  EXPECT_GT(failed, 100u);
}

TEST(JsonFuzz, DeepNestingFailsWithAnError) {
  // The brackets balance, so only the depth can make the decoder refuse.
  std::string deep(100000, '[');
  auto v = json::Decode(deep + std::string(100000, ']'));
  EXPECT_FALSE(v.ok());
}

}  // namespace
}  // namespace velmora
