// script.wasm and the plug-in host: input and output, failures, host
// memory blocks and variables, instance state, WASI, load errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "lib/fmt/fmt.hpp"
#include "lib/jsengine/script.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"
#include "lib/wasmhost/memory.hpp"
#include "tests/unit/processors/harness.hpp"
#include "tests/unit/scripts/wasm_fixtures.hpp"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Build;

// Copies the characters as raw bytes, with no terminator added. A literal reaches string_view as a
// C string and so ends at its first NUL, which is why inputs holding zero bytes are written as
// brace lists instead.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The path is appended as a JSON string, but extra is pasted in as it stands, so it must be empty
// or start with a comma and hold complete JSON members. With path /a.wasm and extra
// ,"timeLimit":200 the result is {"path":"/a.wasm","timeLimit":200}.
std::string Params(const std::string& path, const std::string& extra = "") {
  std::string p = R"({"path":)";
  json::AppendString(p, path);
  return p + extra + "}";
}

// ASSERT_ macros need a function returning void, so a failed build is recorded with EXPECT and
// reported as null. The caller's ASSERT_TRUE(p) is what ends the test.
std::shared_ptr<processor::Processor> MustBuild(const std::string& path, const std::string& extra = "") {
  auto p = Build("script.wasm", Params(path, extra));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
  return p.ok() ? *p : nullptr;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. A shorter result
// is a prefix of a longer one.
Bytes Random(size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Collects log lines while alive.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so it must be taken down before the object goes. The
  // lock lets lines arrive from another thread while Text() copies what is there so far.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
      text_ += '\n';
    });
  }
  // Runs before mu_ and text_ are destroyed, so the sink is unset while both still exist.
  ~LogCapture() { log::SetSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(ScriptWASM, EchoGivesBackTheBytesExactly) {
  WASM_FIXTURE(echo, "echo");
  auto p = MustBuild(echo);
  ASSERT_TRUE(p);
  // The sizes run from nothing to 100000 bytes, which is more than one 64 KiB page of WASM memory.
  // The entry with 0x00 and 0xFF would come back short or altered if the bytes were handled as a C
  // string or as UTF-8 text.
  const Bytes inputs[] = {{}, B("hi"), {0x00, 0xFF, 0x00}, Bytes(16, 0xAB), Random(1024), Random(100000)};
  for (const auto& in : inputs) {
    auto out = testing::Run(*p, Value::OfBytes(in));
    ASSERT_FALSE(out.error) << out.error.Message();
    EXPECT_FALSE(out.end);
    ASSERT_TRUE(out.payload.Is(Kind::Bytes));
    EXPECT_EQ(out.payload.AsBytes(), in) << "length " << in.size();
  }
  // A list of byte-sized numbers is taken as bytes.
  auto list = testing::Run(*p, Value::OfList(List{Value::OfInt(104), Value::OfFloat64(105)}));
  ASSERT_FALSE(list.error) << list.error.Message();
  // 104 and 105 are the codes of h and i. One is held as an integer and the other as a float, and
  // both forms must convert.
  EXPECT_EQ(list.payload.AsBytes(), B("hi"));
  // Text is refused even where its characters would make valid bytes, and so is a list whose item
  // is not a number.
  for (const Value& bad : {Value::OfString("hi"), Value(), Value::OfList(List{Value::OfString("h")})}) {
    auto out = testing::Run(*p, bad);
    EXPECT_EQ(out.error.Message(), "script.wasm can only process a byte array");
    EXPECT_TRUE(out.end);
  }
}

TEST(ScriptWASM, UpperCase) {
  WASM_FIXTURE(upper, "upper");
  // The two escaped bytes are one accented letter in UTF-8 and must come back unchanged, as only
  // ASCII letters are raised. A hex escape runs on as long as hex digits follow; here the next
  // letter is r or R, which ends it.
  auto out = testing::RunType("script.wasm", Params(upper), Value::OfBytes(B("Hello, w\xc3\xa9rld! 123")));
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.payload.AsBytes(), B("HELLO, W\xc3\xa9RLD! 123"));
}

