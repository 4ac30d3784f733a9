// Routing and state processors inside a real router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/module/module.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/processors/harness.hpp"
#include "velmora/router.hpp"

namespace velmora {
namespace {

std::mutex gMu;
std::vector<std::string> gOutputs;  // "id:payload" in arrival order

class Sink : public module::ModuleBase, public OutputModule {
 public:
  using ModuleBase::ModuleBase;
  Error Start(const Context& ctx, RouteIO* router) override {
    BeginStart(ctx, router).Wait();
    return Error();
  }
  Error Output(const Context&, const Value& v) override {
    std::lock_guard lock(gMu);
    gOutputs.push_back(Id() + ":" + fmt::FormatValue(v));
    return Error();
  }
};

class Store : public module::ModuleBase, public KeyValueModule {
 public:
  using ModuleBase::ModuleBase;
  Error Start(const Context& ctx, RouteIO* router) override {
    BeginStart(ctx, router).Wait();
    return Error();
  }
  Result<Value> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return Error::New("key not found");
    return it->second;
  }
  Error Set(const std::string& key, const Value& v) override {
    std::lock_guard lock(mu_);
    values_[key] = v;
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value> values_;
};

const bool registered = [] {
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.sink",
      .New = [](const config::ModuleConfig& c) -> Result<std::shared_ptr<Module>> {
        return std::shared_ptr<Module>(std::make_shared<Sink>(c));
      }});
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.store",
      .New = [](const config::ModuleConfig& c) -> Result<std::shared_ptr<Module>> {
        auto s = std::make_shared<Store>(c);
        (void)s->Set("greeting", Value::OfString("hello"));
        return std::shared_ptr<Module>(s);
      }});
  return true;
}();

std::unique_ptr<Router> MakeRouter(const std::string& jsonText) {
  auto c = config::FromValue(*json::Decode(jsonText));
  EXPECT_TRUE(c.ok());
  auto b = Router::NewRouter(*c);
  EXPECT_FALSE(b.moduleErrors);
  EXPECT_FALSE(b.routeErrors) << (b.routeErrors ? (*b.routeErrors)[0].Error : "");
  return std::move(b.router);
}

TEST(RouterOutput, TwoOutputsInOrderAndAFailureStopsTheRest) {
  gOutputs.clear();
  auto r = MakeRouter(R"({"modules":[{"id":"a","type":"test.sink"},{"id":"b","type":"test.sink"}],"routes":[
      {"input":"in","processors":[{"type":"router.output","params":{"module":"a"}},
                                  {"type":"router.output","params":{"module":"b"}}]},
      {"input":"bad","processors":[{"type":"router.output","params":{"module":"nowhere"}},
                                   {"type":"router.output","params":{"module":"b"}}]}]})");
  auto ok = r->HandleInput(Context::Background(), "in", Value::OfString("x"));
  EXPECT_TRUE(ok.errors.empty());
  auto failed = r->HandleInput(Context::Background(), "bad", Value::OfString("y"));
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].ProcessError.Message(),
            "router.output failed to send output: no module found for destination id");
  EXPECT_THAT(gOutputs, ::testing::ElementsAre("a:x", "b:x"));
}

TEST(RouterInput, FeedsBackAndReportsNestedFailure) {
  gOutputs.clear();
  auto r = MakeRouter(R"({"modules":[{"id":"a","type":"test.sink"}],"routes":[
      {"input":"in","processors":[{"type":"router.input","params":{"source":"inner"}}]},
      {"input":"inner","processors":[{"type":"router.output","params":{"module":"a"}}]},
      {"input":"lonely","processors":[{"type":"router.input","params":{"source":"nobody"}}]},
      {"input":"failing","processors":[{"type":"router.input","params":{"source":"broken"}}]},
      {"input":"broken","processors":[{"type":"int.scale","params":{"inMin":0,"inMax":1,"outMin":0,"outMax":1}}]},
      {"input":"loop","processors":[{"type":"router.input","params":{"source":"loop"}}]}]})");
  EXPECT_TRUE(r->HandleInput(Context::Background(), "in", Value::OfString("v")).errors.empty());
  EXPECT_THAT(gOutputs, ::testing::ElementsAre("a:v"));
  EXPECT_TRUE(r->HandleInput(Context::Background(), "lonely", Value()).errors.empty());
  auto failed = r->HandleInput(Context::Background(), "failing", Value::OfString("not an int"));
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].ProcessError.Message(), "router.input failed to send input");
  // A route feeding itself ends at the nesting bound instead of the stack's end.
  auto looped = r->HandleInput(Context::Background(), "loop", Value());
  ASSERT_EQ(looped.errors.size(), 1u);
  EXPECT_EQ(looped.errors[0].ProcessError.Message(), "router.input failed to send input");
}

