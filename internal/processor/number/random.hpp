// The process's shared pseudo-random generator, seeded unpredictably.
#pragma once

#include <cstdint>

namespace velmora::processor {

uint64_t RandomUint64();
// Uniform in [0, bound], bound inclusive.
uint64_t RandomUpTo(uint64_t bound);

}  // namespace velmora::processor
