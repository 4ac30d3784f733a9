// One rendered argument of osc.message.create in its typed form.
#pragma once

#include <string_view>

#include "codecs/osc/osc.hpp"

namespace velmora::processor {

// Reads text as the argument for the OSC type character: i h as base-10
// integers of 32 and 64 bits, f d as floats of those widths, s as the text,
// b as hexadecimal digits two per byte, T F N with the text ignored. The
// number and hex parsers' errors come back unchanged; any other character
// fails with "osc.message.create unhandled osc type: %c".
Result<osc::OSCArg> argToTypedArg(std::string_view text, char type);

}  // namespace velmora::processor
