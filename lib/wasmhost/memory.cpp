/*
 * Keeps the blocks of a call in one growing byte vector beside a table of live handles, and the
 * variables in a map with a running byte total. Each block is appended, so its handle is the base
 * plus the vector's old size, and growth may move the bytes: a span from Range or Block is good
 * only until the next Alloc. Free drops just the table entry; the bytes stay addressable and count
 * toward the limit until Reset.
 */
#include "lib/wasmhost/memory.hpp"

#include <cstring>

namespace velmora::wasmhost {

uint64_t HostMemory::Alloc(uint64_t length) {
  // Compares with the room left instead of adding, so a huge length cannot wrap. The middle test
  // keeps that subtraction from going below zero after SetLimit has lowered the limit under what
  // is in use.
  if (length == 0 || data_.size() > limit_ || length > limit_ - data_.size()) return 0;
  uint64_t handle = kBase + data_.size();
  data_.resize(data_.size() + length);
  blocks_[handle] = length;
  return handle;
}

uint64_t HostMemory::Place(std::span<const uint8_t> bytes) {
  uint64_t handle = Alloc(bytes.size());
  if (handle != 0) std::memcpy(&data_[handle - kBase], bytes.data(), bytes.size());
  return handle;
}

void HostMemory::Free(uint64_t handle) { blocks_.erase(handle); }

uint64_t HostMemory::Length(uint64_t handle) const {
  auto it = blocks_.find(handle);
  return it == blocks_.end() ? 0 : it->second;
}

std::optional<std::span<const uint8_t>> HostMemory::Range(uint64_t addr, uint64_t length) const {
  if (length == 0) return std::span<const uint8_t>();
  if (addr < kBase || addr - kBase > data_.size() || length > data_.size() - (addr - kBase)) return std::nullopt;
  return std::span<const uint8_t>(data_.data() + (addr - kBase), length);
}

std::optional<std::span<const uint8_t>> HostMemory::Block(uint64_t handle) const {
  uint64_t length = Length(handle);
  if (length == 0) return std::nullopt;
  return Range(handle, length);
}

bool HostMemory::Load(uint64_t addr, void* out, size_t n) const {
  auto r = Range(addr, n);
  if (!r) return false;
  std::memcpy(out, r->data(), n);
  return true;
}

bool HostMemory::Store(uint64_t addr, const void* in, size_t n) {
  if (!Range(addr, n)) return false;
  std::memcpy(&data_[addr - kBase], in, n);
  return true;
}

void HostMemory::Reset() {
  // Keeps an ordinary call's capacity, not a one-off large one's.
  constexpr size_t kKeptCapacity = size_t{1} << 20;
  data_.clear();
  if (data_.capacity() > kKeptCapacity) data_.shrink_to_fit();
  blocks_.clear();
}

const std::vector<uint8_t>* Vars::Get(const std::string& key) const {
  auto it = vars_.find(key);
  return it == vars_.end() ? nullptr : &it->second;
}

Error Vars::Set(const std::string& key, std::span<const uint8_t> value) {
  auto it = vars_.find(key);
  uint64_t old = it == vars_.end() ? 0 : key.size() + it->second.size();
  if (value.empty()) {
    if (it != vars_.end()) vars_.erase(it);
    bytes_ -= old;
    return Error();
  }
  // Replacing is charged by the difference: key "ab" going from 3 to 10 bytes at a total of 5
  // gives 5 - 5 + 2 + 10 = 12.
  uint64_t next = bytes_ - old + key.size() + value.size();
  if (next > limit_) {
    return Error::New("wasm plug-in variables would exceed " + std::to_string(limit_) + " bytes (maxVarBytes)");
  }
  vars_[key].assign(value.begin(), value.end());
  bytes_ = next;
  return Error();
}

}  // namespace velmora::wasmhost
