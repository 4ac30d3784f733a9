/*
 * Walks a compiled node graph and a value together and decides whether the value satisfies the
 * schema, recording violations when given a list. One Validator serves one call: its Check tests a
 * node's own keywords, hands the value to the checker for its kind, applies the combinators, and
 * tests unevaluated members last, because they depend on marks left by the earlier steps. Descend
 * steps into a child and keeps the instance path; Probe makes trial runs that record nothing.
 * Helpers for types, equality and rendering come first, and the public Schema methods at the end
 * wrap the whole.
 */
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

#include "base/hex.hpp"
#include "lib/jsonschema/jsonschema.hpp"
#include "lib/jsonschema/node.hpp"
#include "lib/jsonschema/uri.hpp"

namespace velmora::jsonschema {
namespace detail {

// Bytes and records have no JSON counterpart. They map to Other, which matches no type name, and
// no kind-specific checker runs on them.
JsonType TypeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: return JsonType::Null;
    case Kind::Bool: return JsonType::Boolean;
    case Kind::Int:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Float32:
    case Kind::Float64: return JsonType::Number;
    case Kind::String: return JsonType::String;
    case Kind::Map: return JsonType::Object;
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList: return JsonType::Array;
    case Kind::Bytes:
    case Kind::Record: break;
  }
  return JsonType::Other;
}

// Anything that is not a number reads as 0, so callers must test the type first.
long double NumberOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: return static_cast<long double>(v.AsInt());
    case Kind::Uint:
    case Kind::Uint8: return static_cast<long double>(v.AsUint());
    case Kind::Float32: return v.AsFloat32();
    case Kind::Float64: return v.AsFloat64();
    default: return 0;
  }
}

bool IsIntegral(const Value& v) {
  if (v.IsInteger()) return true;
  if (!v.IsFloat()) return false;
  double d = v.Is(Kind::Float32) ? v.AsFloat32() : v.AsFloat64();
  // The finiteness test is needed because floor(inf) == inf would let infinity pass as an integer.
  // 3.0 counts as integral, 3.5 does not.
  return std::isfinite(d) && std::floor(d) == d;
}

namespace {

// Arrays come as lists or as typed lists; typed ones are widened once.
class ArrayView {
 public:
  // A plain list is borrowed, so v must outlive the view. A typed list is copied into owned_, and
  // list_ then points into this very object, so a view must not be copied or moved.
  explicit ArrayView(const Value& v) {
    if (v.Is(Kind::List)) {
      list_ = &v.AsList();
      return;
    }
    owned_.reserve(v.ListSize());
    for (size_t i = 0; i < v.ListSize(); ++i) owned_.push_back(v.ListAt(i));
    list_ = &owned_;
  }
  const List& items() const { return *list_; }

 private:
  const List* list_ = nullptr;
  List owned_;
};

// In bytes. AppendDescribed may overshoot it, and Describe makes the final cut.
constexpr size_t kDescribeLimit = 64;

// Signed and unsigned kinds use their own accessors. A float is printed by its own width, so a
// Float32 of 0.1 shows as "0.1" and not with the extra digits it would gain as a double.
void AppendNumber(std::string& out, const Value& v) {
  if (v.IsInteger()) {
    out += v.Is(Kind::Uint) || v.Is(Kind::Uint8) ? std::to_string(v.AsUint()) : std::to_string(v.AsInt());
    return;
  }
  char buf[64];
  auto r = v.Is(Kind::Float32) ? std::to_chars(buf, buf + sizeof buf, v.AsFloat32())
                               : std::to_chars(buf, buf + sizeof buf, v.AsFloat64());
  out.append(buf, r.ptr);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or more would be negative,
  // fall below 0x20 and be escaped as a control character.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          hex::AppendByte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendDescribed(std::string& out, const Value& v) {
  // Also bounds the recursion. Each array or object adds at least its opening bracket before going
  // deeper, so even a very deep value stops after some 65 levels.
  if (out.size() > kDescribeLimit) return;
  switch (TypeOf(v)) {
    case JsonType::Null: out += "null"; return;
    case JsonType::Boolean: out += v.AsBool() ? "true" : "false"; return;
    case JsonType::Number: AppendNumber(out, v); return;
    case JsonType::String: AppendQuoted(out, v.AsString()); return;
    case JsonType::Array: {
      ArrayView a(v);
      out.push_back('[');
      for (size_t i = 0; i < a.items().size() && out.size() <= kDescribeLimit; ++i) {
        if (i) out.push_back(',');
        AppendDescribed(out, a.items()[i]);
      }
      out.push_back(']');
      return;
    }
    case JsonType::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.AsMap()) {
        if (out.size() > kDescribeLimit) break;
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, k);
        out.push_back(':');
        AppendDescribed(out, item);
      }
      out.push_back('}');
      return;
    }
    case JsonType::Other: out += v.TypeName(); return;
  }
}

}  // namespace