TEST(ScriptWASM, FailingCalls) {
  WASM_FIXTURE(fail, "fail");
  WASM_FIXTURE(trap, "trap");
  WASM_FIXTURE(misc, "misc");
  WASM_FIXTURE(echo, "echo");
  struct Case {
    std::string path;
    std::string extra;
    std::string want;
  };
  // Asking for "memory" gives the same message as a name that does not exist: an export counts
  // only if it is a function. The address 4294967295 is 2^32 - 1, the highest a 32-bit plug-in can
  // form.
  const Case cases[] = {
      // The plug-in's own error, although it returned 0.
      {fail, "", "plug-in says no"},
      {trap, "", "RuntimeError: unreachable executed"},
      {echo, R"(,"function":"nope")", R"(wasm plug-in has no exported function "nope")"},
      {echo, R"(,"function":"memory")", R"(wasm plug-in has no exported function "memory")"},
      {misc, R"(,"function":"http")",
       "wasm plug-in HTTP request to https://example.com/ is not allowed: no hosts are allowed"},
      {misc, R"(,"function":"read_outside")", "wasm plug-in read outside its memory blocks at address 4294967295"},
      {misc, R"(,"function":"spin","timeLimit":200)", "script.wasm plug-in exceeded its time limit of 200 ms"},
  };
  for (const auto& c : cases) {
    auto p = MustBuild(c.path, c.extra);
    ASSERT_TRUE(p);
    // The second run uses the same processor, so a trap, a refused request or a timeout must not
    // leave it in a state where the next call fails differently.
    for (int i = 0; i < 2; ++i) {
      auto out = testing::Run(*p, Value::OfBytes(B("x")));
      EXPECT_EQ(out.error.Message(), c.want) << c.extra;
      EXPECT_TRUE(out.end);
    }
  }
  // Kept out of the table because the table compares whole messages, while here just the engine's
  // key phrase is checked.
  auto deep = testing::RunType("script.wasm", Params(misc, R"(,"function":"recurse")"), Value::OfBytes(Bytes{}));
  EXPECT_THAT(deep.error.Message(), HasSubstr("too much recursion"));
}

TEST(ScriptWASM, VariablesPersistAndMissingValuesAreZero) {
  WASM_FIXTURE(counter, "counter");
  auto p = MustBuild(counter);
  ASSERT_TRUE(p);
  for (const char* want : {"1", "2", "3"}) {
    auto out = testing::Run(*p, Value::OfBytes(Bytes{}));
    ASSERT_FALSE(out.error) << out.error.Message();
    EXPECT_EQ(out.payload.AsBytes(), B(want));
  }
  // Each processor has an instance, and variables, of its own.
  auto fresh = testing::Run(*MustBuild(counter), Value::OfBytes(Bytes{}));
  // The first processor has already counted to 3, so a 1 here shows that the count is not shared
  // through the common plug-in path.
  EXPECT_EQ(fresh.payload.AsBytes(), B("1"));
}

TEST(ScriptWASM, InstanceStateAndGrownMemory) {
  WASM_FIXTURE(state, "state");
  // Declared ahead of the processor so that output from the plug-in's start is caught too, and so
  // that it outlives the processor: locals are destroyed in reverse order.
  LogCapture logs;
  auto p = MustBuild(state, R"(,"enableWasi":true)");
  ASSERT_TRUE(p);
  // The results are {1,1}, {2,1} and {3,1}: the first byte climbs because the instance is kept
  // between calls, and the second stays because it is not initialized again.
  for (uint8_t call = 1; call <= 3; ++call) {
    auto out = testing::Run(*p, Value::OfBytes(Bytes{}));
    ASSERT_FALSE(out.error) << out.error.Message();
    // [calls so far, times _initialize ran]
    EXPECT_EQ(out.payload.AsBytes(), (Bytes{call, 1}));
  }
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("msg=grown component=processor type=script.wasm stream=stdout"));
}

TEST(ScriptWASM, HostMemoryBlocks) {
  WASM_FIXTURE(misc, "misc");
  // The input is a block of its own.
  const Bytes in = {0, 1, 2, 0xFF, 'x'};
  // The input starts with a zero byte, so it survives only if the block's recorded length is used
  // and not a terminator.
  auto out = testing::RunType("script.wasm", Params(misc, R"(,"function":"input_block")"), Value::OfBytes(in));
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.payload.AsBytes(), in);
  // A block of one call is gone in the next.
  auto p = MustBuild(misc, R"(,"function":"blocks_cleared")");
  ASSERT_TRUE(p);
  // The first call has no earlier block to find. The later ones do, and would show it if blocks
  // outlived their call.
  for (int i = 0; i < 3; ++i) {
    auto r = testing::Run(*p, Value::OfBytes(Bytes{}));
    ASSERT_FALSE(r.error) << "call " << i << ": " << r.error.Message();
    EXPECT_EQ(r.payload.AsBytes(), B("o"));
  }
}

