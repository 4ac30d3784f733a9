// What the host functions of one plug-in work on, and the tables of host
// functions by import name. Engine-thread side of lib/wasmhost only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/jsengine/engine.hpp"
#include "lib/log/log.hpp"
#include "lib/wasmhost/memory.hpp"

namespace velmora::wasmhost {

// A line written by a plug-in to standard output or error is logged once
// complete, or at this length, or at the end of the call.
constexpr size_t kMaxStreamLineBytes = 16 << 10;

struct HostState {
  HostMemory blocks{};
  Vars vars{};
  uint64_t input = 0;  // handle of the input block
  uint64_t inputLength = 0;
  uint64_t outputAddr = 0;
  uint64_t outputLength = 0;
  uint64_t errorHandle = 0;
  std::optional<std::string> errorText{};  // what the plug-in passed to error_set
  std::string hostError{};                 // why a host function failed the call
  JS::PersistentRootedObject* memory = nullptr;  // the exported memory, when any
  log::Logger logger{};
  std::string stdoutLine{};
  std::string stderrLine{};

  // Clears the blocks of the last call and places the input.
  Error BeginCall(std::span<const uint8_t> in);
  // Logs what is left of unfinished lines.
  void FlushStreams();
  void Write(int fd, std::span<const uint8_t> bytes);
};

// The host of the plug-in whose code runs on this thread, for the duration
// of an instantiation or a call.
HostState* ActiveHost();
class ActiveScope {
 public:
  explicit ActiveScope(HostState* h);
  ~ActiveScope();
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  HostState* previous_;
};

struct HostFunction {
  const char* name;
  JSNative native;
  unsigned nargs;
};

// The "extism:host/env" function of that name, or null.
const HostFunction* FindEnvFunction(std::string_view name);
// The "wasi_snapshot_preview1" function of that name; a function the host
// does not implement answers ENOSYS (EBADF for descriptor and path calls).
HostFunction WasiFunction(std::string_view name);

// Host functions return errors as values; this turns them into an engine
// error (and remembers the text for the call's result), and keeps every C++
// exception from crossing engine frames.
template <Error (*Fn)(JSContext*, HostState&, const JS::CallArgs&)>
bool Native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  HostState* h = ActiveHost();
  if (h == nullptr) {
    JS_ReportErrorASCII(cx, "wasm host function called outside a plug-in call");
    return false;
  }
  try {
    Error err = Fn(cx, *h, args);
    if (!err) return true;
    if (h->hostError.empty()) h->hostError = err.Message();
    JS_ReportErrorUTF8(cx, "%s", err.Message().c_str());
    return false;
  } catch (const std::exception& e) {
    JS_ReportErrorASCII(cx, "wasm host function failed: %s", e.what());
    return false;
  } catch (...) {
    JS_ReportErrorASCII(cx, "wasm host function failed");
    return false;
  }
}

// Arguments as the plug-in passed them: i64 arrives as a BigInt, i32 as a
// number.
uint64_t ArgU64(const JS::CallArgs& args, unsigned i);
uint32_t ArgU32(const JS::CallArgs& args, unsigned i);
Error ReturnU64(JSContext* cx, const JS::CallArgs& args, uint64_t v);

}  // namespace velmora::wasmhost
