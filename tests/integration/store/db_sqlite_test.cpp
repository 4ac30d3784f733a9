// db.sqlite on real database files, with the sqlite3 command-line tool
// writing what the module reads and reading what it wrote.
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/integration/store/peers.hpp"

namespace velmora::storetest {
namespace {

// Encodes the dsn as JSON instead of pasting it into text, so quotes or backslashes in a path stay
// intact. A refused dsn is recorded as a test failure and gives nullptr.
std::shared_ptr<Module> NewDb(const std::string& dsn) {
  auto m = NewModule("db.sqlite", json::Encode(Value::OfMap(Map{{"dsn", Value::OfString(dsn)}})).value(), "db");
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : nullptr;
}

// m must be non-null and hold a DatabaseModule, since the cast result is dereferenced at once. The
// reference lasts only as long as the module does.
DatabaseModule& DB(const std::shared_ptr<Module>& m) { return *dynamic_cast<DatabaseModule*>(m.get()); }

// Start runs in its own thread, so the handle appears some time after Running is made. This polls
// Database() until it succeeds. On a timeout it records a failure and returns null, which is why
// callers assert on the result.
std::shared_ptr<SqlDatabase> WaitForHandle(const std::shared_ptr<Module>& m) {
  std::shared_ptr<SqlDatabase> h;
  EXPECT_TRUE(Eventually([&] {
    auto r = DB(m).Database();
    if (r) h = *r;
    return r.ok();
  }));
  return h;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed
// statement therefore yields an empty result, and the caller carries on.
QueryResult MustQuery(SqlDatabase& db, const std::string& sql, const List& args = {}) {
  auto r = db.QueryArgs(Context::Background(), sql, args);
  EXPECT_TRUE(r) << sql << ": " << r.error().Message();
  return r ? *r : QueryResult{};
}

// Members are destroyed in reverse order, so the runner goes before the module and the directory
// with the database files goes last.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram(kSqlite)) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  }
  // Starts a module on dsn and returns its handle.
  std::shared_ptr<SqlDatabase> Open(const std::string& dsn) {
    module_ = NewDb(dsn);
    running_ = std::make_unique<Running>(module_, nullptr);
    return WaitForHandle(module_);
  }
  // gtest calls this after a skipped SetUp too, where running_ is still null and reset does
  // nothing.
  void TearDown() override { running_.reset(); }

  TempDir dir_;
  std::shared_ptr<Module> module_;
  std::unique_ptr<Running> running_;
};

TEST(SqliteParams, DsnErrorAndNoHandleBeforeStart) {
  auto missing = NewModule("db.sqlite", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "db.sqlite dsn error: not found");
  // Construction alone does not open the database, so a valid dsn gives a module whose handle
  // request still fails.
  auto m = NewDb("/tmp/never-opened.db");
  EXPECT_EQ(DB(m).Database().error().Message(), "database not initialized");
}

TEST_F(SqliteTest, DatabasesThatCannotBeOpenedEndStartWithTheReason) {
  // A SQLite database begins with a fixed header string. A file of 4096 'x' bytes lacks it, so the
  // open has content to reject.
  testing::WriteFile(dir_ / "notes.txt", std::string(4096, 'x'));
  struct Case {
    std::string dsn;
    std::string want;
  };
  // The third case needs mode=ro: SQLite would otherwise create the absent file and Start would
  // succeed. The last one fails on the option's text, not on the file.
  for (const Case& c : {Case{dir_ / "missing/dir/t.db", "db.sqlite error opening database: unable to open database file"},
                        Case{dir_ / "notes.txt", "db.sqlite error opening database: file is not a database"},
                        Case{"file:" + (dir_ / "absent.db") + "?mode=ro",
                             "db.sqlite error opening database: unable to open database file"},
                        Case{(dir_ / "t.db") + "?_busy_timeout=soon",
                             "db.sqlite error opening database: invalid _busy_timeout: soon"}}) {
    auto m = NewDb(c.dsn);
    Running r(m, nullptr);
    // Result is empty if Start is still running, so the assertion tells a hang apart from a wrong
    // message.
    auto end = r.Result();
    ASSERT_TRUE(end) << c.dsn << ": Start did not end";
    EXPECT_EQ(end->Message(), c.want);
    EXPECT_EQ(DB(m).Database().error().Message(), "database not initialized");
  }
}

TEST_F(SqliteTest, ColumnsComeBackInTheirOwnKinds) {
  // The columns have no declared type, so SQLite applies no conversion and each kind checked below
  // comes from the stored value itself.
  const std::string file = dir_ / "kinds.db";
  auto made = Sqlite(file,
                     "CREATE TABLE k(i, r, t, b, n); INSERT INTO k VALUES (9223372036854775807, 2.5, 'Grüße ''q''', "
                     "X'00FF10', NULL); INSERT INTO k VALUES (-1, 1e300, '', X'', NULL);");
  ASSERT_EQ(made.status, 0) << made.err;
  auto db = Open(file);
  ASSERT_TRUE(db);
  auto rows = MustQuery(*db, "SELECT i, r, t, b, n FROM k ORDER BY rowid");
  ASSERT_EQ(rows.Columns, (std::vector<std::string>{"i", "r", "t", "b", "n"}));
  ASSERT_EQ(rows.Rows.size(), 2u);
  const List& a = rows.Rows[0];
  EXPECT_TRUE(a[0].Is(Kind::Int64));
  // The largest int64 has no exact double: a detour through floating point would round it to
  // 9223372036854775808 and fail here.
  EXPECT_EQ(a[0].AsInt(), 9223372036854775807LL);
  EXPECT_TRUE(a[1].Is(Kind::Float64));
  EXPECT_EQ(a[1].AsFloat64(), 2.5);
  EXPECT_TRUE(a[2].Is(Kind::String));
  EXPECT_EQ(a[2].AsString(), "Grüße 'q'");
  EXPECT_TRUE(a[3].Is(Kind::Bytes));
  EXPECT_EQ(a[3].AsBytes(), (Bytes{0x00, 0xff, 0x10}));
  EXPECT_TRUE(a[4].IsNil());
  EXPECT_EQ(rows.Rows[1][1].AsFloat64(), 1e300);
  // Empty text and an empty blob must stay distinct from NULL and from each other, so the second
  // row checks content and kind.
  EXPECT_EQ(rows.Rows[1][2].AsString(), "");
  EXPECT_TRUE(rows.Rows[1][3].Is(Kind::Bytes));
  EXPECT_TRUE(rows.Rows[1][3].AsBytes().empty());
}

TEST_F(SqliteTest, WhatTheModuleWritesTheCommandLineToolReads) {
  const std::string file = dir_ / "written.db";
  auto db = Open(file);
  ASSERT_TRUE(db);
  MustQuery(*db, "CREATE TABLE w(a, b, c, d, e)");
  // The fifth argument is a nil Value, which has to arrive as NULL. The tool's typeof(e) confirms
  // that below.
  MustQuery(*db, "INSERT INTO w VALUES (?1, ?2, ?3, ?4, ?5)",
            {Value::OfInt64(42), Value::OfFloat64(0.25), Value::OfString("it's"), Value::OfBytes(Bytes{1, 2}), Value()});
  // Two statements in one text both run; the rows are the last one's.
  auto last = MustQuery(*db, "INSERT INTO w(a) VALUES (7); SELECT count(*) AS n FROM w");
  // The count is 2, the row with 42 plus the row with 7, which shows that the INSERT ran before
  // the SELECT in the same text.
  ASSERT_EQ(last.Rows.size(), 1u);
  EXPECT_EQ(last.Rows[0][0].AsInt(), 2);
  // LIMIT 1 in rowid order picks the fully bound row and leaves out the one that only has a.
  auto read = Sqlite(file, "SELECT typeof(a), a, typeof(b), b, c, hex(d), typeof(e) FROM w ORDER BY rowid LIMIT 1");
  EXPECT_EQ(read.out, "integer|42|real|0.25|it's|0102|null\n") << read.err;

  // The argument count must match exactly: both a missing and a surplus argument are refused.
  auto few = db->QueryArgs(Context::Background(), "SELECT ?1, ?2", {Value::OfString("x")});
  EXPECT_EQ(few.error().Message(), "sql: expected 2 arguments, got 1");
  auto many = db->QueryArgs(Context::Background(), "SELECT ?1", {Value::OfString("x"), Value::OfString("y")});
  EXPECT_EQ(many.error().Message(), "sql: expected 1 arguments, got 2");
}

TEST_F(SqliteTest, LockedFileFailsEachWriteClearlyAndLosesNone) {
  const std::string file = dir_ / "locked.db";
  ASSERT_EQ(Sqlite(file, "CREATE TABLE t(v)").status, 0);
  // A short lock wait lets the refused statements below fail quickly.
  auto db = Open(file + "?_busy_timeout=200");
  ASSERT_TRUE(db);
  MustQuery(*db, "INSERT INTO t VALUES ('before')");

  // Another process holds the file's write lock until the hold file goes.
  const std::string ready = dir_ / "lock.ready", hold = dir_ / "lock.hold";
  // The hold file must exist before the locker starts, or its loop would end at once and the lock
  // would be gone.
  testing::WriteFile(hold, "");
  // sqlite3 runs its -cmd entries in order before the final statement. The shell loop blocks the
  // tool between BEGIN EXCLUSIVE and COMMIT, which keeps the transaction open.
  Child locker({kSqlite, file, "-cmd", "BEGIN EXCLUSIVE", "-cmd",
                ".shell touch " + ready + "; while [ -e " + hold + " ]; do sleep 0.02; done", "COMMIT"});
  // The ready file is touched only after BEGIN EXCLUSIVE, so waiting for it rules out a write that
  // slips in ahead of the lock.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }, milliseconds(10000)));
  auto during = db->Query(Context::Background(), "INSERT INTO t VALUES ('during')");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Message(), "database is locked");
  auto reading = db->Query(Context::Background(), "SELECT count(*) FROM t");
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().Message(), "database is locked");
  std::filesystem::remove(hold);
  // Waiting for the locker to exit ensures its COMMIT has released the lock before the next
  // insert.
  EXPECT_EQ(locker.Wait(), 0) << locker.Stderr();

