// filter.expr: passes the envelope when an expression over it is true.
#include "internal/processor/expression.hpp"
#include "lib/expr/expr.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  RegisterExpression("filter.expr", "Filter by " + std::string(expr::kLanguageName) + " expression",
                     [](Value result, WrappedPayload& wp) -> Error {
                       if (!result.Is(Kind::Bool)) {
                         return Fail(wp, Error::New("filter.expr expression did not return a boolean"));
                       }
                       if (!result.AsBool()) wp.End = true;
                       return Error();
                     });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