std::string Describe(const Value& v) {
  std::string out;
  AppendDescribed(out, v);
  // A cut result is 64 bytes plus "...", so it is 67 bytes at most.
  if (out.size() > kDescribeLimit) {
    out.resize(kDescribeLimit);
    out += "...";
  }
  return out;
}

namespace {

// Values nested deeper than the validator ever descends compare unequal
// rather than recurse without bound.
bool EqualAt(const Value& a, const Value& b, size_t depth) {
  if (depth > kMaxInstanceDepth) return false;
  JsonType ta = TypeOf(a);
  // Compares JSON types and not kinds, so a typed list can equal a plain list and the integer 1
  // equals the float 1.0.
  if (ta != TypeOf(b)) return false;
  switch (ta) {
    case JsonType::Null: return true;
    case JsonType::Boolean: return a.AsBool() == b.AsBool();
    case JsonType::Number: return NumberOf(a) == NumberOf(b);
    case JsonType::String: return a.AsString() == b.AsString();
    case JsonType::Array: {
      if (a.ListSize() != b.ListSize()) return false;
      ArrayView va(a), vb(b);
      for (size_t i = 0; i < va.items().size(); ++i) {
        if (!EqualAt(va.items()[i], vb.items()[i], depth + 1)) return false;
      }
      return true;
    }
    case JsonType::Object: {
      const Map& ma = a.AsMap();
      const Map& mb = b.AsMap();
      // With equal sizes it is enough to find each key of a in b. Key order plays no part.
      if (ma.size() != mb.size()) return false;
      for (const auto& [k, v] : ma) {
        const Value* other = mb.Find(k);
        if (!other || !EqualAt(v, *other, depth + 1)) return false;
      }
      return true;
    }
    case JsonType::Other: break;
  }
  return DeepEqual(a, b);
}

}  // namespace

bool JsonEqual(const Value& a, const Value& b) { return EqualAt(a, b, 0); }

namespace {

// Describes an integral number as "integer" even if it is stored as a float: 3.0 gives "integer",
// 3.5 gives "number".
std::string TypeWord(const Value& v) {
  switch (TypeOf(v)) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "boolean";
    case JsonType::Object: return "object";
    case JsonType::Array: return "array";
    case JsonType::Number: return IsIntegral(v) ? "integer" : "number";
    case JsonType::String: return "string";
    case JsonType::Other: break;
  }
  return std::string(v.TypeName());
}

