// redis.client against a real redis-server, with redis-cli reading what the
// module wrote and writing what it reads.
#include <signal.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "internal/module/time/time-value.hpp"
#include "tests/integration/store/peers.hpp"

namespace velmora::storetest {
namespace {

using module::TimeValue;

// The port goes in as a bare JSON number because the module refuses a string there. Failure is
// recorded and gives nullptr.
std::shared_ptr<Module> NewRedis(uint16_t port) {
  auto m = NewModule("redis.client", R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}", "kv");
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : nullptr;
}

// m must be non-null and hold a KeyValueModule, since the cast result is dereferenced unchecked.
KeyValueModule& KV(const std::shared_ptr<Module>& m) { return *dynamic_cast<KeyValueModule*>(m.get()); }

// Waits until the module has made its client (Start runs in a thread).
void WaitUntilSetUp(KeyValueModule& kv) {
  // Any outcome other than "not setup" counts as ready, including a refused connection, so this
  // also works with no server on the port. A timeout ends only this helper, not the calling test.
  ASSERT_TRUE(Eventually([&] {
    auto r = kv.Get("velmora:probe");
    return r || r.error().Message() != "redis.client not setup";
  }));
}

// Each test gets its own server and directory, so keys never carry over from one test to another.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::Available()) GTEST_SKIP() << "redis-server or redis-cli is not installed";
    // The server picks its port on construction and must answer before the module is started
    // against it.
    server_ = std::make_unique<RedisServer>(dir_.Path());
    ASSERT_TRUE(server_->Start()) << "redis-server did not answer";
    module_ = NewRedis(server_->Port());
    running_ = std::make_unique<Running>(module_, nullptr);
    WaitUntilSetUp(KV(module_));
  }
  // The module is stopped while its server is still up, and the server before its directory is
  // removed.
  void TearDown() override {
    running_.reset();
    server_.reset();
  }
  // redis-cli ends its output with a newline, so expected values need "\n" appended.
  std::string CliGet(const std::string& key) { return server_->Cli({"get", key}).out; }

  TempDir dir_;
  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<Module> module_;
  std::unique_ptr<Running> running_;
};

// A record the client has no encoding for. Its type name is what the refusal message has to show.
class TestRecord final : public Record {
 public:
  const RecordType& Type() const override {
    static const RecordType t{.typeName = "*storetest.Cue", .byReference = true};
    return t;
  }
};

TEST(RedisParams, ErrorsJoinTheGetterTextsWithoutWrapping) {
  struct Case {
    const char* params;
    const char* want;
  };
  // Host is checked before port, so empty parameters report only the host.
  for (const Case& c : {Case{"{}", "redis.client host error: not found"},
                        Case{R"({"host":"h"})", "redis.client port error: not found"},
                        Case{R"({"host":5,"port":6379})", "redis.client host error: not a string"},
                        Case{R"({"host":"h","port":"x"})", "redis.client port error: not a number"}}) {
    auto m = NewModule("redis.client", c.params);
    ASSERT_FALSE(m) << c.params;
    EXPECT_EQ(m.error().Message(), c.want);
    // The getter's text is part of the message itself, with no underlying error attached.
    EXPECT_FALSE(m.error().Cause()) << c.params;
  }
}

