// The "extism:host/env" imports: input, output, errors, memory blocks,
// configuration, variables, logging and HTTP.
#include <js/BigInt.h>
#include <js/CallArgs.h>
#include <js/ErrorReport.h>

#include <cstring>

#include "lib/json/json.hpp"
#include "lib/wasmhost/host.hpp"

namespace velmora::wasmhost {
namespace {

// One slot per thread, set by ActiveScope and read by Native to find the state a host function
// works on.
thread_local HostState* tActive = nullptr;

std::string asText(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Error outside(const char* what, uint64_t addr) {
  return Error::New(std::string("wasm plug-in ") + what + " outside its memory blocks at address " +
                    std::to_string(addr));
}

// The content of a block the plug-in names by handle; handle 0 is empty.
Result<std::string> blockText(const HostState& h, uint64_t handle, const char* what) {
  // Zero is answered before the lookup, so an absent argument reads as empty text while an unknown
  // handle fails the call.
  if (handle == 0) return std::string();
  auto b = h.blocks.Block(handle);
  if (!b) return Error::New(std::string("wasm plug-in ") + what + " is not a memory block (" + std::to_string(handle) + ")");
  return asText(*b);
}

Error inputLength(JSContext* cx, HostState& h, const JS::CallArgs& a) { return ReturnU64(cx, a, h.inputLength); }

Error inputOffset(JSContext* cx, HostState& h, const JS::CallArgs& a) { return ReturnU64(cx, a, h.input); }

Error inputLoadU8(JSContext*, HostState& h, const JS::CallArgs& a) {
  uint64_t off = ArgU64(a, 0);
  uint8_t b = 0;
  // The offset is checked against the input length first, since Load is given only an address and
  // not where the input ends. The check also keeps the sum from running past the input block.
  if (off >= h.inputLength || !h.blocks.Load(h.input + off, &b, 1)) {
    return Error::New("wasm plug-in read past the end of its input at offset " + std::to_string(off));
  }
  a.rval().setInt32(b);
  return Error();
}

Error inputLoadU64(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  uint64_t off = ArgU64(a, 0);
  uint8_t b[8];
  // The room left is found by subtraction, because off + 8 could wrap for a huge offset; the first
  // test keeps the subtraction from going below zero. With an input of 10 bytes, offset 2 leaves 8
  // and passes, while offset 3 leaves 7 and fails.
  if (off >= h.inputLength || h.inputLength - off < 8 || !h.blocks.Load(h.input + off, b, 8)) {
    return Error::New("wasm plug-in read past the end of its input at offset " + std::to_string(off));
  }
  uint64_t v = 0;
  std::memcpy(&v, b, 8);  // little-endian, as the plug-in's memory
  return ReturnU64(cx, a, v);
}

// Past the limit the call fails, naming the limit to raise, rather than
// handing the plug-in a null block it may not check.
Error alloc(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  const uint64_t length = ArgU64(a, 0);
  const uint64_t handle = h.blocks.Alloc(length);
  // A zero handle counts as failure only when bytes were asked for; for a zero length it is
  // returned as it is.
  if (handle == 0 && length > 0) {
    return Error::New("wasm plug-in allocation of " + std::to_string(length) + " bytes would exceed the host memory limit of " +
                      std::to_string(h.blocks.Limit()) + " bytes (maxHostMemoryBytes)");
  }
  return ReturnU64(cx, a, handle);
}

Error freeBlock(JSContext*, HostState& h, const JS::CallArgs& a) {
  h.blocks.Free(ArgU64(a, 0));
  return Error();
}

Error length(JSContext* cx, HostState& h, const JS::CallArgs& a) { return ReturnU64(cx, a, h.blocks.Length(ArgU64(a, 0))); }

Error loadU8(JSContext*, HostState& h, const JS::CallArgs& a) {
  uint64_t addr = ArgU64(a, 0);
  uint8_t b = 0;
  if (!h.blocks.Load(addr, &b, 1)) return outside("read", addr);
  a.rval().setInt32(b);
  return Error();
}

Error loadU64(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  uint64_t addr = ArgU64(a, 0);
  uint64_t v = 0;
  // The eight bytes are copied as they lie in the block, and storeU64 writes them the same way, so
  // a stored value reads back unchanged.
  if (!h.blocks.Load(addr, &v, 8)) return outside("read", addr);
  return ReturnU64(cx, a, v);
}

Error storeU8(JSContext*, HostState& h, const JS::CallArgs& a) {
  uint64_t addr = ArgU64(a, 0);
  // Only the low byte is kept: 0x1FF stores 0xFF.
  auto b = static_cast<uint8_t>(ArgU32(a, 1));
  if (!h.blocks.Store(addr, &b, 1)) return outside("wrote", addr);
  return Error();
}

Error storeU64(JSContext*, HostState& h, const JS::CallArgs& a) {
  uint64_t addr = ArgU64(a, 0);
  uint64_t v = ArgU64(a, 1);
  if (!h.blocks.Store(addr, &v, 8)) return outside("wrote", addr);
  return Error();
}

Error outputSet(JSContext*, HostState& h, const JS::CallArgs& a) {
  uint64_t addr = ArgU64(a, 0), len = ArgU64(a, 1);
  // Only the address and length are recorded, after the range is checked; no bytes are copied
  // here. A later call replaces the range, and a failed one leaves the earlier range in place.
  if (!h.blocks.Range(addr, len)) return outside("set its output", addr);
  h.outputAddr = addr;
  h.outputLength = len;
  return Error();
}

Error errorSet(JSContext*, HostState& h, const JS::CallArgs& a) {
  uint64_t handle = ArgU64(a, 0);
  // Handle 0 withdraws an earlier error. Resetting the optional keeps "no error" distinct from an
  // error whose text is empty.
  if (handle == 0) {
    h.errorHandle = 0;
    h.errorText.reset();
    return Error();
  }
  // The text is copied out now, so it no longer depends on what the plug-in does with the block.
  // If the handle is bad, the error set before stays.
  auto text = blockText(h, handle, "error");
  if (!text) return text.error();
  h.errorHandle = handle;
  h.errorText = std::move(text).value();
  return Error();
}

Error errorGet(JSContext* cx, HostState& h, const JS::CallArgs& a) { return ReturnU64(cx, a, h.errorHandle); }

// No configuration values are given to plug-ins.
Error configGet(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  // The key is still resolved, so a bad handle fails the call even though the answer is 0 for any
  // key.
  auto key = blockText(h, ArgU64(a, 0), "config key");
  if (!key) return key.error();
  return ReturnU64(cx, a, 0);
}

Error varGet(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  auto key = blockText(h, ArgU64(a, 0), "var key");
  if (!key) return key.error();
  const auto* value = h.vars.Get(*key);
  // An unknown variable is an ordinary answer, handle 0. A found value must be placed in a block
  // first, since the plug-in reaches host data by handle.
  if (value == nullptr) return ReturnU64(cx, a, 0);
  uint64_t handle = h.blocks.Place(*value);
  if (handle == 0) return Error::New("wasm plug-in host memory is full");
  return ReturnU64(cx, a, handle);
}

Error varSet(JSContext*, HostState& h, const JS::CallArgs& a) {
  auto key = blockText(h, ArgU64(a, 0), "var key");
  if (!key) return key.error();
  auto value = blockText(h, ArgU64(a, 1), "var value");
  if (!value) return value.error();
  // A value handle of 0 arrives here as an empty span. BeginCall leaves vars alone, so what is set
  // here can be read in later calls on the same HostState.
  return h.vars.Set(*key, std::span(reinterpret_cast<const uint8_t*>(value->data()), value->size()));
}

// The level is a template argument so that each level gives its own function, which Native can
// wrap for the table.
template <log::Level L>
Error logAt(JSContext*, HostState& h, const JS::CallArgs& a) {
  auto text = blockText(h, ArgU64(a, 0), "log message");
  if (!text) return text.error();
  h.logger.Log(L, *text);
  return Error();
}

// Below every level the logger has.
Error logTrace(JSContext*, HostState& h, const JS::CallArgs& a) {
  // Nothing is logged, but a bad handle fails the call just as it does at the other levels.
  auto text = blockText(h, ArgU64(a, 0), "log message");
  return text ? Error() : text.error();
}

// The plug-in interface counts trace 0, debug 1, info 2, warn 3, error 4;
// plug-ins skip messages below the level.
Error getLogLevel(JSContext*, HostState&, const JS::CallArgs& a) {
  int level = 2;
  switch (log::CurrentLevel()) {
    case log::Level::Debug:
      level = 1;
      break;
    case log::Level::Info:
      level = 2;
      break;
    case log::Level::Warn:
      level = 3;
      break;
    case log::Level::Error:
      level = 4;
      break;
  }
  a.rval().setInt32(level);
  return Error();
}

// Plug-ins are allowed no hosts, so every request fails.
Error httpRequest(JSContext*, HostState& h, const JS::CallArgs& a) {
  auto req = blockText(h, ArgU64(a, 0), "HTTP request");
  if (!req) return req.error();
  // The request is decoded only to name its URL in the error. A body that is not JSON, not a map
  // or without a string url still gets the same refusal, with this placeholder.
  std::string url = "(no url)";
  if (auto v = json::Decode(*req); v && v->Is(Kind::Map)) {
    if (const Value* u = v->AsMap().Find("url"); u != nullptr && u->Is(Kind::String)) url = u->AsString();
  }
  return Error::New("wasm plug-in HTTP request to " + url + " is not allowed: no hosts are allowed");
}

Error httpStatusCode(JSContext*, HostState&, const JS::CallArgs& a) {
  a.rval().setInt32(0);
  return Error();
}

Error httpHeaders(JSContext* cx, HostState&, const JS::CallArgs& a) { return ReturnU64(cx, a, 0); }

// Import names with their wrapped functions and argument counts. Native supplies the active
// HostState and turns a returned Error into an engine error. Both length names share one
// implementation.
const HostFunction kEnv[] = {
    {"input_length", &Native<inputLength>, 0},
    {"input_offset", &Native<inputOffset>, 0},
    {"input_load_u8", &Native<inputLoadU8>, 1},
    {"input_load_u64", &Native<inputLoadU64>, 1},
    {"alloc", &Native<alloc>, 1},
    {"free", &Native<freeBlock>, 1},
    {"length", &Native<length>, 1},
    {"length_unsafe", &Native<length>, 1},
    {"load_u8", &Native<loadU8>, 1},
    {"load_u64", &Native<loadU64>, 1},
    {"store_u8", &Native<storeU8>, 2},
    {"store_u64", &Native<storeU64>, 2},
    {"output_set", &Native<outputSet>, 2},
    {"error_set", &Native<errorSet>, 1},
    {"error_get", &Native<errorGet>, 0},
    {"config_get", &Native<configGet>, 1},
    {"var_get", &Native<varGet>, 1},
    {"var_set", &Native<varSet>, 2},
    {"log_info", &Native<logAt<log::Level::Info>>, 1},
    {"log_debug", &Native<logAt<log::Level::Debug>>, 1},
    {"log_warn", &Native<logAt<log::Level::Warn>>, 1},
    {"log_error", &Native<logAt<log::Level::Error>>, 1},
    {"log_trace", &Native<logTrace>, 1},
    {"get_log_level", &Native<getLogLevel>, 0},
    {"http_request", &Native<httpRequest>, 2},
    {"http_status_code", &Native<httpStatusCode>, 0},
    {"http_headers", &Native<httpHeaders>, 0},
};

}  // namespace

HostState* ActiveHost() { return tActive; }

// Scopes may nest: each remembers the host active before it and puts it back on leaving. They must
// therefore end in reverse order, on the thread that opened them.
ActiveScope::ActiveScope(HostState* h) : previous_(tActive) { tActive = h; }
ActiveScope::~ActiveScope() { tActive = previous_; }

const HostFunction* FindEnvFunction(std::string_view name) {
  for (const auto& f : kEnv) {
    // Points into the static table, so the result stays valid for the life of the program.
    if (name == f.name) return &f;
  }
  return nullptr;
}

// A missing argument, or one of another type, reads as 0. A 32-bit number is sign-extended, so -1
// becomes 0xFFFFFFFFFFFFFFFF; ArgU32 cuts that back to 0xFFFFFFFF, the original bits.
uint64_t ArgU64(const JS::CallArgs& args, unsigned i) {
  if (i >= args.length()) return 0;
  const JS::Value& v = args[i];
  if (v.isBigInt()) return JS::ToBigUint64(v.toBigInt());
  if (v.isInt32()) return static_cast<uint64_t>(static_cast<int64_t>(v.toInt32()));
  if (v.isDouble()) {
    // Only a plug-in that declares a float parameter gets here.
    double d = v.toDouble();
    constexpr double kTwo63 = 9223372036854775808.0;
    // Converting a double outside the int64 range is undefined in C++, so such values give 0. NaN
    // fails both comparisons and gives 0 too. In range the fraction is dropped: 2.9 becomes 2.
    return d >= -kTwo63 && d < kTwo63 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : 0;
  }
  return 0;
}

uint32_t ArgU32(const JS::CallArgs& args, unsigned i) { return static_cast<uint32_t>(ArgU64(args, i)); }

Error ReturnU64(JSContext* cx, const JS::CallArgs& args, uint64_t v) {
  JS::BigInt* b = JS::NumberToBigInt(cx, v);
  // Creating the BigInt allocates and can fail; the result slot is set only once it exists.
  if (b == nullptr) return Error::New("wasm host out of memory");
  args.rval().setBigInt(b);
  return Error();
}

Error HostState::BeginCall(std::span<const uint8_t> in) {
  // The blocks are reset before the input is placed, or the input would be cleared with them. The
  // output range and error handle refer to the old blocks, so they are cleared as well.
  blocks.Reset();
  outputAddr = outputLength = 0;
  errorHandle = 0;
  errorText.reset();
  hostError.clear();
  inputLength = in.size();
  input = blocks.Place(in);
  // An empty input may have handle 0; only a non-empty one without a handle means that it did not
  // fit.
  if (input == 0 && !in.empty()) {
    return Error::New("wasm plug-in input of " + std::to_string(in.size()) + " bytes exceeds the host memory limit of " +
                      std::to_string(blocks.Limit()) + " bytes (maxHostMemoryBytes)");
  }
  return Error();
}

void HostState::Write(int fd, std::span<const uint8_t> bytes) {
  // Partial lines stay in these buffers between writes, one per stream. Any descriptor other than
  // 2 counts as standard output.
  std::string& line = fd == 2 ? stderrLine : stdoutLine;
  for (uint8_t c : bytes) {
    // The length is tested before the byte is added, so no buffer grows past the limit. A line of
    // 16385 bytes is logged as 16384 and then 1, while one of exactly 16384 and its newline is
    // logged once. A newline ends the line and is not stored; another byte starts the next piece.
    if (c == '\n' || line.size() >= kMaxStreamLineBytes) {
      logger.Log(fd == 2 ? log::Level::Warn : log::Level::Info, line, {{"stream", fd == 2 ? "stderr" : "stdout"}});
      line.clear();
      if (c == '\n') continue;
    }
    line += static_cast<char>(c);
  }
}

void HostState::FlushStreams() {
  if (!stdoutLine.empty()) logger.Info(stdoutLine, {{"stream", "stdout"}});
  if (!stderrLine.empty()) logger.Warn(stderrLine, {{"stream", "stderr"}});
  // Cleared after logging, so a second flush does not repeat the text and the next call starts
  // with empty lines.
  stdoutLine.clear();
  stderrLine.clear();
}

}  // namespace velmora::wasmhost
