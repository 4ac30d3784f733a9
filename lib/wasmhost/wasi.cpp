// The "wasi_snapshot_preview1" imports a plug-in typically needs: standard
// output and error into the log, an empty standard input, clocks, random
// bytes, no arguments, no environment, no files.
#include <js/ArrayBuffer.h>
#include <js/CallArgs.h>
#include <js/PropertyAndElement.h>
#include <sys/random.h>

#include <cstring>
#include <ctime>

#include "lib/wasmhost/host.hpp"

namespace velmora::wasmhost {
namespace {

// WASI errno values.
constexpr int32_t kSuccess = 0;
constexpr int32_t kBadf = 8;
constexpr int32_t kFault = 21;
constexpr int32_t kInval = 28;
constexpr int32_t kNosys = 52;
constexpr int32_t kSpipe = 70;

// The plug-in's exported memory, read afresh at every use: growing it
// detaches the buffer seen before.
struct Guest {
  uint8_t* data = nullptr;
  size_t size = 0;

  // Subtracts instead of adding, so the sum cannot wrap. With a size of 65536 and addr 65530, 4
  // bytes fit into the 6 that are left and 8 do not.
  bool ok(uint32_t addr, size_t n) const { return addr <= size && n <= size - addr; }
  bool read32(uint32_t addr, uint32_t& v) const {
    if (!ok(addr, 4)) return false;
    // Copied bytewise because a guest address need not be aligned. The value is in host byte
    // order, which agrees with WebAssembly's on a little-endian machine.
    std::memcpy(&v, data + addr, 4);
    return true;
  }
  bool write32(uint32_t addr, uint32_t v) {
    if (!ok(addr, 4)) return false;
    std::memcpy(data + addr, &v, 4);
    return true;
  }
  bool write64(uint32_t addr, uint64_t v) {
    if (!ok(addr, 8)) return false;
    std::memcpy(data + addr, &v, 8);
    return true;
  }
};

// An Error from here fails the plug-in's whole call, unlike the WASI error numbers, which the
// plug-in receives and may handle. The pointer in the result must not be kept past the current
// host function.
Result<Guest> guestMemory(JSContext* cx, const HostState& h) {
  if (h.memory == nullptr) return Error::New("wasm plug-in uses WASI but exports no memory");
  JS::RootedValue buffer(cx);
  if (!JS_GetProperty(cx, *h.memory, "buffer", &buffer) || !buffer.isObject() ||
      !JS::IsArrayBufferObject(&buffer.toObject())) {
    // The failure is reported as an Error, so the exception must not stay pending beside it.
    if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
    return Error::New("wasm plug-in memory cannot be read");
  }
  Guest g;
  bool shared = false;
  JS::GetArrayBufferLengthAndData(&buffer.toObject(), &g.size, &shared, &g.data);
  return g;
}

// Hands the number to the plug-in as the import's return value; the empty Error tells the host
// that the call goes on.
Error ret(const JS::CallArgs& a, int32_t errnoValue) {
  a.rval().setInt32(errnoValue);
  return Error();
}

bool isStdio(uint32_t fd) { return fd <= 2; }

Error fdWrite(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  uint32_t fd = ArgU32(a, 0), iovs = ArgU32(a, 1), count = ArgU32(a, 2), nwritten = ArgU32(a, 3);
  if (fd != 1 && fd != 2) return ret(a, kBadf);
  auto g = guestMemory(cx, h);
  if (!g) return g.error();
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t buf = 0, len = 0;
    // Each entry is 8 bytes, an address and then a length: with iovs 100 and count 2, the pairs
    // sit at 100 and 108, and lengths 5 and 3 store 8 at nwritten. Pieces before a faulty one have
    // already been written when kFault is returned.
    if (!g->read32(iovs + 8 * i, buf) || !g->read32(iovs + 8 * i + 4, len) || !g->ok(buf, len)) return ret(a, kFault);
    h.Write(static_cast<int>(fd), std::span<const uint8_t>(g->data + buf, len));
    total += len;
  }
  if (!g->write32(nwritten, total)) return ret(a, kFault);
  return ret(a, kSuccess);
}

// Standard input is always at its end.
Error fdRead(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  uint32_t fd = ArgU32(a, 0), nread = ArgU32(a, 3);
  if (fd != 0) return ret(a, kBadf);
  auto g = guestMemory(cx, h);
  if (!g) return g.error();
  // Zero bytes read means end of file, so the buffers in arguments 1 and 2 are not looked at.
  return ret(a, g->write32(nread, 0) ? kSuccess : kFault);
}

Error fdFdstatGet(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  uint32_t fd = ArgU32(a, 0), out = ArgU32(a, 1);
  if (!isStdio(fd)) return ret(a, kBadf);
  auto g = guestMemory(cx, h);
  if (!g) return g.error();
  // Covers the whole 24-byte record once, so none of the writes below can fail. The file type is
  // at offset 0 and the rights at 8; the rest stays zero.
  if (!g->ok(out, 24)) return ret(a, kFault);
  std::memset(g->data + out, 0, 24);
  g->data[out] = 2;  // character device
  // Rights: fd_read (bit 1) for standard input, fd_write (bit 6) otherwise.
  uint64_t rights = fd == 0 ? (uint64_t{1} << 1) : (uint64_t{1} << 6);
  g->write64(out + 8, rights);
  return ret(a, kSuccess);
}

// The standard streams exist but have no position, hence a different error from that for an
// unknown descriptor.
Error fdSeek(JSContext*, HostState&, const JS::CallArgs& a) { return ret(a, isStdio(ArgU32(a, 0)) ? kSpipe : kBadf); }

// Nothing is really closed: a later fd_write to the same descriptor still works.
Error fdClose(JSContext*, HostState&, const JS::CallArgs& a) { return ret(a, isStdio(ArgU32(a, 0)) ? kSuccess : kBadf); }

// For fd_prestat_get this is also the answer that ends a C library's search for preopened
// directories.
Error badf(JSContext*, HostState&, const JS::CallArgs& a) { return ret(a, kBadf); }

Error nosys(JSContext*, HostState&, const JS::CallArgs& a) { return ret(a, kNosys); }

// Enough for args_get and environ_get, because sizesGet has reported zero entries and there is
// nothing to fill in.
Error success(JSContext*, HostState&, const JS::CallArgs& a) { return ret(a, kSuccess); }

// Two counts, both zero: no arguments, no environment.
Error sizesGet(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  auto g = guestMemory(cx, h);
  if (!g) return g.error();
  bool ok = g->write32(ArgU32(a, 0), 0) && g->write32(ArgU32(a, 1), 0);
  return ret(a, ok ? kSuccess : kFault);
}

bool clockOf(uint32_t id, clockid_t& c) {
  switch (id) {
    case 0:
      c = CLOCK_REALTIME;
      return true;
    case 1:
      c = CLOCK_MONOTONIC;
      return true;
    case 2:
      c = CLOCK_PROCESS_CPUTIME_ID;
      return true;
    case 3:
      c = CLOCK_THREAD_CPUTIME_ID;
      return true;
    default:
      return false;
  }
}

// Argument 1, the wanted precision, is ignored; the result address is argument 2, whereas
// clockResGet has it in argument 1.
Error clockTimeGet(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  clockid_t c;
  if (!clockOf(ArgU32(a, 0), c)) return ret(a, kInval);
  timespec ts{};
  clock_gettime(c, &ts);
  auto g = guestMemory(cx, h);
  if (!g) return g.error();
  // Widened before multiplying; 2 s and 5 ns become 2000000005.
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return ret(a, g->write64(ArgU32(a, 2), ns) ? kSuccess : kFault);
}

Error clockResGet(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  clockid_t c;
  if (!clockOf(ArgU32(a, 0), c)) return ret(a, kInval);
  timespec ts{};
  clock_getres(c, &ts);
  auto g = guestMemory(cx, h);
  if (!g) return g.error();
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return ret(a, g->write64(ArgU32(a, 1), ns) ? kSuccess : kFault);
}

Error randomGet(JSContext* cx, HostState& h, const JS::CallArgs& a) {
  uint32_t buf = ArgU32(a, 0), len = ArgU32(a, 1);
  auto g = guestMemory(cx, h);
  if (!g) return g.error();
  // The whole range is checked first, so the loop can write straight into guest memory. getrandom
  // may deliver less than asked for, and the loop then continues behind what is done.
  if (!g->ok(buf, len)) return ret(a, kFault);
  for (uint32_t done = 0; done < len;) {
    ssize_t n = getrandom(g->data + buf + done, len - done, 0);
    if (n <= 0) return Error::New("wasm host could not read random bytes");
    done += static_cast<uint32_t>(n);
  }
  return ret(a, kSuccess);
}

// Leaving the process is not the plug-in's to do: the call fails.
Error procExit(JSContext*, HostState&, const JS::CallArgs& a) {
  return Error::New("wasm plug-in exited with code " + std::to_string(static_cast<int32_t>(ArgU32(a, 0))));
}

const HostFunction kWasi[] = {
    {"fd_write", &Native<fdWrite>, 4},
    {"fd_read", &Native<fdRead>, 4},
    {"fd_fdstat_get", &Native<fdFdstatGet>, 2},
    {"fd_seek", &Native<fdSeek>, 4},
    {"fd_close", &Native<fdClose>, 1},
    {"fd_prestat_get", &Native<badf>, 2},
    {"fd_prestat_dir_name", &Native<badf>, 3},
    {"environ_sizes_get", &Native<sizesGet>, 2},
    {"environ_get", &Native<success>, 2},
    {"args_sizes_get", &Native<sizesGet>, 2},
    {"args_get", &Native<success>, 2},
    {"clock_time_get", &Native<clockTimeGet>, 3},
    {"clock_res_get", &Native<clockResGet>, 2},
    {"random_get", &Native<randomGet>, 2},
    {"sched_yield", &Native<success>, 0},
    {"proc_exit", &Native<procExit>, 1},
};

}  // namespace

// Names outside the table are still bound, so a module that merely links against more of WASI can
// load. Calling path_open then returns 8 and poll_oneoff 52. Runs while imports are bound, not per
// call, so a linear search is enough.
HostFunction WasiFunction(std::string_view name) {
  for (const auto& f : kWasi) {
    if (name == f.name) return f;
  }
  if (name.starts_with("fd_") || name.starts_with("path_")) return HostFunction{"badf", &Native<badf>, 0};
  return HostFunction{"nosys", &Native<nosys>, 0};
}

}  // namespace velmora::wasmhost