TEST(ScriptWASM, LoggingFromThePlugin) {
  WASM_FIXTURE(misc, "misc");
  LogCapture logs;
  auto out = testing::RunType("script.wasm", Params(misc, R"(,"function":"log")"), Value::OfBytes(Bytes{}));
  ASSERT_FALSE(out.error) << out.error.Message();
  // Info, in the plug-in interface's numbering (trace 0 … error 4).
  EXPECT_EQ(out.payload.AsBytes(), Bytes{2});
  // The message is quoted in the log line because it has spaces; a single word such as grown is
  // written bare.
  EXPECT_THAT(logs.Text(), HasSubstr("level=INFO msg=\"logged by the plug-in\" component=processor type=script.wasm"));
}

TEST(ScriptWASM, Wasi) {
  WASM_FIXTURE(wasi, "wasi");
  LogCapture logs;
  auto out = testing::RunType("script.wasm", Params(wasi, R"(,"enableWasi":true)"), Value::OfBytes(B("ab")));
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.payload.AsBytes(), B("wasi:ab"));
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"hello from wasi\" component=processor type=script.wasm stream=stdout"));

  // Build alone must fail here, with no message processed: the import is resolved at load, and
  // without enableWasi there is nothing to bind it to.
  auto off = Build("script.wasm", Params(wasi));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(),
            "wasm plug-in " + wasi + ": imports wasi_snapshot_preview1.fd_write, but WASI is not enabled");
}

TEST(ScriptWASM, LoadErrors) {
  WASM_FIXTURE(unknown, "unknown-import");
  const std::string notWasm = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/wasm/echo.c";
  const std::string dir = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/wasm";
  // The rows with a bad option use the fixture whose import is also unknown. Getting the option's
  // error shows that parameters are checked before the plug-in is loaded.
  const std::pair<std::string, std::string> cases[] = {
      {Params("/nonexistent/plugin.wasm"), "open /nonexistent/plugin.wasm: No such file or directory"},
      {Params(dir), "read " + dir + ": Is a directory"},
      {Params(notWasm), "wasm plug-in " + notWasm + ": CompileError: at offset 4: failed to match magic number"},
      {Params(unknown), "wasm plug-in " + unknown + ": imports unknown host function extism:host/env.launch_rockets"},
      {"{}", "script.wasm path error: not found"},
      {Params(unknown, R"(,"function":5)"), "script.wasm function error: not a string"},
      {Params(unknown, R"(,"enableWasi":"yes")"), "script.wasm enableWasi error: not a boolean"},
      {Params(unknown, R"(,"timeLimit":0)"), "script.wasm timeLimit must be at least 1"},
      {Params(unknown, R"(,"maxHostMemoryBytes":0)"), "script.wasm maxHostMemoryBytes must be at least 1"},
      {Params(unknown, R"(,"maxVarBytes":-1)"), "script.wasm maxVarBytes must be at least 1"},
      {Params(unknown, R"(,"maxVarBytes":"big")"), "script.wasm maxVarBytes error: not a number"},
  };
  for (const auto& [params, want] : cases) {
    auto p = Build("script.wasm", params);
    ASSERT_FALSE(p.ok()) << params;
    // A prefix match leaves room for further wording after the part that names the path or
    // parameter.
    EXPECT_THAT(p.error().Message(), StartsWith(want));
  }
}

TEST(ScriptWASM, ConcurrentCallersTakeTurns) {
  WASM_FIXTURE(counter, "counter");
  auto p = MustBuild(counter);
  ASSERT_TRUE(p);
  constexpr int kThreads = 8, kPerThread = 100;
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads use p, mu and seen by reference, so they must all be joined before these are
    // read or destroyed.
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto out = testing::Run(*p, Value::OfBytes(Bytes{}));
        // Taken after Run returns, so the calls themselves do overlap. This mutex guards just the
        // set.
        std::lock_guard lock(mu);
        seen.insert(out.error ? out.error.Message() : std::string(out.payload.AsBytes().begin(), out.payload.AsBytes().end()));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every count from 1 to 800 once: no two calls saw the same variable.
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
  // The size alone could mislead, since error texts go into the same set: one call failing before
  // it counts would leave 799 numbers and one message, 800 entries in all. The highest count would
  // then be missing.
  EXPECT_TRUE(seen.count("1") && seen.count(std::to_string(kThreads * kPerThread)));
}