  MustQuery(*db, "INSERT INTO t VALUES ('after')");
  EXPECT_EQ(Sqlite(file, "SELECT group_concat(v) FROM t").out, "before,after\n");
}

TEST_F(SqliteTest, RoutesAtOnceAllSucceed) {
  const std::string file = dir_ / "busy.db";
  // Without waiting for the disk on every commit: the point is the overlap.
  auto db = Open(file + "?_synchronous=OFF");
  ASSERT_TRUE(db);
  MustQuery(*db, "CREATE TABLE t(route, n)");
  constexpr int kThreads = 8, kRows = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        auto w = db->QueryArgs(Context::Background(), "INSERT INTO t VALUES (?1, ?2)", {Value::OfInt(t), Value::OfInt(i)});
        auto r = db->Query(Context::Background(), "SELECT count(*) FROM t WHERE route = " + std::to_string(t));
        // Each thread counts only rows with its own route number, so after insert i it must see i
        // + 1 of them whatever the others do. With i = 0 that is 1.
        if (!w || !r || r->Rows[0][0].AsInt() != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A separate process counts the file's rows: 8 threads times 150 rows make 1200.
  EXPECT_EQ(Sqlite(file, "SELECT count(*) FROM t").out, std::to_string(kThreads * kRows) + "\n");
}

TEST_F(SqliteTest, MemoryDatabaseIsOneDatabaseAcrossRoutes) {
  // SQLite gives each plain :memory: connection its own empty database. A thread served by a
  // different one would not find table m or would leave the total short of 4 * 50 = 200.
  auto db = Open(":memory:");
  ASSERT_TRUE(db);
  MustQuery(*db, "CREATE TABLE m(v)");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) MustQuery(*db, "INSERT INTO m VALUES (1)");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(MustQuery(*db, "SELECT count(*) FROM m").Rows[0][0].AsInt(), 200);
}