// Expects at least one bit set; Check skips the type test when types is 0. Names follow the order
// of the table and not of the schema: one type gives "string", two give "one of [null, string]".
std::string TypeList(uint8_t types) {
  static const std::pair<uint8_t, const char*> kNames[] = {
      {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"}, {kArray, "array"},
      {kNumber, "number"}, {kString, "string"},   {kInteger, "integer"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    if (types & bit) names.emplace_back(name);
  }
  if (names.size() == 1) return names[0];
  std::string out = "one of [";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + "]";
}

bool TypeMatches(uint8_t types, const Value& v) {
  switch (TypeOf(v)) {
    case JsonType::Null: return types & kNull;
    case JsonType::Boolean: return types & kBoolean;
    case JsonType::Object: return types & kObject;
    case JsonType::Array: return types & kArray;
    case JsonType::String: return types & kString;
    // "number" accepts any number, while "integer" alone accepts 3 and 3.0 but not 3.5.
    case JsonType::Number: return (types & kNumber) || ((types & kInteger) && IsIntegral(v));
    case JsonType::Other: break;
  }
  return false;
}

// Integral pairs take the exact remainder; the rest is decided by how close the quotient comes to
// a whole number.
bool IsMultipleOf(const Value& v, const Bound& m) {
  constexpr long double kExactLimit = 9.2e18L;  // both fit in int64
  long double x = NumberOf(v);
  if (IsIntegral(v) && IsIntegral(m.text) && std::fabs(x) < kExactLimit && m.value < kExactLimit) {
    return static_cast<int64_t>(x) % static_cast<int64_t>(m.value) == 0;
  }
  // In doubles 0.3 / 0.1 gives 2.9999999999999996, about 4.4e-16 away from 3. The tolerance at
  // that size is about 2.7e-15, so 0.3 counts as a multiple of 0.1.
  double q = static_cast<double>(x) / static_cast<double>(m.value);
  // Past the range of doubles the quotient is lost, but fmod stays exact.
  if (!std::isfinite(q)) return std::fmod(static_cast<double>(x), static_cast<double>(m.value)) == 0;
  // Allow the rounding of the two decimal inputs and of the division.
  return std::fabs(q - std::round(q)) <= 4 * DBL_EPSILON * std::max(1.0, std::fabs(q));
}

// Counts the bytes that do not continue a UTF-8 sequence (continuation bytes have the form
// 10xxxxxx), so a two-byte "é" has length 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Num(const Bound& b) { return Describe(b.text); }

// Which properties or items the subschemas applied to the same instance
// have looked at; unevaluatedProperties and unevaluatedItems take the rest.
struct Evaluated {
  // Indexed by position in the map's iteration order, not by name, so a mark has meaning only for
  // the same unchanged map. items is indexed by array position.
  std::vector<bool> props;
  std::vector<bool> items;

  // Vectors start empty and grow on the first mark, so a schema that marks nothing allocates
  // nothing. Has reads a missing bit as false, and i must be below size.
  static void Mark(std::vector<bool>& bits, size_t i, size_t size) {
    if (bits.size() < size) bits.resize(size);
    bits[i] = true;
  }
  static void Or(std::vector<bool>& into, const std::vector<bool>& from) {
    if (into.size() < from.size()) into.resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
      if (from[i]) into[i] = true;
    }
  }
  void Merge(const Evaluated& o) {
    Or(props, o.props);
    Or(items, o.items);
  }
  static bool Has(const std::vector<bool>& bits, size_t i) { return i < bits.size() && bits[i]; }
};

// Explanations of a failed anyOf/oneOf list at most this many lines.
constexpr size_t kExplainLines = 8;

class Validator {
 public:
  Validator(size_t cap, std::vector<ValidationError>* out) : out_(out), cap_(cap) {}

  bool Run(const Node* root, const Value& instance) { return Check(root, instance, nullptr, nullptr); }

 private:
  // key is a view of a string owned by the instance or the schema, and both must outlive the walk.
  // For an index segment it stays empty.
  struct Seg {
    std::string_view key;
    size_t index = 0;
    bool isIndex = false;
  };

  // Asked after a failure. Without a list the answer is already known to be no, and with a full
  // list nothing more can be recorded, so in both cases the walk may end.
  bool Stop() const { return out_ == nullptr || full_; }

  std::string InstancePointer() const {
    std::string p;
    for (const Seg& s : path_) {
      p.push_back('/');
      p += s.isIndex ? std::to_string(s.index) : EscapePointerToken(s.key);
    }
    return p;
  }

  // Always returns false, so a caller can record a violation and take the result of the check from
  // one expression.
  bool Fail(const Node* n, std::string_view keyword, std::string message) {
    return FailAt(n->location + "/" + EscapePointerToken(keyword), keyword, std::move(message));
  }
  bool FailAt(std::string keywordLocation, std::string_view keyword, std::string message) {
    if (out_ && !full_) {
      out_->push_back(ValidationError{InstancePointer(), std::move(keywordLocation), std::string(keyword),
                                      std::move(message)});
      // A cap of 0 means no limit, so full_ is never set then.
      if (cap_ && out_->size() >= cap_) full_ = true;
    }
    return false;
  }

  template <typename F>
  bool Descend(Seg seg, F&& f) {
    path_.push_back(seg);
    size_t saved = level_;
    level_ = ++levels_;
    bool r = f();
    level_ = saved;
    path_.pop_back();
    return r;
  }

  // Only whether n holds; no errors recorded.
  bool Probe(const Node* n, const Value& inst, Evaluated* ev) {
    if (out_ == nullptr) return Check(n, inst, ev, nullptr);
    // Clearing out_ makes Stop() true, so the trial ends at the first failure. The list must be
    // put back before returning, or later violations would be lost.
    std::vector<ValidationError>* saved = out_;
    out_ = nullptr;
    bool r = Check(n, inst, ev, nullptr);
    out_ = saved;
    return r;
  }

  // The violations of n alone, at most cap of them.
  std::vector<ValidationError> Collect(const Node* n, const Value& inst, const char* via, size_t cap) {
    std::vector<ValidationError> errors;
    std::vector<ValidationError>* savedOut = out_;
    bool savedFull = full_;
    size_t savedCap = cap_;
    out_ = &errors;
    full_ = false;
    cap_ = cap;
    Check(n, inst, nullptr, via);
    out_ = savedOut;
    full_ = savedFull;
    cap_ = savedCap;
    return errors;
  }

  // A property that every branch pins with "const" (a "type" field telling
  // the kinds of entries apart), or nullptr.
  static const std::string* Discriminator(const std::vector<const Node*>& branches) {
    if (branches.empty() || branches[0]->isBool) return nullptr;
    for (const auto& [key, schema] : branches[0]->properties) {
      if (!schema->constValue) continue;
      bool all = std::all_of(branches.begin(), branches.end(), [&, &key = key](const Node* b) {
        const Node* c = PropertyOf(b, key);
        return c && c->constValue;
      });
      if (all) return &key;
    }
    return nullptr;
  }
  static const Node* PropertyOf(const Node* n, const std::string& key) {
    if (n->isBool) return nullptr;
    // Binary search, which needs properties sorted by name.
    auto it = std::lower_bound(n->properties.begin(), n->properties.end(), key,
                               [](const auto& p, const std::string& k) { return p.first < k; });
    return it != n->properties.end() && it->first == key ? it->second : nullptr;
  }

  // After "no subschema matched", say why: for branches told apart by a
  // pinned property, the failures of the branch of that kind, or the kinds
  // there are; otherwise the failures of the branches that came closest
  // (failing deepest in the instance), when they are few.
  void Explain(const Node* n, const std::vector<const Node*>& branches, const Value& inst, const char* via) {
    // The caller has just recorded the "no match" violation, which may itself have reached the
    // cap.
    if (out_ == nullptr || full_) return;
    std::vector<const Node*> candidates = branches;
    bool pinned = false;
    if (const std::string* key = Discriminator(branches); key && TypeOf(inst) == JsonType::Object) {
      const Value* tag = inst.AsMap().Find(*key);
      // Without the tag property no kind can be singled out, so the general violation stands
      // alone.
      if (!tag) return;
      candidates.clear();
      List kinds;
      for (const Node* b : branches) {
        const Value& c = *PropertyOf(b, *key)->constValue;
        kinds.push_back(c);
        if (JsonEqual(*tag, c)) candidates.push_back(b);
      }
      // The tag has a value that no branch knows. One violation at the property itself lists the
      // known kinds, in place of the failures of each branch.
      if (candidates.empty()) {
        Descend({*key, 0, false}, [&] {
          return FailAt(n->location + "/" + via, via, "got " + Describe(*tag) + ", want one of " + Describe(Value::OfList(kinds)));
        });
        return;
      }
      pinned = true;
    }
    std::vector<std::vector<ValidationError>> all;
    std::vector<size_t> depth;
    size_t best = 0;
    for (const Node* b : candidates) {
      // An unpinned branch is collected up to 9 lines, one more than is shown, so that the size
      // test below can tell 8 from too many. A pinned branch gets the caller's own cap, as its
      // lines are shown whatever their number.
      all.push_back(Collect(b, inst, via, pinned ? cap_ : kExplainLines + 1));
      size_t d = SIZE_MAX;
      for (const auto& e : all.back()) {
        // A branch counts by its shallowest violation, measured in slashes. One failing at "/a"
        // and "/a/b" gets 1, another failing only at "/a/b" gets 2, and the second is kept as the
        // closer match.
        d = std::min<size_t>(d, std::count(e.instanceLocation.begin(), e.instanceLocation.end(), '/'));
      }
      // Without this, a branch with no recorded violation would keep SIZE_MAX and beat all the
      // others.
      if (all.back().empty()) d = 0;
      depth.push_back(d);
      best = std::max(best, d);
    }
    std::vector<ValidationError> lines;
    for (size_t i = 0; i < all.size(); ++i) {
      if (depth[i] != best) continue;
      lines.insert(lines.end(), all[i].begin(), all[i].end());
    }
    // Too many lines explain nothing, so the reader gets just the general violation. A pinned
    // branch is exempt from the limit.
    if (lines.empty() || (!pinned && lines.size() > kExplainLines)) return;
    for (auto& e : lines) {
      if (full_) break;
      out_->push_back(std::move(e));
      // The lines bypass FailAt, so the cap has to be kept here too.
      if (cap_ && out_->size() >= cap_) full_ = true;
    }
  }

  bool Ref(const Node* from, const Node* target, std::string_view keyword, const Value& inst, Evaluated* my) {
    // Entries of the current level sit together on top of the stack, because inner references are
    // popped before a descent returns. Meeting the target among them means that it was entered at
    // this same place already: A referring to B and B back to A would recurse forever. A recursive
    // schema that goes down into a child has a new level and passes.
    for (auto it = refs_.rbegin(); it != refs_.rend() && it->second == level_; ++it) {
      if (it->first == target) {
        return Fail(from, keyword, "reference cycle through " + target->location + " without progress in the instance");
      }
    }
    refs_.emplace_back(target, level_);
    Evaluated sub;
    bool r = Check(target, inst, my ? &sub : nullptr, nullptr);
    refs_.pop_back();
    // Marks pass to the caller only if the target holds; a failed subschema must not make members
    // count as evaluated.
    if (r && my) my->Merge(sub);
    return r;
  }

  bool Check(const Node* n, const Value& inst, Evaluated* ev, const char* via);
  bool CheckNumber(const Node* n, const Value& inst);
  bool CheckString(const Node* n, const Value& inst);
  bool CheckArray(const Node* n, const Value& inst, Evaluated* my);
  bool CheckObject(const Node* n, const Value& inst, Evaluated* my);
  bool CheckInPlace(const Node* n, const Value& inst, Evaluated* my);
  bool CheckUnevaluated(const Node* n, const Value& inst, Evaluated& my);

  std::vector<ValidationError>* out_;
  size_t cap_;
  bool full_ = false;
  std::vector<Seg> path_;
  std::vector<const Resource*> scope_;
  // References being followed, innermost last, each with the level_ at which it was entered.
  std::vector<std::pair<const Node*, size_t>> refs_;
  size_t level_ = 0;
  size_t levels_ = 0;
};

// Tests inst against n. ev, if given, receives the marks of a successful check. via names the
// keyword that led here and replaces "false" in the violation of a false schema.
bool Validator::Check(const Node* n, const Value& inst, Evaluated* ev, const char* via) {
  // Handled before the depth limit, as a boolean schema never looks inside the instance.
  if (n->isBool) {
    if (n->boolValue) return true;
    return FailAt(n->location, via ? via : "false", "not allowed (false schema)");
  }
  // path_ holds one segment per descent, so a value 256 levels down is still checked and one at
  // 257 fails.
  if (path_.size() > kMaxInstanceDepth) {
    return FailAt(n->location, "depth", "instance nested deeper than " + std::to_string(kMaxInstanceDepth) + " levels");
  }
  // The resource is pushed only when it changes, so scope_ lists the resources entered from the
  // outermost inwards.
  bool pushed = scope_.empty() || scope_.back() != n->resource;
  if (pushed) scope_.push_back(n->resource);

  Evaluated local;
  // Marks are gathered only if the caller wants them or this node has an unevaluated keyword. A
  // null my also lets anyOf stop at its first match.
  Evaluated* my = (ev || n->unevaluatedProperties || n->unevaluatedItems) ? &local : nullptr;
  bool ok = true;
  // A lambda, so that an early return leaves only the keyword tests and the scope is still popped
  // below.
  auto run = [&]() {
    // Notes a failure and tells whether to give up. While violations are being collected it
    // returns false, and the remaining keywords are tested too.
    auto step = [&](bool r) {
      if (!r) ok = false;
      return !r && Stop();
    };
    if (n->ref && step(Ref(n, n->ref, "$ref", inst, my))) return;
    if (n->dynamicRef) {
      const Node* target = n->dynamicRef;
      if (!n->dynamicName.empty()) {
        // The search starts at the outermost resource, so an outer schema can override the anchor
        // of one it refers to. If no resource in scope has the anchor, the target set in the node
        // stays.
        for (const Resource* r : scope_) {
          if (const Node* a = r->DynamicAnchor(n->dynamicName)) {
            target = a;
            break;
          }
        }
      }
      if (step(Ref(n, target, "$dynamicRef", inst, my))) return;
    }
    if (n->types && !TypeMatches(n->types, inst)) {
      if (step(Fail(n, "type", "got " + TypeWord(inst) + ", want " + TypeList(n->types)))) return;
    }
    if (n->constValue && !JsonEqual(inst, *n->constValue)) {
      if (step(Fail(n, "const", "got " + Describe(inst) + ", want " + Describe(*n->constValue)))) return;
    }
    if (n->enumValues) {
      bool found = std::any_of(n->enumValues->begin(), n->enumValues->end(),
                               [&](const Value& e) { return JsonEqual(inst, e); });
      if (!found && step(Fail(n, "enum", "got " + Describe(inst) + ", want one of " +
                                             Describe(Value::OfList(*n->enumValues))))) {
        return;
      }
    }
    switch (TypeOf(inst)) {
      case JsonType::Number:
        if (step(CheckNumber(n, inst))) return;
        break;
      case JsonType::String:
        if (step(CheckString(n, inst))) return;
        break;
      case JsonType::Array:
        if (step(CheckArray(n, inst, my))) return;
        break;
      case JsonType::Object:
        if (step(CheckObject(n, inst, my))) return;
        break;
      default:
        break;
    }
    // Combinators run for values of every kind, after the tests specific to one kind.
    if (step(CheckInPlace(n, inst, my))) return;
    if (my && (n->unevaluatedProperties || n->unevaluatedItems) && step(CheckUnevaluated(n, inst, *my))) return;
  };
  run();
  if (pushed) scope_.pop_back();
  // A failed node passes no marks on, so its members stay unevaluated for the enclosing schemas.
  if (ok && ev) ev->Merge(local);
  return ok;
}

bool Validator::CheckNumber(const Node* n, const Value& inst) {
  long double x = NumberOf(inst);
  bool ok = true;
  // Returns whether to stop, not whether the number is valid. When all violations are wanted it
  // returns false and the next bound is tested, while ok stays false.
  auto fail = [&](std::string_view kw, std::string want) {
    ok = Fail(n, kw, "got " + Describe(inst) + ", want " + want);
    return Stop();
  };
  if (n->minimum && x < n->minimum->value && fail("minimum", ">= " + Num(*n->minimum))) return false;
  if (n->maximum && x > n->maximum->value && fail("maximum", "<= " + Num(*n->maximum))) return false;
  if (n->exclusiveMinimum && x <= n->exclusiveMinimum->value && fail("exclusiveMinimum", "> " + Num(*n->exclusiveMinimum))) {
    return false;
  }
  if (n->exclusiveMaximum && x >= n->exclusiveMaximum->value && fail("exclusiveMaximum", "< " + Num(*n->exclusiveMaximum))) {
    return false;
  }
  if (n->multipleOf && !IsMultipleOf(inst, *n->multipleOf) && fail("multipleOf", "a multiple of " + Num(*n->multipleOf))) {
    return false;
  }
  return ok;
}

bool Validator::CheckString(const Node* n, const Value& inst) {
  const std::string& s = inst.AsString();
  bool ok = true;
  // The string is scanned for its length only if a bound needs it.
  if (n->minLength || n->maxLength) {
    size_t len = CodePoints(s);
    if (n->minLength && len < *n->minLength) {
      ok = Fail(n, "minLength", "got length " + std::to_string(len) + ", want >= " + std::to_string(*n->minLength));
      if (Stop()) return false;
    }
    if (n->maxLength && len > *n->maxLength) {
      ok = Fail(n, "maxLength", "got length " + std::to_string(len) + ", want <= " + std::to_string(*n->maxLength));
      if (Stop()) return false;
    }
  }
  // The match is unanchored, as JSON Schema asks: the pattern "b" accepts "abc".
  if (n->pattern && !RE2::PartialMatch(s, *n->pattern->re)) {
    std::string want;
    AppendQuoted(want, n->pattern->source);
    ok = Fail(n, "pattern", "got " + Describe(inst) + ", want a match of " + want);
  }
  return ok;
}

bool Validator::CheckArray(const Node* n, const Value& inst, Evaluated* my) {
  ArrayView view(inst);
  const List& items = view.items();
  bool ok = true;
  auto step = [&](bool r) {
    if (!r) ok = false;
    return !r && Stop();
  };
  if (n->minItems && items.size() < *n->minItems &&
      step(Fail(n, "minItems", "got " + std::to_string(items.size()) + " items, want >= " + std::to_string(*n->minItems)))) {
    return false;
  }
  if (n->maxItems && items.size() > *n->maxItems &&
      step(Fail(n, "maxItems", "got " + std::to_string(items.size()) + " items, want <= " + std::to_string(*n->maxItems)))) {
    return false;
  }
  // Compares pairs and reports just the first equal one, so the cost grows with the square of the
  // length. Equality is that of JSON: [1, 2, 1.0] gives "items 0 and 2 are equal".
  if (n->uniqueItems) {
    bool dup = false;
    for (size_t i = 0; i < items.size() && !dup; ++i) {
      for (size_t j = i + 1; j < items.size() && !dup; ++j) {
        if (JsonEqual(items[i], items[j])) {
          dup = true;
          if (step(Fail(n, "uniqueItems", "items " + std::to_string(i) + " and " + std::to_string(j) + " are equal"))) {
            return false;
          }
        }
      }
    }
  }
  size_t prefix = std::min(items.size(), n->prefixItems.size());
  for (size_t i = 0; i < prefix; ++i) {
    // The item gets no Evaluated of its own, because marks found inside it belong to a different
    // instance.
    bool r = Descend({{}, i, true}, [&] { return Check(n->prefixItems[i], items[i], nullptr, "prefixItems"); });
    // Marked even if the item failed, so that unevaluatedItems does not report the same item a
    // second time.
    if (my) Evaluated::Mark(my->items, i, items.size());
    if (step(r)) return false;
  }
  if (n->items) {
    // Starts after the items that prefixItems took: with two prefix schemas and five items it
    // covers 2 to 4.
    for (size_t i = prefix; i < items.size(); ++i) {
      bool r = Descend({{}, i, true}, [&] { return Check(n->items, items[i], nullptr, n->itemsKeyword); });
      if (my) Evaluated::Mark(my->items, i, items.size());
      if (step(r)) return false;
    }
  }
  if (n->contains) {
    uint64_t matches = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      // An item that does not match is no violation, so the trial must not record anything.
      bool r = Descend({{}, i, true}, [&] { return Probe(n->contains, items[i], nullptr); });
      if (!r) continue;
      ++matches;
      if (my) Evaluated::Mark(my->items, i, items.size());
    }
    // Without minContains one match is required. With minContains 0 the lower test cannot fail,
    // while maxContains still applies.
    uint64_t min = n->minContains.value_or(1);
    if (matches < min) {
      std::string msg = min == 1 && !n->minContains ? "no item matches" :
          "got " + std::to_string(matches) + " matching items, want >= " + std::to_string(min);
      if (step(Fail(n, n->minContains ? "minContains" : "contains", msg))) return false;
    }
    if (n->maxContains && matches > *n->maxContains &&
        step(Fail(n, "maxContains", "got " + std::to_string(matches) + " matching items, want <= " +
                                        std::to_string(*n->maxContains)))) {
      return false;
    }
  }
  return ok;
}