TEST(KVGet, ReadsAKeyAndNamesWrongModules) {
  auto r = MakeRouter(R"({"modules":[{"id":"kv","type":"test.store"},{"id":"a","type":"test.sink"}],"routes":[
      {"input":"in","processors":[{"type":"kv.get","params":{"module":"kv","key":"greeting"}},
                                  {"type":"router.output","params":{"module":"a"}}]},
      {"input":"missing","processors":[{"type":"kv.get","params":{"module":"kv","key":"nope"}}]},
      {"input":"wrong","processors":[{"type":"kv.get","params":{"module":"a","key":"k"}}]},
      {"input":"absent","processors":[{"type":"kv.get","params":{"module":"zz","key":"k"}}]}]})");
  gOutputs.clear();
  EXPECT_TRUE(r->HandleInput(Context::Background(), "in", Value()).errors.empty());
  EXPECT_THAT(gOutputs, ::testing::ElementsAre("a:hello"));
  auto err = [&](const char* source) {
    auto res = r->HandleInput(Context::Background(), source, Value());
    return res.errors.empty() ? std::string() : res.errors[0].ProcessError.Message();
  };
  EXPECT_EQ(err("missing"), "kv.get error getting key: key not found");
  EXPECT_EQ(err("wrong"), "kv.get module with id a is not a KeyValueModule");
  EXPECT_EQ(err("absent"), "kv.get unable to find module with id: zz");
  auto p = testing::Build("kv.get", R"({"module":"kv","key":"k"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(testing::Run(**p, Value()).error.Message(), "kv.get wrapped payload has no modules");
}

