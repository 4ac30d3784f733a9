// The stream framers: the first byte picks the method, the rest arrives in
// chunks whose sizes the input also decides. Every frame must re-encode.
#include <cstdlib>

#include "internal/framer/framer.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const framer::Method kMethods[] = {framer::Method::LF, framer::Method::CR, framer::Method::CRLF,
                                            framer::Method::SLIP, framer::Method::RAW};
  auto f = framer::New(kMethods[data[0] % 5], framer::Options{.MaxBuffer = 1 + data[1] * 16u});
  size_t at = 2;
  while (at < size) {
    size_t n = 1 + data[at] % 64;
    ++at;
    if (n > size - at) n = size - at;
    for (const Bytes& frame : f->Decode({data + at, n})) {
      Bytes wire = f->Encode(frame);
      if (wire.size() < frame.size()) __builtin_trap();
    }
    at += n;
    // The bound holds; a separator's first byte (CR of CRLF) may wait beyond it.
    if (f->Buffer().size() > 1 + data[1] * 16u + 1) __builtin_trap();
  }
  return 0;
}
