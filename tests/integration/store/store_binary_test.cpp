// The velmora command with kv.set, kv.get and db.query routes on a real
// redis-server and a real SQLite file: datagrams in, answers out, and the
// command-line tools of both stores on the other side.
#include <signal.h>

#include "tests/integration/store/peers.hpp"

namespace velmora::storetest {
namespace {

struct Ports {
  uint16_t set = FreePort(), get = FreePort(), tmpl = FreePort(), args = FreePort(), read = FreePort(),
           bad = FreePort(), big = FreePort();
};

std::string Udp(const std::string& id, uint16_t port) {
  return "  - id: " + id + "\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " + std::to_string(port) +
         "}\n";
}

std::string Route(const std::string& input, const std::vector<std::string>& steps) {
  std::string r = "  - input: " + input + "\n    processors:\n";
  for (const auto& s : steps) r += "      - " + s + "\n";
  return r + "      - {type: string.encode}\n      - {type: router.output, params: {module: out}}\n";
}

std::string Config(const Ports& p, uint16_t sink, uint16_t redis, const std::string& dbFile,
                   const std::string& badFile) {
  const std::string count = R"y({type: db.query, params: {module: db, query: "SELECT count(*) AS n FROM t"}})y";
  const std::string countText = R"y({type: string.create, params: {template: "{{.Payload.n}}"}})y";
  return "api: {enabled: false, port: 8080}\nmodules:\n" + Udp("set", p.set) + Udp("get", p.get) +
         Udp("tmpl", p.tmpl) + Udp("args", p.args) + Udp("read", p.read) + Udp("bad", p.bad) + Udp("big", p.big) +
         "  - {id: out, type: net.udp.client, params: {host: 127.0.0.1, port: " + std::to_string(sink) + "}}\n" +
         "  - {id: kv, type: redis.client, params: {host: 127.0.0.1, port: " + std::to_string(redis) + "}}\n" +
         "  - {id: db, type: db.sqlite, params: {dsn: \"" + dbFile + "\"}}\n" +
         "  - {id: baddb, type: db.sqlite, params: {dsn: \"" + badFile + "\"}}\n" + "routes:\n" +
         Route("set", {"{type: string.decode}", R"y({type: kv.set, params: {module: kv, key: "show:cue", value: "{{.Payload}}"}})y",
                       R"y({type: kv.get, params: {module: kv, key: "show:cue"}})y"}) +
         Route("get", {R"y({type: kv.get, params: {module: kv, key: "from:cli"}})y"}) +
         Route("tmpl", {"{type: string.decode}",
                        R"y({type: db.query, params: {module: db, query: "INSERT INTO t(v) VALUES ({{.Payload}})"}})y",
                        count, countText}) +
         Route("args", {"{type: string.decode}",
                        R"y({type: db.query, params: {module: db, query: "INSERT INTO t(v) VALUES (?1)", args: ["{{.Payload}}"]}})y",
                        count, countText}) +
         Route("read", {R"y({type: db.query, params: {module: db, query: "SELECT v FROM fromcli ORDER BY id"}})y",
                        R"y({type: string.create, params: {template: "{{range .Payload}}{{.v}};{{end}}"}})y"}) +
         Route("bad", {R"y({type: db.query, params: {module: baddb, query: "SELECT 1"}})y"}) +
         Route("big", {R"y({type: kv.get, params: {module: kv, key: "big"}})y",
                       R"y({type: string.create, params: {template: "{{len .Payload}}"}})y"});
}

std::string Text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<nothing>"; }

TEST(StoreCommand, RoutesReadAndWriteRedisAndSqliteBesideTheirOwnTools) {
  if (!RedisServer::Available() || !HaveProgram(kSqlite)) GTEST_SKIP() << "redis-server, redis-cli or sqlite3 missing";
  if (!HaveProgram(testing::VelmoraPath())) GTEST_SKIP() << "the velmora command is not built";
  TempDir dir;
  RedisServer redis(dir.Path());
  ASSERT_TRUE(redis.Start());
  const std::string dbFile = dir / "show.db";
  ASSERT_EQ(Sqlite(dbFile, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); "
                           "CREATE TABLE fromcli(id INTEGER PRIMARY KEY, v TEXT); "
                           "INSERT INTO fromcli(v) VALUES ('cue 1'), ('it''s'), ('ünï');")
                .status,
            0);
  Ports ports;
  Peer sink, source;
  const std::string config = dir / "store.yaml";
  testing::WriteFile(config, Config(ports, sink.Port(), redis.Port(), dbFile, dir / "no/such/dir/x.db"));
  Child velmora({testing::VelmoraPath(), "--config", config});
  auto ask = [&](uint16_t port, const std::string& payload, milliseconds limit = kWait) {
    while (sink.Receive(milliseconds(1))) {
    }
    source.SendTo(port, B(payload));
    return Text(sink.Receive(limit));
  };
  // The modules start in threads of their own: probe until the route answers.
  ASSERT_TRUE(Eventually([&] {
    source.SendTo(ports.set, B("probe"));
    auto got = sink.Receive(milliseconds(50));
    return got && Text(got) == "probe";
  })) << velmora.Stderr();

