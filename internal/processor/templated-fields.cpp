/*
 * Turns a rendered template into a number. The three public functions share renderAs and differ in
 * the parser and the width they hand to it.
 */
#include "internal/processor/templated-fields.hpp"

#include "lib/strconv/strconv.hpp"

namespace velmora::processor {

namespace {
// parse must enforce the width of N, because the cast checks nothing: 256 cast to uint8_t would
// silently become 0.
template <typename N, typename Parse>
Result<N> renderAs(const tmpl::Template& t, const WrappedPayload& wp, Parse parse) {
  auto text = Render(t, wp);
  if (!text) return text.error();
  auto n = parse(*text);
  if (!n) return n.error();
  return static_cast<N>(*n);
}
}  // namespace

Result<uint8_t> RenderUint8(const tmpl::Template& t, const WrappedPayload& wp) {
  return renderAs<uint8_t>(t, wp, [](std::string_view s) { return strconv::ParseUint(s, 10, 8); });
}

Result<int32_t> RenderInt32(const tmpl::Template& t, const WrappedPayload& wp) {
  return renderAs<int32_t>(t, wp, [](std::string_view s) { return strconv::ParseInt(s, 10, 32); });
}

Result<float> RenderFloat32(const tmpl::Template& t, const WrappedPayload& wp) {
  return renderAs<float>(t, wp, [](std::string_view s) { return strconv::ParseFloat(s, 32); });
}

}  // namespace velmora::processor
