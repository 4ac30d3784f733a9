// Plug-ins on SpiderMonkey's WebAssembly engine, driven through the
// engine's own WebAssembly API (Module, Instance) from C++.
#include "lib/wasmhost/plugin.hpp"

#include <fcntl.h>
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/fmt/fmt.hpp"
#include "lib/jsengine/script.hpp"
#include "lib/wasmhost/host.hpp"

namespace velmora::wasmhost {
namespace {

constexpr size_t kMaxModuleBytes = size_t{256} << 20;
constexpr const char* kEnvModule = "extism:host/env";
constexpr const char* kWasiModule = "wasi_snapshot_preview1";

// Reads to the end of the file instead of asking for its size first, so the limit applies to the
// bytes that really arrive.
Result<Bytes> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  Bytes out;
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    // Tested before the bytes are added, so out never grows past the limit; a file of exactly
    // 268435456 bytes still passes.
    if (out.size() + static_cast<size_t>(n) > kMaxModuleBytes) {
      ::close(fd);
      return Error::New("read " + path + ": larger than " + std::to_string(kMaxModuleBytes) + " bytes");
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Error pending(JSContext* cx, std::string_view prefix, std::string_view fallback) {
  return Error::New(std::string(prefix) + jsengine::TakeException(cx, fallback));
}

// False has two meanings: the lookup threw and left an exception pending, or the value is no
// string and nothing is pending. Callers therefore report through pending, which brings a fallback
// text.
bool getString(JSContext* cx, JS::HandleObject obj, const char* key, std::string& out) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, key, &v) || !v.isString()) return false;
  return jsengine::StringToUtf8(cx, v.toString(), out);
}

// Fails in the same two ways as getString, so a caller that words its own error has to clear a
// pending exception itself.
bool getObject(JSContext* cx, JS::HandleObject obj, const char* key, JS::MutableHandleObject out) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, key, &v) || !v.isObject()) return false;
  out.set(&v.toObject());
  return true;
}

// The namespace object for one import module, made on first use.
JSObject* importNamespace(JSContext* cx, JS::HandleObject imports, const char* module) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, imports, module, &v)) return nullptr;
  if (v.isObject()) return &v.toObject();
  JS::RootedObject ns(cx, JS_NewPlainObject(cx));
  if (!ns || !JS_DefineProperty(cx, imports, module, ns, JSPROP_ENUMERATE)) return nullptr;
  return ns;
}

}  // namespace

// Created, used and destroyed on the engine thread only.
struct PluginState {
  // Persistent roots register with the context, so they need it here and must be gone before it is
  // destroyed.
  explicit PluginState(JSContext* cx)
      : global(cx), exports(cx), memory(cx), module(cx), imports(cx), instanceCtor(cx) {}
  JS::PersistentRootedObject global;
  // Set by instantiate. memory stays null when the module exports none, which is no error until a
  // WASI function needs it.
  JS::PersistentRootedObject exports;
  JS::PersistentRootedObject memory;
  // Held from compiling to instantiating, which run as separate steps.
  JS::PersistentRootedObject module, imports, instanceCtor;
  HostState host;
};

struct Plugin::Impl {
  std::unique_ptr<jsengine::EngineThread> thread;
  std::chrono::milliseconds timeLimit{};
  std::string path;
  std::unique_ptr<PluginState> state;

  ~Impl() {
    // Left to the member destructors, the roots would be released on whichever thread drops the
    // plug-in. state is null when loading failed before compile made it.
    if (thread && state) thread->Run([this](JSContext*) { state.reset(); });
  }

  std::string where() const { return "wasm plug-in " + path + ": "; }

  // A step of starting the plug-in that ran into the time limit.
  Error startTimedOut(JSContext* cx, std::string_view step) {
    // Script stopped by an interrupt can fail with no exception set, hence the test. One left
    // pending would disturb the next use of the context.
    if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
    return Error::Wrap(where() + std::string(step) + " exceeded its time limit of " + std::to_string(timeLimit.count()) +
                           " ms%w",
                       jsengine::TimeLimitExceeded());
  }

