// OSC message decoding; a decoded message must encode, print and survive
// a second decode of its own encoding.
#include <cstdlib>

#include "codecs/osc/osc.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = osc::MessageFromBytes({data, size});
  if (!msg) return 0;
  velmora::Value v = velmora::Value::OfRecord(*msg);
  (void)velmora::fmt::FormatValue(v, true);
  (void)velmora::json::Encode(v);
  auto wire = (*msg)->ToBytes();
  if (!wire) return 0;
  if (!osc::MessageFromBytes(*wire)) __builtin_trap();  // what we encode we must read back
  return 0;
}
