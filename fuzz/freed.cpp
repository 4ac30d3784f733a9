// free-d decoding; a decoded position must encode to a message that decodes.
#include <cstdlib>

#include "codecs/freed/freed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = freeD::Decode({data, size});
  if (!p) return 0;
  if (!freeD::Decode(freeD::Encode(*p))) __builtin_trap();
  return 0;
}
