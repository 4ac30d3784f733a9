// A WebAssembly plug-in following the Extism plug-in interface: the host
// hands it input bytes and takes its output bytes through the
// "extism:host/env" imports, optionally with WASI. One compiled module and
// one instance per Plugin; the instance keeps its memory, globals and
// variables from call to call.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"
#include "lib/log/log.hpp"

namespace velmora::wasmhost {

struct Manifest {
  std::string path{};  // the module file, read once
  bool enableWasi = false;
  // Bounds each call, and each step of starting the plug-in: the start
  // function, _initialize, hs_init (zero: no limit).
  std::chrono::milliseconds timeLimit{};
  // Host memory blocks of one call, and the variables (manifest keys
  // maxHostMemoryBytes and maxVarBytes).
  uint64_t maxHostMemoryBytes = uint64_t{64} << 20;
  uint64_t maxVarBytes = uint64_t{1} << 20;
  // Where the plug-in's log calls and WASI standard output go.
  log::Logger logger{};
};

class Plugin {
 public:
  // Reads, compiles and instantiates; calls _initialize and then hs_init
  // (the Haskell runtime's, with no arguments: argc 0, argv null) when
  // exported.
  static Result<std::unique_ptr<Plugin>> Load(const Manifest& manifest);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Calls an export with the input; the output, or the error the plug-in
  // set, or the trap. The export's return code is not examined. Safe from
  // any thread; calls take turns.
  Result<Bytes> Call(std::string_view function, std::span<const uint8_t> input);

  struct Impl;

 private:
  explicit Plugin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::wasmhost