bool Validator::CheckObject(const Node* n, const Value& inst, Evaluated* my) {
  const Map& m = inst.AsMap();
  bool ok = true;
  auto step = [&](bool r) {
    if (!r) ok = false;
    return !r && Stop();
  };
  for (const std::string& name : n->required) {
    if (!m.Contains(name) && step(Fail(n, "required", "missing property \"" + name + "\""))) return false;
  }
  if (n->minProperties && m.size() < *n->minProperties &&
      step(Fail(n, "minProperties", "got " + std::to_string(m.size()) + " properties, want >= " +
                                        std::to_string(*n->minProperties)))) {
    return false;
  }
  if (n->maxProperties && m.size() > *n->maxProperties &&
      step(Fail(n, "maxProperties", "got " + std::to_string(m.size()) + " properties, want <= " +
                                        std::to_string(*n->maxProperties)))) {
    return false;
  }
  for (const auto& [name, deps] : n->dependentRequired) {
    if (!m.Contains(name)) continue;
    for (const std::string& dep : deps) {
      if (!m.Contains(dep) &&
          step(Fail(n, n->dependentRequiredKeyword,
                    "missing property \"" + dep + "\", required when \"" + name + "\" is present"))) {
        return false;
      }
    }
  }
  if (n->propertyNames) {
    for (const auto& [key, unused] : m) {
      // The name is an instance of its own: one level down, so that a
      // reference back to this schema is not taken for a cycle.
      Value name = Value::OfString(key);
      std::string why;
      bool r = Descend({key, 0, false}, [&] {
        if (Probe(n->propertyNames, name, nullptr)) return true;
        // The name is checked a second time for the reason, which is worth doing only while
        // violations are still being recorded.
        if (out_ && !full_) {
          auto errors = Collect(n->propertyNames, name, "propertyNames", 1);
          if (!errors.empty()) why = ": " + errors[0].keyword + ": " + errors[0].message;
        }
        return false;
      });
      if (!r && step(Fail(n, "propertyNames", "property name \"" + key + "\" is invalid" + why))) return false;
    }
  }
  // Counts along with the iterator; this position is the index used for my->props.
  size_t i = 0;
  for (auto it = m.begin(); it != m.end(); ++it, ++i) {
    const std::string& key = it->first;
    const Value& value = it->second;
    bool matched = false;
    auto prop = std::lower_bound(n->properties.begin(), n->properties.end(), key,
                                 [](const auto& p, const std::string& k) { return p.first < k; });
    if (prop != n->properties.end() && prop->first == key) {
      matched = true;
      bool r = Descend({key, 0, false}, [&] { return Check(prop->second, value, nullptr, "properties"); });
      if (step(r)) return false;
    }
    // Each matching pattern applies, also to a name already found in properties, so one value may
    // be checked several times.
    for (const auto& [pattern, schema] : n->patternProperties) {
      if (!RE2::PartialMatch(key, *pattern.re)) continue;
      matched = true;
      bool r = Descend({key, 0, false}, [&, &schema = schema] { return Check(schema, value, nullptr, "patternProperties"); });
      if (step(r)) return false;
    }
    if (!matched && n->additionalProperties) {
      matched = true;
      const Node* extra = n->additionalProperties;
      // A false schema is reported on the object that holds the property and names it in the
      // message; other schemas report at the property itself.
      bool r = extra->isBool && !extra->boolValue
                   ? Fail(n, "additionalProperties", "property \"" + key + "\" not allowed")
                   : Descend({key, 0, false}, [&] { return Check(extra, value, nullptr, "additionalProperties"); });
      if (step(r)) return false;
    }
    // Marked whatever the outcome, so unevaluatedProperties does not complain again about a
    // property that already failed here.
    if (matched && my) Evaluated::Mark(my->props, i, m.size());
  }
  for (const auto& [name, schema] : n->dependentSchemas) {
    if (!m.Contains(name)) continue;
    Evaluated sub;
    // Applies to the whole object, without a descent, so its marks can be merged into those of
    // this node.
    bool r = Check(schema, inst, my ? &sub : nullptr, n->dependentSchemasKeyword);
    if (r && my) my->Merge(sub);
    if (step(r)) return false;
  }
  return ok;
}