  // Compiling runs without a time limit (the engine cannot interrupt it, and
  // it ends); everything that runs plug-in code has one.
  Error compile(JSContext* cx, const Bytes& wasm, const Manifest& m) {
    // Stored in the member before anything can fail, so that the destructor releases the roots on
    // the engine thread after an early return too.
    state = std::make_unique<PluginState>(cx);
    PluginState& st = *state;
    st.host.logger = m.logger;
    // Both limits must be in place before instantiate, since a start function can already allocate
    // blocks and set variables.
    st.host.blocks.SetLimit(m.maxHostMemoryBytes);
    st.host.vars.SetLimit(m.maxVarBytes);
    st.global = JS_NewGlobalObject(cx, jsengine::GlobalClass(), nullptr, JS::FireOnNewGlobalHook, JS::RealmOptions());
    if (!st.global) return pending(cx, "", "javascript engine failed to make a global object");
    // Objects made from here on belong to the new global's realm; the later steps enter the same
    // realm before they touch them.
    JSAutoRealm realm(cx, st.global);
    if (!JS::InitRealmStandardClasses(cx)) return pending(cx, "", "javascript engine failed to set up its globals");
    JS::RootedObject ns(cx), moduleCtor(cx), instanceCtor(cx);
    if (!getObject(cx, st.global, "WebAssembly", &ns) || !getObject(cx, ns, "Module", &moduleCtor) ||
        !getObject(cx, ns, "Instance", &instanceCtor)) {
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      return Error::New("WebAssembly is not available in this engine build");
    }

    JS::RootedObject buffer(cx, JS::NewArrayBuffer(cx, wasm.size()));
    if (!buffer) return pending(cx, where(), "out of memory");
    {
      // The data pointer holds only while no garbage collection can run. The scope ends right
      // after the copy because constructing the module may collect.
      JS::AutoCheckCannotGC nogc;
      bool shared = false;
      std::memcpy(JS::GetArrayBufferData(buffer, &shared, nogc), wasm.data(), wasm.size());
    }
    JS::RootedValueArray<1> args(cx);
    args[0].setObject(*buffer);
    JS::RootedValue ctor(cx, JS::ObjectValue(*moduleCtor));
    JS::RootedObject module(cx);
    if (!JS::Construct(cx, ctor, JS::HandleValueArray(args), &module)) return pending(cx, where(), "compile failed");

    JS::RootedObject imports(cx, JS_NewPlainObject(cx));
    if (!imports) return pending(cx, where(), "out of memory");
    // Checked before instantiation, so that an unsupported import is reported by name in the
    // host's words and no plug-in code has run yet.
    if (Error err = bindImports(cx, moduleCtor, module, imports, m.enableWasi, where())) return err;
    // The local roots end with this step, and instantiate runs as a separate one, so the three
    // objects move into the persistent roots.
    st.module = module;
    st.imports = imports;
    st.instanceCtor = instanceCtor;
    return Error();
  }

  // Runs the module's start function, which may already call the host.
  Error instantiate(JSContext* cx) {
    PluginState& st = *state;
    JSAutoRealm realm(cx, st.global);
    // Opened before Construct, because the start function runs inside it.
    ActiveScope active(&st.host);
    JS::RootedValueArray<2> args(cx);
    args[0].setObject(*st.module);
    args[1].setObject(*st.imports);
    JS::RootedValue ctor(cx, JS::ObjectValue(*st.instanceCtor));
    JS::RootedObject instance(cx);
    const bool ok = JS::Construct(cx, ctor, JS::HandleValueArray(args), &instance);
    st.host.FlushStreams();
    // Dropped on success and failure alike, since only this step needs them. This also means
    // instantiate can run just once per state: a second run would dereference null.
    st.module = nullptr;
    st.imports = nullptr;
    st.instanceCtor = nullptr;
    if (!ok) {
      // Asked before the exception is looked at, so that a time-out comes back wrapping
      // TimeLimitExceeded and not as a plain instantiation failure.
      if (thread->TimedOut()) return startTimedOut(cx, "start function");
      return pending(cx, where(), "instantiation failed");
    }
    if (!getObject(cx, instance, "exports", &st.exports)) return pending(cx, where(), "instance has no exports");
    JS::RootedObject memory(cx);
    if (getObject(cx, st.exports, "memory", &memory)) {
      st.memory = memory;
      // Points at the field inside the heap-allocated state, which stays put for the life of the
      // plug-in, so the pointer does not go stale.
      st.host.memory = &st.memory;
    }
    return Error();
  }

