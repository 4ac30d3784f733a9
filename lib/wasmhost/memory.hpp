// The host side of the plug-in interface: memory blocks that plug-ins
// allocate and address through the host, and the variables that outlive a
// call. Independent of the WebAssembly engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace velmora::wasmhost {

// Default limits (each plug-in may set its own): all blocks of one call
// together, input included; keys and values of a plug-in's variables
// together. Their errors name the manifest keys, which are the parameter
// keys of script.wasm.
constexpr uint64_t kMaxHostMemoryBytes = uint64_t{64} << 20;
constexpr uint64_t kMaxVarBytes = uint64_t{1} << 20;

// Blocks live in one address space; a block's handle is the address of its
// first byte, and handle 0 means none. Any address inside the space can be
// loaded and stored, as plug-ins walk a block by adding offsets to its
// handle. Reset clears everything between calls.
class HostMemory {
 public:
  explicit HostMemory(uint64_t limit = kMaxHostMemoryBytes) : limit_(limit) {}
  uint64_t Limit() const { return limit_; }
  void SetLimit(uint64_t limit) { limit_ = limit; }
  // 0 for an empty block or when the space would grow past its limit.
  uint64_t Alloc(uint64_t length);
  // A new block holding bytes (0 when empty or past the limit).
  uint64_t Place(std::span<const uint8_t> bytes);
  void Free(uint64_t handle);
  // 0 when handle is not a live block.
  uint64_t Length(uint64_t handle) const;
  // The bytes from addr on, when all of them lie in the space.
  std::optional<std::span<const uint8_t>> Range(uint64_t addr, uint64_t length) const;
  // The content of a live block.
  std::optional<std::span<const uint8_t>> Block(uint64_t handle) const;
  bool Load(uint64_t addr, void* out, size_t n) const;
  bool Store(uint64_t addr, const void* in, size_t n);
  void Reset();
  uint64_t Used() const { return data_.size(); }

 private:
  static constexpr uint64_t kBase = 1;  // keeps 0 free for "none"
  uint64_t limit_;
  std::vector<uint8_t> data_;           // address a is data_[a - kBase]
  std::unordered_map<uint64_t, uint64_t> blocks_;  // live handle -> length
};

// Variables by name, kept across calls, bounded in total size.
class Vars {
 public:
  explicit Vars(uint64_t limit = kMaxVarBytes) : limit_(limit) {}
  void SetLimit(uint64_t limit) { limit_ = limit; }
  const std::vector<uint8_t>* Get(const std::string& key) const;
  // An empty value removes the key.
  Error Set(const std::string& key, std::span<const uint8_t> value);

 private:
  std::map<std::string, std::vector<uint8_t>, std::less<>> vars_;
  uint64_t bytes_ = 0;
  uint64_t limit_;
};

}  // namespace velmora::wasmhost
