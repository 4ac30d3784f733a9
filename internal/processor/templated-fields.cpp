#include "internal/processor/templated-fields.hpp"

#include "lib/strconv/strconv.hpp"

namespace velmora::processor {

Result<std::vector<tmpl::Template>> ParseTemplateParams(std::string_view type, const config::Params& params,
                                                        std::span<const char* const> keys) {
  std::vector<tmpl::Template> out;
  out.reserve(keys.size());
  for (const char* key : keys) {
    auto text = config::RequireString(type, params, key);
    if (!text) return text.error();
    auto t = tmpl::Template::Parse(key, *text);
    if (!t) return t.error();
    out.push_back(std::move(t).value());
  }
  return out;
}

Result<uint8_t> RenderUint8(const tmpl::Template& t, const WrappedPayload& wp) {
  auto text = Render(t, wp);
  if (!text) return text.error();
  auto n = strconv::ParseUint(*text, 10, 8);
  if (!n) return n.error();
  return static_cast<uint8_t>(*n);
}

Result<int32_t> RenderInt32(const tmpl::Template& t, const WrappedPayload& wp) {
  auto text = Render(t, wp);
  if (!text) return text.error();
  auto n = strconv::ParseInt(*text, 10, 32);
  if (!n) return n.error();
  return static_cast<int32_t>(*n);
}

Result<float> RenderFloat32(const tmpl::Template& t, const WrappedPayload& wp) {
  auto text = Render(t, wp);
  if (!text) return text.error();
  auto f = strconv::ParseFloat(*text, 32);
  if (!f) return f.error();
  return static_cast<float>(*f);
}

}  // namespace velmora::processor
