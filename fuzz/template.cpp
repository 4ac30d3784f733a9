// Templates: parse the input (text, then HTML mode) and execute it against
// a payload with every kind of value.
#include "lib/template/template.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Shared by all inputs and both modes. The text value contains markup so that HTML mode has
  // something to escape, and the list includes an empty Value.
  static const Value dot = [] {
    Map payload{{"text", Value::OfString("he<l>lo")},
                {"n", Value::OfInt(-3)},
                {"f", Value::OfFloat64(2.5)},
                {"raw", Value::OfBytes(Bytes{0, 1, 0xff})},
                {"list", Value::OfList({Value::OfInt(1), Value::OfString("x"), Value()})},
                {"names", Value::OfStringList({"a", "b"})},
                {"map", Value::OfMap(Map{{"k", Value::OfBool(true)}})}};
    return Value::OfMap(Map{{"Payload", Value::OfMap(payload)}, {"Source", Value::OfString("desk")}});
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {tmpl::Mode::Text, tmpl::Mode::Html}) {
    auto t = tmpl::Template::Parse("fuzz", text, mode);
    // A parse failure in text mode must not end the run, since HTML mode is still to be tried.
    if (!t) continue;
    // Output starts empty for each mode, and the limits of 200,000 steps and 1 MiB bound templates
    // that loop or grow.
    std::string out;
    (void)t->ExecuteTo(out, dot, tmpl::ExecLimits{.maxSteps = 200'000, .maxOutputBytes = 1 << 20});
  }
  return 0;
}