// Plug-in code that runs while the plug-in starts has the call's time limit:
// a start function or _initialize that never returns fails the build of
// its route instead of hanging it.
TEST(ScriptWASM, StartingThePluginHasTheTimeLimit) {
  WASM_FIXTURE(start, "start-loop");
  WASM_FIXTURE(init, "init-loop");
  // These are two separate steps: the start function runs as part of instantiation, while
  // _initialize is an export that can be called only once an instance exists.
  for (const auto& [path, step] : {std::pair{start, "start function"}, std::pair{init, "_initialize"}}) {
    auto p = Build("script.wasm", Params(path, R"(,"timeLimit":200)"));
    ASSERT_FALSE(p.ok()) << path;
    EXPECT_EQ(p.error().Message(), "wasm plug-in " + path + ": " + step + " exceeded its time limit of 200 ms");
    // Lets a caller recognise a timeout by its kind, without comparing message text.
    EXPECT_TRUE(p.error().Is(jsengine::TimeLimitExceeded()));
  }
  // The engine that ran into the limit is left in order: a fresh plug-in on
  // it and after it works.
  WASM_FIXTURE(echo, "echo");
  auto out = testing::RunType("script.wasm", Params(echo), Value::OfBytes(B("ok")));
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.payload.AsBytes(), B("ok"));
}

// Plug-ins of the Haskell kit need hs_init(0, NULL) before any call, after
// _initialize; the host calls it once, at start.
TEST(ScriptWASM, HaskellRuntimeIsStartedWithHsInit) {
  WASM_FIXTURE(hs, "hs-init");
  auto p = MustBuild(hs);
  ASSERT_TRUE(p);
  // If hs_init ran per call and not per instance, the first byte would be 2 on the second pass.
  for (int i = 0; i < 2; ++i) {
    auto out = testing::Run(*p, Value::OfBytes(Bytes{}));
    ASSERT_FALSE(out.error) << out.error.Message();
    // hs_init ran once, with argc 0 and argv null, after _initialize.
    EXPECT_EQ(out.payload.AsBytes(), (Bytes{1, 0, 0, 1}));
  }
}

