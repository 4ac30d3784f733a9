// filter.change: passes a payload only when it differs from the last one
// that passed.
#include <mutex>
#include <utility>
#include <vector>

#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "filter.change";

// Records without fields (values with a text form of their own) are equal
// when those forms are; otherwise two distinct ones differ.
bool sameFieldless(const Record& x, const Record& y) {
  const RecordType& t = x.Type();
  if (t.textForm) return t.textForm(x) == t.textForm(y);
  if (t.jsonForm) {
    auto a = t.jsonForm(x);
    auto b = t.jsonForm(y);
    return a.ok() && b.ok() && *a == *b;
  }
  return false;
}

// Deep equality with exact kinds: an int is never equal to an int64 or a
// float64, NaN is equal to nothing, a map or list is never equal to nil,
// records compare every field, public or not. Walks with an explicit stack
// so that no nesting depth can exhaust the thread's.
bool Same(const Value& a, const Value& b) {
  std::vector<std::pair<Value, Value>> pending;
  pending.emplace_back(a, b);
  while (!pending.empty()) {
    const auto [x, y] = std::move(pending.back());
    pending.pop_back();
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case Kind::Nil:
        break;
      case Kind::Bool:
        if (x.AsBool() != y.AsBool()) return false;
        break;
      case Kind::Int:
      case Kind::Int32:
      case Kind::Int64:
        if (x.AsInt() != y.AsInt()) return false;
        break;
      case Kind::Uint:
      case Kind::Uint8:
        if (x.AsUint() != y.AsUint()) return false;
        break;
      case Kind::Float32:
        if (!(x.AsFloat32() == y.AsFloat32())) return false;
        break;
      case Kind::Float64:
        if (!(x.AsFloat64() == y.AsFloat64())) return false;
        break;
      case Kind::String:
        if (x.AsString() != y.AsString()) return false;
        break;
      case Kind::Bytes:
        if (x.AsBytes() != y.AsBytes()) return false;
        break;
      case Kind::StringList:
        if (x.AsStringList() != y.AsStringList()) return false;
        break;
      case Kind::IntList:
        if (x.AsIntList() != y.AsIntList()) return false;
        break;
      case Kind::List: {
        const List& l = x.AsList();
        const List& m = y.AsList();
        if (l.size() != m.size()) return false;
        for (size_t i = 0; i < l.size(); ++i) pending.emplace_back(l[i], m[i]);
        break;
      }
      case Kind::Map: {
        const Map& l = x.AsMap();
        const Map& m = y.AsMap();
        if (l.size() != m.size()) return false;
        auto it = m.begin();
        for (const auto& [k, v] : l) {
          if (k != it->first) return false;
          pending.emplace_back(v, it->second);
          ++it;
        }
        break;
      }
      case Kind::Record: {
        const Record& r = x.AsRecord();
        const Record& s = y.AsRecord();
        const RecordType& t = r.Type();
        // One reference leads to one value.
        if (&r == &s && t.byReference) break;
        if (&t != &s.Type()) return false;
        if (t.fields.empty()) {
          if (&r != &s && !sameFieldless(r, s)) return false;
          break;
        }
        for (const auto& f : t.fields) pending.emplace_back(f.get(r), f.get(s));
        break;
      }
    }
  }
  return true;
}

class FilterChange : public ProcessorBase {
 public:
  explicit FilterChange(config::ProcessorConfig cfg) : ProcessorBase(std::move(cfg)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // Compare and store as one step, so that two payloads racing through
    // the same instance cannot both pass as a change from the same value.
    std::lock_guard<std::mutex> lock(mu_);
    if (Same(wp.Payload, previous_)) {
      wp.End = true;
      return Error();
    }
    previous_ = wp.Payload;
    return Error();
  }

 private:
  mutable std::mutex mu_;
  mutable Value previous_;  // the last payload that passed; nil at first
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Filter On Change",
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        return std::shared_ptr<Processor>(std::make_shared<FilterChange>(cfg));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