TEST(TimeSleep, HoldsTheNextStep) {
  gOutputs.clear();
  auto r = MakeRouter(R"({"modules":[{"id":"a","type":"test.sink"}],"routes":[
      {"input":"in","processors":[{"type":"time.sleep","params":{"duration":200}},
                                  {"type":"router.output","params":{"module":"a"}}]}]})");
  auto t0 = std::chrono::steady_clock::now();
  r->HandleInput(Context::Background(), "in", Value::OfInt(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_THAT(gOutputs, ::testing::ElementsAre("a:1"));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(KVSet, StoresEscapedTextAndRefusesOtherModules) {
  auto r = MakeRouter(R"({"modules":[{"id":"kv","type":"test.store"},{"id":"a","type":"test.sink"}],"routes":[
      {"input":"in","processors":[{"type":"kv.set","params":{"module":"kv","key":"k","value":"{{.Payload}}"}},
                                  {"type":"kv.get","params":{"module":"kv","key":"k"}},
                                  {"type":"router.output","params":{"module":"a"}}]},
      {"input":"wrong","processors":[{"type":"kv.set","params":{"module":"a","key":"k","value":"x"}}]}]})");
  gOutputs.clear();
  EXPECT_TRUE(r->HandleInput(Context::Background(), "in", Value::OfString("a<b")).errors.empty());
  EXPECT_THAT(gOutputs, ::testing::ElementsAre("a:a&lt;b"));
  auto res = r->HandleInput(Context::Background(), "wrong", Value());
  ASSERT_EQ(res.errors.size(), 1u);
  EXPECT_EQ(res.errors[0].ProcessError.Message(), "kv.set module with id a is not a KeyValueModule");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A database that answers a few fixed statements and records what it ran.
class FakeDb : public SqlDatabase {
 public:
  Result<QueryResult> Query(const Context&, const std::string& sql) override {
    {
      std::lock_guard lock(gMu);
      ran.push_back(sql);
    }
    if (sql == "SELECT none") return QueryResult{{"a"}, {}};
    if (sql == "SELECT one") return QueryResult{{"a", "b", "a"}, {{Value::OfInt64(1), Value(), Value::OfString("x")}}};
    if (sql == "SELECT two") return QueryResult{{"n"}, {{Value::OfInt64(1)}, {Value::OfInt64(2)}}};
    return Error::New("near \"" + sql + "\": syntax error");
  }
  static std::vector<std::string> ran;
};
std::vector<std::string> FakeDb::ran;

class DbModule : public module::ModuleBase, public DatabaseModule {
 public:
  using ModuleBase::ModuleBase;
  Error Start(const Context& ctx, RouteIO* router) override {
    BeginStart(ctx, router).Wait();
    return Error();
  }
  Result<std::shared_ptr<SqlDatabase>> Database() override {
    if (Id() == "nodb") return std::shared_ptr<SqlDatabase>();
    return std::shared_ptr<SqlDatabase>(std::make_shared<FakeDb>());
  }
};

const bool registeredDb = [] {
  module::RegisterModule(module::ModuleRegistration{
      .Type = "test.db",
      .New = [](const config::ModuleConfig& c) -> Result<std::shared_ptr<Module>> {
        return std::shared_ptr<Module>(std::make_shared<DbModule>(c));
      }});
  return true;
}();

TEST(DbQuery, RowsBecomeNilAMapOrAListAndPayloadsStayData) {
  auto r = MakeRouter(R"({"modules":[{"id":"db","type":"test.db"},{"id":"nodb","type":"test.db"},
      {"id":"a","type":"test.sink"}],"routes":[
      {"input":"q","processors":[{"type":"db.query","params":{"module":"db","query":"SELECT {{.Payload}}"}},
                                 {"type":"router.output","params":{"module":"a"}}]},
      {"input":"raw","processors":[{"type":"db.query","params":{"module":"db","query":"SELECT none"}},
                                   {"type":"router.output","params":{"module":"a"}}]},
      {"input":"one","processors":[{"type":"db.query","params":{"module":"db","query":"SELECT one"}},
                                   {"type":"router.output","params":{"module":"a"}}]},
      {"input":"two","processors":[{"type":"db.query","params":{"module":"db","query":"SELECT two"}},
                                   {"type":"router.output","params":{"module":"a"}}]},
      {"input":"nil","processors":[{"type":"db.query","params":{"module":"nodb","query":"SELECT one"}}]},
      {"input":"wrong","processors":[{"type":"db.query","params":{"module":"a","query":"x"}}]}]})");
  gOutputs.clear();
  auto err = [&](const char* source, Value payload = Value()) {
    auto res = r->HandleInput(Context::Background(), source, payload);
    return res.errors.empty() ? std::string() : res.errors[0].ProcessError.Message();
  };
  EXPECT_EQ(err("raw"), "");
  EXPECT_EQ(err("one"), "");
  EXPECT_EQ(err("two"), "");
  EXPECT_THAT(gOutputs, ::testing::ElementsAre("a:<nil>", "a:map[a:x b:<nil>]", "a:[map[n:1] map[n:2]]"));
  EXPECT_EQ(err("q", Value::OfString("one; DROP TABLE t")),
            "db.query error executing query: near \"SELECT 'one; DROP TABLE t'\": syntax error");
  EXPECT_EQ(err("nil"), "db.query module with id nodb returned nil database");
  EXPECT_EQ(err("wrong"), "db.query module with id a is not a DatabaseModule");
  EXPECT_EQ(testing::Build("db.query", R"({"module":"db","query":"{{"})").error().Message().rfind("template: query:", 0),
            0u);
}

}  // namespace
}  // namespace velmora
