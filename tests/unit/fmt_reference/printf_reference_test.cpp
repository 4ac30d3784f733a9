// lib/fmt against the table the reference formatter wrote
// (tests/fixtures/fmt/printf_cases.jsonl; the generator beside it is run by
// hand when cases are added). Every line must give the same text.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"
#include "tests/support/typed_values.hpp"

namespace velmora {
namespace {

using testing::TextField;
using testing::Unhex;

TEST(PrintfReference, EveryCaseGivesTheReferenceText) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/fmt/printf_cases.jsonl");
  ASSERT_TRUE(in) << "printf_cases.jsonl missing";
  std::string line;
  size_t cases = 0, failures = 0;
  while (std::getline(in, line)) {
    auto doc = json::Decode(line);
    ASSERT_TRUE(doc) << line;
    const Map& m = doc->AsMap();
    std::vector<Value> args;
    for (const auto& a : m.Find("a")->AsList()) args.push_back(testing::TypedValue(a));
    const std::string want = Unhex(TextField(m, "w"));
    const std::string got = fmt::Sprintf(TextField(m, "f"), args);
    cases++;
    if (got != want) {
      if (++failures <= 60) {
        ADD_FAILURE() << "format " << TextField(m, "f") << " args " << line.substr(line.find("\"a\""), 120) << "\n  want ["
                      << want << "]\n  got  [" << got << "]";
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << cases << " cases";
}

}  // namespace
}  // namespace velmora