// WASM memory is little-endian, so a plug-in can load these eight bytes as one 64-bit integer. 2
// MiB is 0x200000 and becomes {0, 0, 0x20, 0, 0, 0, 0, 0}.
Bytes LittleEndian(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// The caps protect the process; they are parameters so that a plug-in that
// needs more (as on the reference host, which has none) can have it, and
// their errors name the parameter to raise.
TEST(ScriptWASM, HostMemoryAndVariableCapsAreParameters) {
  WASM_FIXTURE(big, "big-alloc");
  const uint64_t k100MiB = uint64_t{100} << 20, k2MiB = uint64_t{2} << 20;
  struct Case {
    std::string extra;
    Bytes input;
    std::string error;  // empty: succeeds with want
    Bytes want = {};
  };
  // 100 MiB is over the default 64 MiB but fits in 128 MiB, and 2 MiB is over the default 1 MiB
  // but fits in 4 MiB. In the last row the 8-byte input already breaks the 4-byte cap, so the
  // error is about the input and not the one-byte allocation it asks for.
  const Case cases[] = {
      {R"(,"function":"alloc")", LittleEndian(k100MiB),
       "wasm plug-in allocation of 104857600 bytes would exceed the host memory limit of 67108864 bytes "
       "(maxHostMemoryBytes)"},
      {R"(,"function":"alloc","maxHostMemoryBytes":134217728)", LittleEndian(k100MiB), "", Bytes{42}},
      {R"(,"function":"bigvar")", LittleEndian(k2MiB), "wasm plug-in variables would exceed 1048576 bytes (maxVarBytes)"},
      {R"(,"function":"bigvar","maxVarBytes":4194304)", LittleEndian(k2MiB), "", LittleEndian(k2MiB)},
      {R"(,"function":"alloc","maxHostMemoryBytes":4)", LittleEndian(1),
       "wasm plug-in input of 8 bytes exceeds the host memory limit of 4 bytes (maxHostMemoryBytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto p = MustBuild(big, c.extra);
    ASSERT_TRUE(p);
    auto out = testing::Run(*p, Value::OfBytes(c.input));
    if (c.error.empty()) {
      ASSERT_FALSE(out.error) << out.error.Message();
      EXPECT_EQ(out.payload.AsBytes(), c.want);
    } else {
      EXPECT_EQ(out.error.Message(), c.error);
    }
  }
}

TEST(ScriptWASM, Registration) {
  auto reg = processor::FindProcessor("script.wasm");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Title, "Run WASM Plugin");
  ASSERT_TRUE(reg->ParamsSchema);
  auto schema = json::Encode(*reg->ParamsSchema).value();
  EXPECT_THAT(schema, HasSubstr(R"("path":{"title":"Path","type":"string"})"));
  EXPECT_THAT(schema, HasSubstr(R"("function":{"default":"process","title":"Function","type":"string"})"));
  EXPECT_THAT(schema, HasSubstr(R"("enableWasi":{"default":false,"title":"Enable WASI","type":"boolean"})"));
  // The trailing comma makes the match cover the whole number; a default with more digits would
  // not pass.
  EXPECT_THAT(schema, HasSubstr(R"("maxHostMemoryBytes":{"default":67108864,)"));
  EXPECT_THAT(schema, HasSubstr(R"("maxVarBytes":{"default":1048576,)"));
  EXPECT_THAT(schema, HasSubstr(R"("required":["path"])"));
}

// The host side without an engine.
TEST(WasmHostMemory, Blocks) {
  wasmhost::HostMemory m;
  // Address 0 stands for no block. Alloc returns it for an empty request as well as for one that
  // is refused.
  EXPECT_EQ(m.Alloc(0), 0u);
  EXPECT_EQ(m.Length(0), 0u);
  uint64_t a = m.Alloc(10), b = m.Place(B("hello"));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(m.Length(a), 10u);
  EXPECT_EQ(m.Length(b), 5u);
  EXPECT_EQ(m.Length(a + 1), 0u);  // not a block start
  uint64_t word = 0x0102030405060708;
  // Eight bytes from offset 2 end exactly at the end of the 10-byte block, the furthest such an
  // access may reach.
  EXPECT_TRUE(m.Store(a + 2, &word, 8));
  uint64_t back = 0;
  EXPECT_TRUE(m.Load(a + 2, &back, 8));
  EXPECT_EQ(back, word);
  uint8_t byte = 0;
  EXPECT_TRUE(m.Load(b + 4, &byte, 1));
  EXPECT_EQ(byte, 'o');
  EXPECT_FALSE(m.Load(b + 5, &byte, 1));  // past the last block
  EXPECT_FALSE(m.Load(0, &byte, 1));
  // Adding the length of 1 to this address wraps round to 0, so a bounds check that simply adds
  // the two would let it through.
  EXPECT_FALSE(m.Load(UINT64_MAX, &byte, 1));
  // Starts inside the block, but only two of its five bytes remain, so the whole store is refused.
  EXPECT_FALSE(m.Store(b + 3, &word, 8));
  // An empty range at a block's start is valid, unlike a missing one.
  EXPECT_TRUE(m.Range(b, 0).has_value());
  auto block = m.Block(b);
  ASSERT_TRUE(block);
  EXPECT_EQ(std::string(block->begin(), block->end()), "hello");
  m.Free(b);
  EXPECT_EQ(m.Length(b), 0u);
  EXPECT_FALSE(m.Block(b));
  // Block a was never freed, so this shows that Reset drops live blocks too and returns their
  // bytes to the budget.
  m.Reset();
  EXPECT_EQ(m.Length(a), 0u);
  EXPECT_EQ(m.Used(), 0u);
  // The limit holds for all blocks together.
  EXPECT_NE(m.Alloc(wasmhost::kMaxHostMemoryBytes - 1), 0u);
  // One byte of the limit is left. The refused request must not use it up, as the one-byte request
  // after it still has to fit.
  EXPECT_EQ(m.Alloc(2), 0u);
  EXPECT_NE(m.Alloc(1), 0u);
}

TEST(WasmHostMemory, VarsAreBoundedAndEmptyRemoves) {
  wasmhost::Vars v;
  EXPECT_EQ(v.Get("k"), nullptr);
  // Set returns an error value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(v.Set("k", B("value")));
  ASSERT_NE(v.Get("k"), nullptr);
  EXPECT_EQ(*v.Get("k"), B("value"));
  // The value alone is as large as the cap, so the three bytes of its key push it over.
  Bytes big(wasmhost::kMaxVarBytes, 1);
  EXPECT_EQ(v.Set("big", big).Message(), "wasm plug-in variables would exceed 1048576 bytes (maxVarBytes)");
  ASSERT_FALSE(v.Set("k", {}));
  EXPECT_EQ(v.Get("k"), nullptr);
  // With k gone, everything but the key's own bytes fits.
  Bytes most(wasmhost::kMaxVarBytes - 3, 1);
  // The 3 bytes of the key and 1048573 of the value make exactly 1048576, so the cap itself is
  // allowed. This fits only if removing k gave back both its key and its value.
  EXPECT_FALSE(v.Set("big", most));
  // Nothing is left for even two more bytes, one of key and one of value.
  EXPECT_TRUE(v.Set("x", B("y")));
}

}  // namespace
}  // namespace velmora
