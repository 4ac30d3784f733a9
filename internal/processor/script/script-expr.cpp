// script.expr: the value of an expression over the envelope becomes the
// payload, whatever its kind (nil included).
#include "internal/processor/expression.hpp"
#include "lib/expr/expr.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  RegisterExpression("script.expr", "Evaluate " + std::string(expr::kLanguageName) + " Expression",
                     [](Value result, WrappedPayload& wp) -> Error {
                       wp.Payload = std::move(result);
                       return Error();
                     });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