bool Validator::CheckInPlace(const Node* n, const Value& inst, Evaluated* my) {
  bool ok = true;
  auto step = [&](bool r) {
    if (!r) ok = false;
    return !r && Stop();
  };
  for (const Node* s : n->allOf) {
    Evaluated sub;
    // Uses Check and not Probe: the violations of a failing branch are reported directly, and
    // there is no separate violation for "allOf".
    bool r = Check(s, inst, my ? &sub : nullptr, "allOf");
    if (r && my) my->Merge(sub);
    if (step(r)) return false;
  }
  if (!n->anyOf.empty()) {
    bool any = false;
    for (const Node* s : n->anyOf) {
      Evaluated sub;
      if (!Probe(s, inst, my ? &sub : nullptr)) continue;
      any = true;
      // One match settles the result. When marks are gathered the loop goes on, because every
      // matching branch adds its own.
      if (!my) break;
      my->Merge(sub);
    }
    if (!any) {
      Fail(n, "anyOf", "got no match among " + std::to_string(n->anyOf.size()) + " subschemas");
      // Must come after Fail, so that the general violation precedes its explanation.
      Explain(n, n->anyOf, inst, "anyOf");
      if (step(false)) return false;
    }
  }
  if (!n->oneOf.empty()) {
    std::vector<size_t> hits;
    Evaluated first;
    // Ends at the second match, as that already decides the failure; the message names those two
    // branches and not any later ones.
    for (size_t i = 0; i < n->oneOf.size() && hits.size() < 2; ++i) {
      Evaluated sub;
      if (!Probe(n->oneOf[i], inst, my ? &sub : nullptr)) continue;
      // The marks are held back until it is known that no second branch matches.
      if (hits.empty()) first = std::move(sub);
      hits.push_back(i);
    }
    if (hits.empty()) {
      Fail(n, "oneOf", "got no match among " + std::to_string(n->oneOf.size()) + " subschemas");
      Explain(n, n->oneOf, inst, "oneOf");
      if (step(false)) return false;
    } else if (hits.size() > 1) {
      if (step(Fail(n, "oneOf", "got matches of subschemas " + std::to_string(hits[0]) + " and " +
                                    std::to_string(hits[1]) + ", want exactly one"))) {
        return false;
      }
    } else if (my) {
      my->Merge(first);
    }
  }
  // No marks are taken: a match fails the node, and without a match there are none to pass on.
  if (n->notSchema && Probe(n->notSchema, inst, nullptr)) {
    if (step(Fail(n, "not", "got a match of the schema, want none"))) return false;
  }
  // Without "then" and "else", "if" only matters for its annotations.
  if (n->ifSchema && (n->thenSchema || n->elseSchema || my)) {
    Evaluated sub;
    // The outcome of "if" is never a violation; it just picks the branch. Its marks count when it
    // holds, even if there is no "then".
    bool cond = Probe(n->ifSchema, inst, my ? &sub : nullptr);
    if (cond && my) my->Merge(sub);
    const Node* branch = cond ? n->thenSchema : n->elseSchema;
    // A missing branch leaves the instance valid in that case.
    if (branch) {
      Evaluated bsub;
      bool r = Check(branch, inst, my ? &bsub : nullptr, cond ? "then" : "else");
      if (r && my) my->Merge(bsub);
      if (step(r)) return false;
    }
  }
  return ok;
}

