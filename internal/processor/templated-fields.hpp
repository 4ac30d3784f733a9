// Record fields made from templates (the MIDI and free-d creators): each
// parameter is a required template text, parsed under its key, and each
// rendering is read as a number of the field's width.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/config/params.hpp"
#include "internal/processor/envelope.hpp"

namespace velmora::processor {

// The templates of keys, in order; the first getter error ("TYPE KEY
// error: %w") or parse error ends the reading.
Result<std::vector<tmpl::Template>> ParseTemplateParams(std::string_view type, const config::Params& params,
                                                        std::span<const char* const> keys);

// Renders t and reads the text as a base-10 number of the target width;
// rendering and parser errors come back unchanged.
Result<uint8_t> RenderUint8(const tmpl::Template& t, const WrappedPayload& wp);
Result<int32_t> RenderInt32(const tmpl::Template& t, const WrappedPayload& wp);
Result<float> RenderFloat32(const tmpl::Template& t, const WrappedPayload& wp);

}  // namespace velmora::processor