  // Every import must be a function the host provides.
  Error bindImports(JSContext* cx, JS::HandleObject moduleCtor, JS::HandleObject module, JS::HandleObject imports,
                    bool wasi, const std::string& where) {
    // Lists the imports by calling WebAssembly.Module.imports(module), which gives one object with
    // module, name and kind per import. A function import random_get of wasi_snapshot_preview1
    // ends up as imports["wasi_snapshot_preview1"]["random_get"], the shape the Instance
    // constructor expects.
    JS::RootedValue fn(cx), list(cx), self(cx, JS::ObjectValue(*moduleCtor));
    JS::RootedValueArray<1> args(cx);
    args[0].setObject(*module);
    if (!JS_GetProperty(cx, moduleCtor, "imports", &fn) ||
        !JS::Call(cx, self, fn, JS::HandleValueArray(args), &list) || !list.isObject()) {
      return pending(cx, where, "imports cannot be listed");
    }
    JS::RootedObject array(cx, &list.toObject());
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx, array, &n)) return pending(cx, where, "imports cannot be listed");
    for (uint32_t i = 0; i < n; ++i) {
      JS::RootedValue entry(cx);
      if (!JS_GetElement(cx, array, i, &entry) || !entry.isObject()) return pending(cx, where, "imports cannot be read");
      JS::RootedObject e(cx, &entry.toObject());
      std::string mod, name, kind;
      if (!getString(cx, e, "module", mod) || !getString(cx, e, "name", name) || !getString(cx, e, "kind", kind)) {
        return pending(cx, where, "imports cannot be read");
      }
      const std::string what = mod + "." + name;
      // Comes before the module name is looked at, so a memory, table or global is refused even
      // under a module name the host knows.
      if (kind != "function") return Error::New(where + "imports the " + kind + " " + what + ", which the host does not provide");
      HostFunction f{};
      if (mod == kEnvModule) {
        const HostFunction* env = FindEnvFunction(name);
        // An unknown name fails the load here, while WasiFunction answers any name with at least a
        // stub that returns an error number.
        if (env == nullptr) return Error::New(where + "imports unknown host function " + what);
        f = *env;
      } else if (mod == kWasiModule) {
        if (!wasi) return Error::New(where + "imports " + what + ", but WASI is not enabled");
        f = WasiFunction(name);
      } else {
        return Error::New(where + "imports " + what + " from a module the host does not provide");
      }
      JS::RootedObject nsObj(cx, importNamespace(cx, imports, mod.c_str()));
      if (!nsObj) return pending(cx, where, "imports cannot be bound");
      JSFunction* native = JS_NewFunction(cx, f.native, f.nargs, 0, name.c_str());
      if (native == nullptr) return pending(cx, where, "imports cannot be bound");
      // Rooted at once, because defining the property can collect garbage and nothing else refers
      // to the new function yet.
      JS::RootedObject nativeObj(cx, JS_GetFunctionObject(native));
      if (!JS_DefineProperty(cx, nsObj, name.c_str(), nativeObj, JSPROP_ENUMERATE)) {
        return pending(cx, where, "imports cannot be bound");
      }
    }
    return Error();
  }

  // The export by name; null when there is none or it is no function.
  bool exportedFunction(JSContext* cx, std::string_view name, JS::MutableHandleValue fn) {
    JS::RootedString s(cx, jsengine::StringFromUtf8(cx, name));
    JS::RootedId id(cx);
    if (!s || !JS_StringToId(cx, s, &id) || !JS_GetPropertyById(cx, state->exports, id, fn)) {
      // Callers treat false as an absent export and carry on, so no exception may stay behind.
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      return false;
    }
    return fn.isObject() && JS::IsCallable(&fn.toObject());
  }

  Error callError(JSContext* cx) {
    HostState& h = state->host;
    if (thread->TimedOut()) {
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      return Error::Wrap("plug-in exceeded its time limit of " + std::to_string(timeLimit.count()) + " ms%w",
                         jsengine::TimeLimitExceeded());
    }
    // Taken even when its text is not used, as the two checks below may prefer another message.
    std::string trap = jsengine::TakeException(cx, "wasm plug-in call failed");
    // The plug-in's own word comes first, then a host function's.
    if (h.errorText) return Error::New(*h.errorText);
    if (!h.hostError.empty()) return Error::New(h.hostError);
    return Error::New(trap);
  }

  // One of the exports that set up a runtime before the first call:
  // _initialize (WASI reactors), hs_init (the Haskell runtime, which refuses
  // every call until it ran). Absent ones are skipped.
  Error initialize(JSContext* cx, const char* name) {
    JSAutoRealm realm(cx, state->global);
    JS::RootedValue fn(cx);
    if (!exportedFunction(cx, name, &fn)) return Error();
    HostState& h = state->host;
    // Each initializer is a call of its own, with empty input.
    if (Error err = h.BeginCall({})) return err;
    ActiveScope active(&h);
    JS::RootedValueArray<2> argv(cx);
    argv[0].setInt32(0);  // hs_init(argc 0, argv null), as the reference host calls it
    argv[1].setInt32(0);
    const bool hs = std::string_view(name) == "hs_init";
    JS::RootedValue rv(cx);
    bool ok = JS::Call(cx, JS::UndefinedHandleValue, fn, hs ? JS::HandleValueArray(argv) : JS::HandleValueArray::empty(),
                       &rv);
    h.FlushStreams();
    if (!ok) {
      if (thread->TimedOut()) return startTimedOut(cx, name);
      return callError(cx);
    }
    // An initializer that returns normally but has set an error text still fails the load.
    if (h.errorText) return Error::New(*h.errorText);
    return Error();
  }

  Result<Bytes> call(JSContext* cx, std::string_view function, std::span<const uint8_t> input) {
    JSAutoRealm realm(cx, state->global);
    HostState& h = state->host;
    JS::RootedValue fn(cx);
    // Looked up before BeginCall, so an unknown name costs no set-up of the host state.
    if (!exportedFunction(cx, function, &fn)) {
      return Error::New("wasm plug-in has no exported function " + fmt::Quote(function));
    }
    if (Error err = h.BeginCall(input)) return err;
    ActiveScope active(&h);
    JS::RootedValue rv(cx);
    bool ok = JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rv);
    h.FlushStreams();
    if (!ok) return callError(cx);
    // An error text wins over any output, even when the export returned normally.
    if (h.errorText) return Error::New(*h.errorText);
    // The plug-in chose both numbers, so they go through the bounds check. Length 0 passes with
    // any address, which makes a plug-in that sets no output bytes return an empty result and not
    // an error.
    auto out = h.blocks.Range(h.outputAddr, h.outputLength);
    if (!out) return Error::New("wasm plug-in output lies outside its memory blocks");
    // Copied, because the span points into the block storage that the next call reuses.
    return Bytes(out->begin(), out->end());
  }
};

