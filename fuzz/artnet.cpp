// Art-Net decoding; a decoded packet must encode and decode to itself.
#include <cstdlib>

#include "codecs/artnet/artnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = artnet::Decode({data, size});
  if (!packet) return 0;
  auto wire = (*packet)->MarshalBinary();
  if (!wire) return 0;
  auto again = artnet::Decode(*wire);
  if (!again) __builtin_trap();
  auto rewire = (*again)->MarshalBinary();
  if (!rewire || *rewire != *wire) __builtin_trap();
  return 0;
}
