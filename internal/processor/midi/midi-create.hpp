// The MIDI channel-message creators (note on/off, control change, program
// change): a status byte with the rendered channel, then one or two data
// bytes, each rendered from a template parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/config/param-table.hpp"
#include "lib/template/template.hpp"

namespace velmora::processor {

struct MIDICreateParams {
  tmpl::Template Channel;
  tmpl::Template Data1;
  std::optional<tmpl::Template> Data2;  // absent: a two-byte message
};

// Registers the type whose parameters are table (a static, like every table).
bool RegisterMIDICreate(std::string title, uint8_t status, const config::ParamTable<MIDICreateParams>& table);

}  // namespace velmora::processor