Plugin::Plugin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
Plugin::~Plugin() = default;

Result<std::unique_ptr<Plugin>> Plugin::Load(const Manifest& manifest) {
  try {
    // Read before the engine thread starts, so a missing or oversized file costs no thread.
    auto wasm = readFile(manifest.path);
    if (!wasm) return wasm.error();
    auto thread = jsengine::EngineThread::Start();
    if (!thread) return thread.error();
    auto impl = std::make_unique<Impl>();
    impl->thread = std::move(thread).value();
    impl->timeLimit = manifest.timeLimit;
    impl->path = manifest.path;
    if (Error err = impl->thread->Run([&](JSContext* cx) { return impl->compile(cx, *wasm, manifest); })) return err;
    // Every Run gets the whole limit anew: with 500 ms, the start function, _initialize and
    // hs_init may together take up to 1500 ms, compiling not included.
    if (Error err = impl->thread->Run([&](JSContext* cx) { return impl->instantiate(cx); }, impl->timeLimit)) return err;
    // The order matters: _initialize sets up the module's own runtime, which hs_init then builds
    // on.
    for (const char* init : {"_initialize", "hs_init"}) {
      if (Error err = impl->thread->Run([&](JSContext* cx) { return impl->initialize(cx, init); }, impl->timeLimit)) {
        return err;
      }
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<Plugin>(new Plugin(std::move(impl)));
  } catch (const std::exception& e) {
    return Error::New(std::string("wasm host: ") + e.what());
  }
}

Result<Bytes> Plugin::Call(std::string_view function, std::span<const uint8_t> input) {
  try {
    return impl_->thread->Run([&](JSContext* cx) { return impl_->call(cx, function, input); }, impl_->timeLimit);
  } catch (const std::bad_alloc&) {
    return Error::New("wasm host: out of memory");
  } catch (const std::exception& e) {
    return Error::New(std::string("wasm host: ") + e.what());
  }
}

}  // namespace velmora::wasmhost