bool Validator::CheckUnevaluated(const Node* n, const Value& inst, Evaluated& my) {
  bool ok = true;
  auto step = [&](bool r) {
    if (!r) ok = false;
    return !r && Stop();
  };
  if (n->unevaluatedProperties && TypeOf(inst) == JsonType::Object) {
    const Map& m = inst.AsMap();
    const Node* u = n->unevaluatedProperties;
    size_t i = 0;
    for (auto it = m.begin(); it != m.end(); ++it, ++i) {
      // The position must run over the map in the same order as in CheckObject, which holds
      // because the instance does not change during the walk.
      if (Evaluated::Has(my.props, i)) continue;
      const std::string& key = it->first;
      bool r = u->isBool && !u->boolValue
                   ? Fail(n, "unevaluatedProperties", "property \"" + key + "\" not allowed")
                   : Descend({key, 0, false}, [&] { return Check(u, it->second, nullptr, "unevaluatedProperties"); });
      // Members handled here count as evaluated from now on, so that an enclosing schema with its
      // own unevaluated keyword does not take them again.
      Evaluated::Mark(my.props, i, m.size());
      if (step(r)) return false;
    }
  }
  if (n->unevaluatedItems && TypeOf(inst) == JsonType::Array) {
    ArrayView view(inst);
    const List& items = view.items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (Evaluated::Has(my.items, i)) continue;
      bool r = Descend({{}, i, true}, [&] { return Check(n->unevaluatedItems, items[i], nullptr, "unevaluatedItems"); });
      Evaluated::Mark(my.items, i, items.size());
      if (step(r)) return false;
    }
  }
  return ok;
}

}  // namespace

