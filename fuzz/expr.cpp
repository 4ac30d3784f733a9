// Expressions: compile the input and run it against a small environment.
#include "lib/expr/expr.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once on the first call and kept for the whole process, so each run reads the same names.
  // The values mix types, and Payload.nested.a.b ends in an empty Value.
  static const Map names = [] {
    Map payload{{"level", Value::OfFloat64(0.75)},
                {"text", Value::OfString("hello")},
                {"list", Value::OfList({Value::OfInt(3), Value::OfInt(1), Value::OfInt(2)})},
                {"names", Value::OfStringList({"b", "a"})},
                {"raw", Value::OfBytes(Bytes{1, 2, 3})},
                {"nested", Value::OfMap(Map{{"a", Value::OfMap(Map{{"b", Value()}})}})}};
    return Map{{"Payload", Value::OfMap(payload)}, {"Source", Value::OfString("desk")}, {"End", Value::OfBool(false)}};
  }();
  auto p = expr::Program::Compile(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that does not compile is an ordinary outcome, as is an error from Run.
  if (!p) return 0;
  expr::MapEnvironment env(names);
  (void)p->Run(env);
  return 0;
}
