// The one equality of values (base/value): exact kinds, NaN, records with
// and without fields, and nesting of any depth.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/value.hpp"
#include "tests/unit/core/test_records.hpp"

namespace velmora {
namespace {

// A record that shows no fields; what it prints or encodes decides.
struct Opaque : Record {
  std::string text;
  std::string json;
  // These flags choose the type description for each object; withText wins, so withJson matters
  // only when it is false.
  bool withText = true;
  bool withJson = true;
  // The description depends on the object, not just on its class: opaque("a", "1") offers text and
  // JSON, opaque("", "1", false) offers JSON alone, and with both flags false there is neither.
  // The three tables are static because a reference to one of them is returned.
  const RecordType& Type() const override {
    static const RecordType both{
        .typeName = "test.Opaque",
        .textForm = [](const Record& r) { return static_cast<const Opaque&>(r).text; },
        .jsonForm = [](const Record& r) -> Result<std::string> { return static_cast<const Opaque&>(r).json; },
    };
    static const RecordType jsonOnly{
        .typeName = "test.OpaqueJSON",
        .jsonForm = [](const Record& r) -> Result<std::string> { return static_cast<const Opaque&>(r).json; },
    };
    static const RecordType bare{.typeName = "test.Bare"};
    return withText ? both : (withJson ? jsonOnly : bare);
  }
};

Value opaque(std::string text, std::string json, bool withText = true, bool withJson = true) {
  auto r = std::make_shared<Opaque>();
  r->text = std::move(text);
  r->json = std::move(json);
  r->withText = withText;
  r->withJson = withJson;
  return Value::OfRecord(r);
}

TEST(DeepEqual, Rules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Held in a variable so that one row can compare the very same object with itself. The row
  // before it builds two separate bare records, which are unequal because nothing about them can
  // be compared.
  const Value bare = opaque("", "", false, false);
  const Value point = testing::MakePoint(1, 2);
  struct Case {
    const char* what;
    Value a, b;
    bool equal;
  };
  // Kinds must match exactly, so int 1 differs from int64 1. Floats follow ==: NaN is unequal even
  // to itself, and -0 equals 0. For records without fields the text form is decisive when there is
  // one: texts "a" and "a" are equal although their JSON forms are "1" and "2".
  const Case cases[] = {
      {"int vs int64", Value::OfInt(1), Value::OfInt64(1), false},
      {"uint8 vs uint", Value::OfUint8(1), Value::OfUint(1), false},
      {"NaN", Value::OfFloat64(nan), Value::OfFloat64(nan), false},
      {"-0 and 0", Value::OfFloat64(-0.0), Value::OfFloat64(0.0), true},
      {"nil vs empty list", Value(), Value::OfList({}), false},
      {"bytes vs list", Value::OfBytes(Bytes{1}), Value::OfList({Value::OfUint8(1)}), false},
      {"maps", Value::OfMap(Map{{"a", Value::OfInt(1)}}), Value::OfMap(Map{{"a", Value::OfInt(1)}}), true},
      {"map keys", Value::OfMap(Map{{"a", Value::OfInt(1)}}), Value::OfMap(Map{{"b", Value::OfInt(1)}}), false},
      {"records by content", testing::MakePoint(1, 2), testing::MakePoint(1, 2), true},
      {"record field", testing::MakePoint(1, 2), testing::MakePoint(1, 3), false},
      {"one reference", point, point, true},
      {"field-less by text form", opaque("a", "1"), opaque("a", "2"), true},
      {"field-less text differs", opaque("a", "1"), opaque("b", "1"), false},
      {"field-less by JSON form", opaque("", "1", false), opaque("", "1", false), true},
      {"field-less JSON differs", opaque("", "1", false), opaque("", "2", false), false},
      {"field-less without forms", opaque("", "", false, false), opaque("", "", false, false), false},
      {"field-less, the same object", bare, bare, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeepEqual(c.a, c.b), c.equal) << c.what;
    // Equality must not depend on argument order, so each row is run both ways.
    EXPECT_EQ(DeepEqual(c.b, c.a), c.equal) << c.what << " (swapped)";
  }
}

TEST(DeepEqual, AnyNestingDepth) {
  Value a = Value::OfInt(1), b = Value::OfInt(1);
  // Wraps each integer in 200,000 lists, deep enough that a comparison using one call frame per
  // level would risk exhausting the stack.
  for (int i = 0; i < 200000; ++i) {
    a = Value::OfList({a});
    b = Value::OfList({b});
  }
  EXPECT_TRUE(DeepEqual(a, b));
  // The right side is one list deeper, so the two differ only at the bottom, where an int meets a
  // list; the whole depth has to be walked to find out.
  EXPECT_FALSE(DeepEqual(a, Value::OfList({b})));
  // Unwind without recursing through the destructors.
  for (Value* v : {&a, &b}) {
    while (v->Is(Kind::List) && !v->AsList().empty()) {
      // The copy keeps the next level alive while the assignment lets go of the outer list.
      // Assigning straight from AsList()[0] would read out of the value being overwritten.
      Value inner = v->AsList()[0];
      *v = inner;
    }
  }
}

}  // namespace
}  // namespace velmora
