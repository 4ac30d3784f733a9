/*
 * Draws random numbers from one 64-bit Mersenne Twister, created and seeded at its first use. Each
 * draw changes the generator's state, so both functions hold gMu while they use it.
 */
#include "internal/processor/number/random.hpp"

#include <mutex>
#include <random>

namespace velmora::processor {

namespace {
std::mutex gMu;
std::mt19937_64& Generator() {
  static std::mt19937_64 g{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return g;
}
}  // namespace

uint64_t RandomUint64() {
  std::lock_guard lock(gMu);
  return Generator()();
}

uint64_t RandomUpTo(uint64_t bound) {
  std::uniform_int_distribution<uint64_t> d(0, bound);
  std::lock_guard lock(gMu);
  return d(Generator());
}

}  // namespace velmora::processor
