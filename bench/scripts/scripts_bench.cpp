// Cost of one payload through script.js and script.wasm, hand-off to the
// engine thread included (µs per payload = time per iteration).
//   Handoff:          an empty job on an engine thread and back
//   EngineOnly:       payload = payload + 1 set, run and read back on the
//                     engine thread itself, without any hand-off
//   ScriptJS/*:       one caller thread, payloads back to back
//   ScriptJS threads: several callers at once, taking turns
//   ScriptJSAfterIdle: a payload after a pause long enough for the engine
//                      thread to fall asleep (the wake-up is then paid)
//   ScriptWASMEcho/N: the echo plug-in with N bytes
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <js/CompilationAndEvaluation.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>

#include "internal/processor/processor.hpp"
#include "lib/jsengine/engine.hpp"
#include "lib/json/json.hpp"

namespace {

using namespace velmora;

std::shared_ptr<processor::Processor> build(const std::string& type, const std::string& params) {
  auto reg = processor::FindProcessor(type);
  if (!reg) return nullptr;
  config::ProcessorConfig cfg;
  cfg.Type = type;
  auto v = json::Decode(params);
  if (!v) return nullptr;
  cfg.Params = config::Params(v->AsMap());
  auto p = reg->New(cfg);
  return p.ok() ? *p : nullptr;
}

std::string jsParams(const char* program) {
  std::string p = R"({"program":)";
  json::AppendString(p, program);
  return p + "}";
}

void run(benchmark::State& state, const processor::Processor& p, const Value& payload) {
  for (auto _ : state) {
    WrappedPayload wp;
    wp.Payload = payload;
    Error err = p.Process(Context::Background(), wp);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(wp.Payload);
  }
}

void BM_Handoff(benchmark::State& state) {
  auto t = jsengine::EngineThread::Start();
  if (!t) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  for (auto _ : state) (*t)->Run([](JSContext* cx) { benchmark::DoNotOptimize(cx); });
}
BENCHMARK(BM_Handoff);

void BM_EngineOnly(benchmark::State& state) {
  auto t = jsengine::EngineThread::Start();
  if (!t) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  // The whole measuring loop runs inside one job on the engine thread.
  (*t)->Run([&](JSContext* cx) {
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, jsengine::GlobalClass(), nullptr, JS::FireOnNewGlobalHook,
                                                   JS::RealmOptions()));
    JSAutoRealm realm(cx, global);
    JS::InitRealmStandardClasses(cx);
    const char* program = "payload = payload + 1";
    JS::CompileOptions options(cx);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, program, std::strlen(program), JS::SourceOwnership::Borrowed)) return;
    JS::RootedScript script(cx, JS::Compile(cx, options, source));
    JS::RootedValue v(cx), ignored(cx);
    for (auto _ : state) {
      v.setInt32(41);
      JS_SetProperty(cx, global, "payload", v);
      JS_ExecuteScript(cx, script, &ignored);
      JS_GetProperty(cx, global, "payload", &v);
      benchmark::DoNotOptimize(v.get().asRawBits());
    }
  });
}
BENCHMARK(BM_EngineOnly)->UseRealTime();

std::shared_ptr<processor::Processor> gIncrement;

void BM_ScriptJSInt(benchmark::State& state) {
  auto p = build("script.js", jsParams("payload = payload + 1"));
  run(state, *p, Value::OfInt(41));
}
BENCHMARK(BM_ScriptJSInt);

void BM_ScriptJSString(benchmark::State& state) {
  auto p = build("script.js", jsParams("payload = payload.toUpperCase()"));
  run(state, *p, Value::OfString("/stage/fader/1"));
}
BENCHMARK(BM_ScriptJSString);

void BM_ScriptJSMap(benchmark::State& state) {
  auto p = build("script.js", jsParams("payload.level = payload.level * 2"));
  run(state, *p, Value::OfMap(Map{{"address", Value::OfString("/fader/1")}, {"level", Value::OfFloat64(0.25)}}));
}
BENCHMARK(BM_ScriptJSMap);

void BM_ScriptJSBytes16(benchmark::State& state) {
  auto p = build("script.js", jsParams("payload = payload.length"));
  run(state, *p, Value::OfBytes(Bytes(16, 7)));
}
BENCHMARK(BM_ScriptJSBytes16);

// One processor shared by all benchmark threads.
void BM_ScriptJSThreads(benchmark::State& state) {
  if (state.thread_index() == 0) gIncrement = build("script.js", jsParams("payload = payload + 1"));
  // Other threads wait at the start barrier of the loop for thread 0's setup.
  for (auto _ : state) {
    WrappedPayload wp;
    wp.Payload = Value::OfInt(41);
    Error err = gIncrement->Process(Context::Background(), wp);
    benchmark::DoNotOptimize(err);
  }
  if (state.thread_index() == 0) gIncrement.reset();
}
BENCHMARK(BM_ScriptJSThreads)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_ScriptJSAfterIdle(benchmark::State& state) {
  auto p = build("script.js", jsParams("payload = payload + 1"));
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    WrappedPayload wp;
    wp.Payload = Value::OfInt(41);
    auto start = std::chrono::steady_clock::now();
    Error err = p->Process(Context::Background(), wp);
    auto elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(err);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_ScriptJSAfterIdle)->UseManualTime();

void BM_ScriptWASMEcho(benchmark::State& state) {
#ifdef VELMORA_ECHO_WASM
  std::string params = R"({"path":)";
  json::AppendString(params, VELMORA_ECHO_WASM);
  auto p = build("script.wasm", params + "}");
  if (!p) {
    state.SkipWithError("the echo plug-in did not load");
    return;
  }
  run(state, *p, Value::OfBytes(Bytes(static_cast<size_t>(state.range(0)), 0x5A)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
#else
  state.SkipWithError("clang-14 was not found at configure time");
#endif
}
BENCHMARK(BM_ScriptWASMEcho)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
