// Parameters that are templates (string.create, kv.set, the MIDI and free-d
// creators ...): the text is parsed once, when the type is made, under a
// name of its own; parse errors come back as the parser words them
// ("template: NAME:LINE: ..."). Rendered fields of a record are read as
// numbers of the field's width.
#pragma once

#include <cstdint>
#include <string>

#include "internal/config/param-table.hpp"
#include "internal/processor/envelope.hpp"

namespace velmora::processor {

// The conversion of a template row: the text parsed under name.
inline auto ParseTemplate(std::string name, tmpl::Mode mode = tmpl::Mode::Text) {
  return [name = std::move(name), mode](const std::string& text) { return tmpl::Template::Parse(name, text, mode); };
}

// A required template parameter, parsed under its own key.
template <typename S, typename M>
config::Row<S, M, std::string> TemplateField(std::string key, M S::*member, std::string title) {
  std::string name = key;
  return config::String(std::move(key), member, ParseTemplate(std::move(name))).Title(std::move(title)).Required();
}

// Renders t and reads the text as a base-10 number of the target width;
// rendering and parser errors come back unchanged.
Result<uint8_t> RenderUint8(const tmpl::Template& t, const WrappedPayload& wp);
Result<int32_t> RenderInt32(const tmpl::Template& t, const WrappedPayload& wp);
Result<float> RenderFloat32(const tmpl::Template& t, const WrappedPayload& wp);

}  // namespace velmora::processor
