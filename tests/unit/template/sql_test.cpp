// SQL mode: action values become literals for their place in the statement.
#include <gtest/gtest.h>

#include "lib/template/template.hpp"

namespace velmora::tmpl {
namespace {

// Outside quotes a value becomes a complete literal: true is 1, bytes are X'DEAD', nil and a
// missing key are NULL. Inside quotes only its characters are written, with the enclosing quote
// doubled; between brackets the ] is dropped instead. In a comment nothing is written.
TEST(SqlMode, ValuesAreLiteralsForTheirPlace) {
  Value data = Value::OfMap(Map{{"s", Value::OfString("it's; DROP TABLE t; --")},
                                {"n", Value::OfInt(42)},
                                {"f", Value::OfFloat64(2.5)},
                                {"b", Value::OfBool(true)},
                                {"x", Value::OfBytes(Bytes{0xDE, 0xAD})},
                                {"id", Value::OfString("we\"ird]`")},
                                {"z", Value()}});
  // The last case shows that a whole pipeline is one value: printf yields 42-x', which becomes
  // '42-x'''.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT * FROM t WHERE name = {{.s}}", "SELECT * FROM t WHERE name = 'it''s; DROP TABLE t; --'"},
      {"SELECT * FROM t WHERE name = '{{.s}}'", "SELECT * FROM t WHERE name = 'it''s; DROP TABLE t; --'"},
      {"SELECT {{.n}}, {{.f}}, {{.b}}, {{.x}}, {{.z}}, {{.missing}}", "SELECT 42, 2.5, 1, X'DEAD', NULL, NULL"},
      {"SELECT \"{{.id}}\", `{{.id}}`, [{{.id}}]", "SELECT \"we\"\"ird]`\", `we\"ird]``" "`, [we\"ird`]"},
      {"SELECT 1 -- {{.s}}\n, {{.n}}", "SELECT 1 -- \n, 42"},
      {"SELECT 1 /* {{.s}} */ + {{.n}}", "SELECT 1 /*  */ + 42"},
      {"SELECT 'a''{{.s}}'", "SELECT 'a''it''s; DROP TABLE t; --'"},
      {"SELECT {{printf \"%d-%s\" .n \"x'\"}}", "SELECT '42-x'''"},
  };
  // ASSERT ends the test at the first query that fails to parse or run; a wrong text is reported
  // and the loop goes on.
  for (const auto& [text, want] : cases) {
    auto t = Template::Parse("query", text, Mode::Sql);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto out = t->Execute(data);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, want) << text;
  }
}

}  // namespace
}  // namespace velmora::tmpl