TEST(RedisLifecycle, NotSetUpBeforeStartCanceledAfterStop) {
  // No server is started on this port: only the module's state matters here, not a connection.
  auto m = NewRedis(FreeTcpPort());
  EXPECT_EQ(KV(m).Get("k").error().Message(), "redis.client not setup");
  EXPECT_EQ(KV(m).Set("k", Value::OfString("v")).Message(), "redis.client not setup");
  {
    Running r(m, nullptr);
    WaitUntilSetUp(KV(m));
    auto end = r.StopAndWait();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  // After a stop the module reports cancellation and does not fall back to "not setup", so callers
  // can tell the two states apart.
  EXPECT_EQ(KV(m).Get("k").error().Message(), "context canceled");
  EXPECT_EQ(KV(m).Set("k", Value::OfString("v")).Message(), "context canceled");
}

TEST_F(RedisTest, ValuesAreWrittenInTheArgumentEncoding) {
  using TP = TimeValue::Clock::time_point;
  // 1714979289 seconds after the epoch is 2024-05-06 07:08:09 UTC, and the remaining 123456789
  // nanoseconds must all survive in the stored text.
  const Value when = Value::OfRecord(std::make_shared<TimeValue>(
      TP(std::chrono::duration_cast<TimeValue::Clock::duration>(std::chrono::nanoseconds(1714979289123456789LL))),
      true));
  // Without a fraction, the stored time has no decimal point at all.
  const Value whole = Value::OfRecord(std::make_shared<TimeValue>(TP(std::chrono::seconds(1714979289)), true));
  struct Case {
    Value v;
    std::string stored;  // as redis-cli prints it in raw mode
  };
  // The float32 0.1 must be printed at its own precision, as widening it to double would show
  // 0.10000000149011612. 1e21 and -2.5e-7 are written without exponents. The byte case passes its
  // length because it starts with a NUL. Nil is stored as an empty string, so it reads back just
  // like "".
  const std::vector<Case> cases = {
      {Value::OfString("cue <1> & go"), "cue <1> & go"},
      {Value::OfString(""), ""},
      {Value::OfBytes(Bytes{0, 1, 0xff, '\n'}), std::string("\0\1\xff\n", 4)},
      {Value::OfInt(5), "5"},
      {Value::OfInt64(-9223372036854775807LL - 1), "-9223372036854775808"},
      {Value::OfInt32(-7), "-7"},
      {Value::OfUint(18446744073709551615ULL), "18446744073709551615"},
      {Value::OfUint8(255), "255"},
      {Value::OfFloat64(1.5), "1.5"},
      {Value::OfFloat64(0.1), "0.1"},
      {Value::OfFloat64(1e21), "1000000000000000000000"},
      {Value::OfFloat64(-2.5e-7), "-0.00000025"},
      {Value::OfFloat32(0.1f), "0.1"},
      {Value::OfFloat64(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value::OfFloat64(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value::OfBool(true), "1"},
      {Value::OfBool(false), "0"},
      {Value(), ""},
      {when, "2024-05-06T07:08:09.123456789Z"},
      {whole, "2024-05-06T07:08:09Z"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "enc:" + std::to_string(i);
    // Set returns the error itself, so a false value means the write succeeded.
    ASSERT_FALSE(KV(module_).Set(key, cases[i].v)) << i;
    EXPECT_EQ(CliGet(key), cases[i].stored + "\n") << "case " << i << " " << cases[i].v.TypeName();
    auto back = KV(module_).Get(key);
    ASSERT_TRUE(back) << i;
    // Redis stores no kinds: whatever was written comes back as a string, so integer 5 is read as
    // "5".
    EXPECT_TRUE(back->Is(Kind::String));
    EXPECT_EQ(back->AsString(), cases[i].stored) << i;
  }

  const std::vector<std::pair<Value, std::string>> refused = {
      {Value::OfMap(Map{{"a", Value::OfInt(1)}}), "redis: can't marshal map[string]interface {}"},
      {Value::OfList({Value::OfInt(1)}), "redis: can't marshal []interface {}"},
      {Value::OfStringList({"a"}), "redis: can't marshal []string"},
      {Value::OfRecord(std::make_shared<TestRecord>()), "redis: can't marshal *storetest.Cue"},
  };
  for (const auto& [v, want] : refused) {
    EXPECT_EQ(KV(module_).Set("refused", v).Message(), want);
  }
  // The refusal must come before anything is stored, so the key does not exist afterwards.
  EXPECT_EQ(server_->Cli({"exists", "refused"}).out, "0\n");
}

TEST_F(RedisTest, MissingKeyIsRedisNilAndServerErrorsPassThrough) {
  // A missing key is an error, not an empty value, which keeps it apart from a stored "".
  auto got = KV(module_).Get("never:set");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "redis: nil");
  ASSERT_EQ(server_->Cli({"rpush", "alist", "x"}).out, "1\n");
  // rfind with position 0 tests for a prefix, so the rest of the server's wording does not matter.
  EXPECT_EQ(KV(module_).Get("alist").error().Message().rfind("WRONGTYPE", 0), 0u);
}

TEST_F(RedisTest, BinaryKeysAndHundredMegabyteValuesTravelWhole) {
  // The explicit length of 11 keeps the bytes after the NUL, which a plain C string would drop.
  const std::string key("cue\0\r\n\xff end", 11);
  ASSERT_FALSE(KV(module_).Set(key, Value::OfString(std::string("v\0w", 3))));
  // The doubled backslashes leave the escapes for redis-cli to decode. The key goes through a
  // script because a program argument cannot contain a NUL.
  EXPECT_EQ(server_->CliScript("STRLEN \"cue\\x00\\r\\n\\xff end\"\n").out, "3\n");
  ASSERT_TRUE(server_->CliScript("SET \"k\\x00\\xfe\" \"from\\x00cli\"\n").out.find("OK") != std::string::npos);
  auto fromCli = KV(module_).Get(std::string("k\0\xfe", 3));
  ASSERT_TRUE(fromCli) << fromCli.error().Message();
  EXPECT_EQ(fromCli->AsString(), std::string("from\0cli", 8));

  std::string big(100u << 20, '\0');
  // One changing letter every 4096 bytes makes a lost or shifted block visible when the values are
  // compared.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_FALSE(KV(module_).Set("big", Value::OfString(big)));
  EXPECT_EQ(server_->Cli({"strlen", "big"}).out, std::to_string(big.size()) + "\n");
  auto back = KV(module_).Get("big");
  ASSERT_TRUE(back) << back.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 100 MB strings.
  EXPECT_TRUE(back->AsString() == big);
  back = Value();

  // Written by redis-cli from a file, read by the module.
  testing::WriteFile(dir_ / "big.bin", big);
  big.clear();
  ASSERT_EQ(server_->CliScript("").status, 0);
  // The -x option makes redis-cli take the last argument from standard input, since a value this
  // size does not fit on a command line.
  auto set = Shell(std::string(RedisServer::kCli) + " -p " + std::to_string(server_->Port()) + " -x set big2 < " +
                   (dir_ / "big.bin"));
  ASSERT_EQ(set.out, "OK\n") << set.err;
  auto big2 = KV(module_).Get("big2");
  ASSERT_TRUE(big2) << big2.error().Message();
  EXPECT_EQ(big2->AsString().size(), 100u << 20);
}

TEST_F(RedisTest, ServerRestartFailsCallsClearlyThenTheyWorkAgain) {
  ASSERT_FALSE(KV(module_).Set("before", Value::OfString("1")));
  server_->Stop();
  const std::string refused = "dial tcp 127.0.0.1:" + std::to_string(server_->Port()) + ": connection refused";
  EXPECT_EQ(KV(module_).Get("before").error().Message(), refused);
  EXPECT_EQ(KV(module_).Set("during", Value::OfString("x")).Message(), refused);
  // The server returns on the same port, so the module's existing client can reach it again.
  ASSERT_TRUE(server_->Start());
  // The first call after the restart already succeeds (no stale connection).
  EXPECT_FALSE(KV(module_).Set("after", Value::OfString("2")));
  EXPECT_EQ(CliGet("after"), "2\n");
  EXPECT_EQ(KV(module_).Get("before").error().Message(), "redis: nil");  // the server kept nothing

  // A restart between two calls: the pooled connections are dead, and the
  // next call still succeeds.
  server_->Stop();
  ASSERT_TRUE(server_->Start());
  // No call ran while the server was down, so this one is the first to meet the dead connections.
  EXPECT_FALSE(KV(module_).Set("again", Value::OfString("3")));
  EXPECT_EQ(CliGet("again"), "3\n");
}

TEST_F(RedisTest, StalledServerFailsTheCallInsteadOfHoldingIt) {
  ASSERT_FALSE(KV(module_).Set("k", Value::OfString("v")));
  // A stopped process keeps its sockets open, so the client sees no disconnect and only a timeout
  // can end the call.
  server_->Signal(SIGSTOP);
  auto call = std::async(std::launch::async, [&] { return KV(module_).Get("k"); });
  bool ended = call.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  // Thawed before the assertion: the future's destructor waits for the call, and TearDown needs a
  // server that answers its shutdown.
  server_->Signal(SIGCONT);
  ASSERT_TRUE(ended) << "a call on a stalled server did not return";
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "redis 127.0.0.1:" + std::to_string(server_->Port()) + ": i/o timeout");
  auto again = KV(module_).Get("k");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->AsString(), "v");
}

TEST_F(RedisTest, StopEndsACallInProgressWithCancellation) {
  server_->Signal(SIGSTOP);
  auto call = std::async(std::launch::async, [&] { return KV(module_).Get("k"); });
  // Give the call time to be on the wire before stopping.
  std::this_thread::sleep_for(milliseconds(100));
  // Stops the module directly while the frozen server keeps the Get waiting, so the cancellation
  // must come from the module.
  module_->Stop();
  // Two seconds is the most a cancelled call may take; the message check below rules out an ending
  // by timeout.
  bool ended = call.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  server_->Signal(SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(call.get().error().Message(), "context canceled");
}

TEST_F(RedisTest, ConcurrentCallsRunOnSeveralConnections) {
  constexpr int kThreads = 8, kOps = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // Each thread has its own key, so a read must return exactly the value just written; a
        // reply delivered to the wrong caller would show up as a mismatch.
        const std::string key = "c:" + std::to_string(t);
        if (KV(module_).Set(key, Value::OfInt(i))) ++failures;
        auto got = KV(module_).Get(key);
        if (!got || got->AsString() != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::istringstream clients(server_->Cli({"client", "list"}).out);
  int connections = 0;
  // Each output line is one connection. The one running "client list" is redis-cli's own and adds
  // 0, the others add 1.
  for (std::string line; std::getline(clients, line);) connections += line.find("cmd=client") == std::string::npos;
  EXPECT_GE(connections, 2) << "the routes queued behind one connection";
  EXPECT_LE(connections, 10);
}

}  // namespace
}  // namespace velmora::storetest