TEST_F(SqliteTest, UriOptionsReachSqlite) {
  const std::string file = dir_ / "ro.db";
  // The table is made by the tool first, because a read-only database could not create it.
  ASSERT_EQ(Sqlite(file, "CREATE TABLE t(v); INSERT INTO t VALUES (1)").status, 0);
  auto db = Open("file:" + file + "?mode=ro&_journal_mode=DELETE");
  ASSERT_TRUE(db);
  EXPECT_EQ(MustQuery(*db, "SELECT v FROM t").Rows.size(), 1u);
  EXPECT_EQ(db->Query(Context::Background(), "INSERT INTO t VALUES (2)").error().Message(),
            "attempt to write a readonly database");
}

TEST_F(SqliteTest, StopClosesTheHandleAndEndsStart) {
  auto db = Open(dir_ / "stop.db");
  ASSERT_TRUE(db);
  MustQuery(*db, "CREATE TABLE t(v)");
  // The outer value tells whether Start ended, the inner one whether it ended with an error. A
  // normal stop has the first and not the second.
  auto end = running_->StopAndWait();
  ASSERT_TRUE(end) << "Start did not end after Stop";
  EXPECT_FALSE(*end);
  EXPECT_EQ(db->Query(Context::Background(), "SELECT 1").error().Message(), "sql: database is closed");
  // The module still hands out the closed handle; its statements fail.
  auto again = DB(module_).Database();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Query(Context::Background(), "SELECT 1").error().Message(), "sql: database is closed");
}

TEST_F(SqliteTest, CancelledRouteInterruptsALongStatement) {
  auto db = Open(dir_ / "long.db");
  ASSERT_TRUE(db);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The delay gives the statement time to start, so the cancellation meets it while running.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  // The recursion has no end condition, so the count can never finish by itself and only an
  // interrupt ends the call.
  auto r = db->Query(ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  // Joined before any assertion, since returning early with a joinable thread would terminate the
  // program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  // The interrupt must affect only the cancelled statement; the handle keeps working.
  EXPECT_EQ(MustQuery(*db, "SELECT 1").Rows.size(), 1u);
}

}  // namespace
}  // namespace velmora::storetest
