// JSON decoding; what decodes must encode, and the encoding must decode to
// an equal value.
#include <cstdlib>

#include "lib/json/json.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto text = json::Encode(*v);
  if (!text) return 0;  // too deep for the encoder
  auto back = json::Decode(*text);
  if (!back || !DeepEqual(*v, *back)) __builtin_trap();
  return 0;
}