bool Validate(const Node* root, const Value& instance, const ValidateOptions& options,
              std::vector<ValidationError>* out) {
  // The walk keeps all its changing state in this local object, so concurrent calls on one graph
  // do not share any of it. A null out asks for a yes or no and stops at the first failure.
  Validator v(options.maxErrors, out);
  return v.Run(root, instance);
}

}  // namespace detail

std::string ValidationError::String() const {
  std::string out = instanceLocation.empty() ? "(root)" : instanceLocation;
  out += ": ";
  out += keyword;
  out += ": ";
  out += message;
  return out;
}

bool Schema::IsValid(const Value& instance) const {
  // A schema without a root accepts everything.
  return root_ == nullptr || detail::Validate(root_, instance, {}, nullptr);
}

std::vector<ValidationError> Schema::Validate(const Value& instance, const ValidateOptions& options) const {
  std::vector<ValidationError> errors;
  // Without a root the list stays empty, which Check reads as valid.
  if (root_) detail::Validate(root_, instance, options, &errors);
  return errors;
}

Error Schema::Check(const Value& instance, const ValidateOptions& options) const {
  std::vector<ValidationError> errors = Validate(instance, options);
  if (errors.empty()) return {};
  std::vector<Error> joined;
  joined.reserve(errors.size());
  // options.maxErrors has already limited the list, so it also limits the lines of the joined
  // error.
  for (const auto& e : errors) joined.push_back(Error::New(e.String()));
  return Error::Join(std::move(joined));
}

}  // namespace velmora::jsonschema
