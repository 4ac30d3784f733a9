// The expression processors (filter.expr, script.expr): one compiled
// expression over the envelope; what its value does to the envelope is the
// type's own step.
#pragma once

#include <functional>
#include <string>

#include "internal/processor/processor.hpp"

namespace velmora::processor {

// Applies the expression's value to the envelope (the envelope record the
// expression saw is gone by then).
using ExpressionResult = std::function<Error(Value result, WrappedPayload& wp)>;

// Registers type with the one parameter "expression", compiled in New.
void RegisterExpression(std::string type, std::string title, ExpressionResult apply);

}  // namespace velmora::processor