  // kv.set: the stored text is the HTML-escaped payload; redis-cli sees it.
  EXPECT_EQ(ask(ports.set, "cue <7> go"), "cue &lt;7&gt; go");
  EXPECT_EQ(redis.Cli({"get", "show:cue"}).out, "cue &lt;7&gt; go\n");
  // kv.get of what redis-cli wrote; a missing key fails the route.
  ASSERT_EQ(redis.Cli({"set", "from:cli", "house lights 40%"}).out, "OK\n");
  EXPECT_EQ(ask(ports.get, "x"), "house lights 40%");
  ASSERT_EQ(redis.Cli({"del", "from:cli"}).out, "1\n");
  source.SendTo(ports.get, B("x"));
  EXPECT_TRUE(velmora.WaitForStderr("kv.get error getting key: redis: nil")) << velmora.Stderr();

  // The server goes away: routes fail clearly; when it is back they work
  // again without a restart of the command.
  redis.Stop();
  source.SendTo(ports.set, B("lost?"));
  EXPECT_TRUE(velmora.WaitForStderr("kv.set error setting key: dial tcp 127.0.0.1:" + std::to_string(redis.Port()) +
                                    ": connection refused"))
      << velmora.Stderr();
  ASSERT_TRUE(redis.Start());
  EXPECT_EQ(ask(ports.set, "after restart"), "after restart");
  EXPECT_EQ(redis.Cli({"get", "show:cue"}).out, "after restart\n");

  // A value of 100 MB written by redis-cli comes through a route whole.
  testing::WriteFile(dir / "big.bin", std::string(100u << 20, 'v'));
  ASSERT_EQ(Shell(std::string(RedisServer::kCli) + " -p " + std::to_string(redis.Port()) + " -x set big < " +
                  (dir / "big.bin"))
                .out,
            "OK\n");
  EXPECT_EQ(ask(ports.big, "x", milliseconds(30000)), std::to_string(100u << 20));

  // A payload made to look like SQL stays data in both forms; the table
  // survives and holds it twice.
  const std::string evil = "'; DROP TABLE t; --";
  EXPECT_EQ(ask(ports.tmpl, evil), "1");
  EXPECT_EQ(ask(ports.args, evil), "2");
  EXPECT_EQ(ask(ports.args, "Robert'); DROP TABLE t;--"), "3");
  auto rows = Sqlite(dbFile, "SELECT v FROM t ORDER BY id");
  EXPECT_EQ(rows.out, evil + "\n" + evil + "\nRobert'); DROP TABLE t;--\n") << rows.err;

  // Rows the command-line tool wrote, read by a route.
  EXPECT_EQ(ask(ports.read, "x"), "cue 1;it's;ünï;");

  // The database that cannot be opened: an error at start-up, then an
  // error for each message, and the command keeps running.
  EXPECT_TRUE(velmora.WaitForStderr("db.sqlite error opening database: unable to open database file"))
      << velmora.Stderr();
  source.SendTo(ports.bad, B("x"));
  EXPECT_TRUE(velmora.WaitForStderr("db.query error getting database from module: database not initialized"))
      << velmora.Stderr();
  EXPECT_EQ(ask(ports.read, "x"), "cue 1;it's;ünï;");

  velmora.Signal(SIGINT);
  EXPECT_EQ(velmora.Wait(), 0) << velmora.Stderr();
}

}  // namespace
}  // namespace velmora::storetest
