/*
 * Fills absent properties in place through two mutually recursive functions: one walks a node's
 * property table over a map, the other applies a node to a single value and reports whether
 * anything changed, so that untouched values are not written back.
 */
#include "lib/jsonschema/jsonschema.hpp"
#include "lib/jsonschema/node.hpp"

namespace velmora::jsonschema {
namespace {

using detail::Node;

// Returns whether m changed.
bool Fill(const Node* n, Map& m);

// Applies the rule to one value; returns whether it changed.
bool FillValue(const Node* n, Value& v) {
  if (!v.Is(Kind::Map) || n->isBool || n->properties.empty()) return false;
  Map m = v.AsMap();
  if (!Fill(n, m)) return false;
  v = Value::OfMap(std::move(m));
  return true;
}

bool Fill(const Node* n, Map& m) {
  bool changed = false;
  for (const auto& [name, child] : n->properties) {
    // Skips a required name even when it is present, so defaults nested inside its value are not
    // filled either.
    if (n->IsRequired(name)) continue;
    if (const Value* present = m.Find(name)) {
      Value v = *present;
      if (FillValue(child, v)) {
        m.Set(name, std::move(v));
        changed = true;
      }
    } else if (child->defaultValue) {
      // The default is copied before nested filling, which leaves the shared node unchanged.
      Value v = *child->defaultValue;
      FillValue(child, v);
      m.Set(name, std::move(v));
      changed = true;
    } else if (child->fillsDefaults) {
      Map inner;
      Fill(child, inner);
      m.Set(name, Value::OfMap(std::move(inner)));
      changed = true;
    }
  }
  return changed;
}

}  // namespace

void Schema::ApplyDefaults(Map& instance) const {
  if (root_ && !root_->isBool) Fill(root_, instance);
}

void Schema::ApplyDefaults(Value& instance) const {
  if (root_) FillValue(root_, instance);
}

}  // namespace velmora::jsonschema
