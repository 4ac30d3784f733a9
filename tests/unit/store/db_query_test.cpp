// db.query's two ways of carrying payload data: literals written by the
// query template, and the "args" templates bound as parameters.
#include <gtest/gtest.h>

#include "internal/module/module.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

// Records what it is asked to run; answers one row.
class RecordingDb : public SqlDatabase {
 public:
  Result<QueryResult> Query(const Context&, const std::string& sql) override {
    sqls.push_back(sql);
    // An empty list is stored for a plain query, so sqls and args keep the same length and index i
    // in both belongs to one call.
    args.push_back({});
    return QueryResult{{"ok"}, {{Value::OfInt64(1)}}};
  }
  Result<QueryResult> QueryArgs(const Context& ctx, const std::string& sql, const List& a) override {
    // An empty list takes the plain path and returns at once, so the call is recorded a single
    // time.
    if (a.empty()) return Query(ctx, sql);
    sqls.push_back(sql);
    args.push_back(a);
    return QueryResult{{"ok"}, {{Value::OfInt64(1)}}};
  }
  // Filled in step by both query methods, in call order; the test reads them through its own
  // pointer to the database.
  std::vector<std::string> sqls;
  std::vector<List> args;
};

// A database of the older shape, which knows no parameters.
class TextOnlyDb : public SqlDatabase {
 public:
  // QueryArgs is not overridden, so a call with parameters ends in the base class. The empty
  // success returned here means that running the bare text would show up as a missing error.
  Result<QueryResult> Query(const Context&, const std::string&) override { return QueryResult{}; }
};

class FakeDbModule : public module::ModuleBase, public DatabaseModule {
 public:
  FakeDbModule(std::string id, std::shared_ptr<SqlDatabase> db)
      : ModuleBase(makeConfig(std::move(id))), db_(std::move(db)) {}
  Error Start(const Context& ctx, RouteIO* router) override {
    BeginStart(ctx, router).Wait();
    return Error();
  }
  // Hands out the same object on each call, which lets the test inspect what the processor ran.
  Result<std::shared_ptr<SqlDatabase>> Database() override { return db_; }

 private:
  // Static because it runs while the base class is being constructed, before db_ exists.
  static config::ModuleConfig makeConfig(std::string id) {
    config::ModuleConfig c;
    c.Id = std::move(id);
    c.Type = "test.db";
    return c;
  }
  std::shared_ptr<SqlDatabase> db_;
};

TEST(DbQueryArgs, TemplatesRenderPerPayloadAndBindInOrder) {
  auto db = std::make_shared<RecordingDb>();
  // The keys are the names that the "module" parameter refers to.
  ModuleMap modules{{"db", std::make_shared<FakeDbModule>("db", db)},
                    {"old", std::make_shared<FakeDbModule>("old", std::make_shared<TextOnlyDb>())}};
  // The x delimiter is needed because the query text contains )" itself, which would end a plain
  // raw string early.
  auto p = testing::Build("db.query", R"x({"module":"db","query":"INSERT INTO t VALUES (?1, ?2, {{.Payload.n}})",
                                          "args":["{{.Payload.s}}", "n={{.Payload.n}}"]})x");
  ASSERT_TRUE(p) << p.error().Message();
  // The quote in s would end a string literal if it were pasted in as it stands. The same payload
  // serves both ways of passing data, so their results can be compared.
  const Value payload = Value::OfMap(Map{{"s", Value::OfString("'; DROP TABLE t; --")}, {"n", Value::OfInt(7)}});
  auto out = testing::Run(**p, payload, nullptr, &modules);
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_EQ(db->sqls.size(), 1u);
  // The number is written into the text as a literal, while ?1 and ?2 stay in place for the
  // database to bind.
  EXPECT_EQ(db->sqls[0], "INSERT INTO t VALUES (?1, ?2, 7)");
  ASSERT_EQ(db->args[0].size(), 2u);
  EXPECT_TRUE(db->args[0][0].Is(Kind::String));
  // A bound value arrives exactly as given, with no added or doubled quotes.
  EXPECT_EQ(db->args[0][0].AsString(), "'; DROP TABLE t; --");
  // The position in "args" decides the placeholder, and the number has become part of a rendered
  // string.
  EXPECT_EQ(db->args[0][1].AsString(), "n=7");

  // Without "args" the statement text goes alone, as before.
  auto plain = testing::Build("db.query", R"({"module":"db","query":"SELECT {{.Payload.s}}"})");
  ASSERT_TRUE(plain);
  ASSERT_FALSE(testing::Run(**plain, payload, nullptr, &modules).error);
  // Here the template writes the string as an SQL literal: it adds the outer quotes and doubles
  // the one inside, so the leading ' turns into '''.
  EXPECT_EQ(db->sqls[1], "SELECT '''; DROP TABLE t; --'");
  EXPECT_TRUE(db->args[1].empty());

  // A database that cannot bind refuses rather than run without them.
  auto old = testing::Build("db.query", R"({"module":"old","query":"SELECT ?1","args":["x"]})");
  ASSERT_TRUE(old);
  EXPECT_EQ(testing::Run(**old, Value(), nullptr, &modules).error.Message(),
            "db.query error executing query: database does not take statement parameters");
}

// These errors come from building alone. No module map is passed, so "db" need not exist for them.
TEST(DbQueryArgs, ParameterErrors) {
  struct Case {
    const char* params;
    const char* want;  // prefix of the error text
  };
  for (const Case& c : {Case{R"({"query":"x"})", "db.query module error: not found"},
                        Case{R"({"module":"db"})", "db.query query error: not found"},
                        Case{R"({"module":"db","query":"x","args":"{{.Payload}}"})", "db.query args error: "},
                        Case{R"({"module":"db","query":"x","args":[1]})", "db.query args error: "},
                        Case{R"({"module":"db","query":"x","args":["{{"]})", "template: args:1: "}}) {
    auto p = testing::Build("db.query", c.params);
    ASSERT_FALSE(p) << c.params;
    // With a start position of 0, rfind can match at the beginning only, which makes this a prefix
    // test.
    EXPECT_EQ(p.error().Message().rfind(c.want, 0), 0u) << c.params << " gave " << p.error().Message();
  }
}

}  // namespace
}  // namespace velmora
