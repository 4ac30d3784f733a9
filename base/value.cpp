/*
 * Implements the sorted map, the construction and inspection of dynamic values, and their deep
 * comparison. A Value is a kind tag with either an inline number or a shared pointer to constant
 * content, and the tag alone decides which accessor may be used. Map keeps its entries in one
 * vector ordered by key; lookups and DeepEqual both rely on that order, so bulk loading with
 * AppendUnsorted must end in Normalize. Records describe themselves through a RecordType, which
 * supplies the type name and the fields or forms that equality works on.
 */
#include "base/value.hpp"

#include <algorithm>

namespace velmora {

namespace {
// Keys are short; an inline byte loop beats a library memcmp call.
inline int KeyCompare(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare as unsigned, the order std::string uses, so the sort here agrees with the
    // binary searches in Find, Set and Erase.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  // When one key is a prefix of the other the shorter comes first: "ab" sorts before "abc".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
inline bool KeyLess(std::string_view a, std::string_view b) { return KeyCompare(a, b) < 0; }
}  // namespace

Map::Map(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) AppendUnsorted(e.first, e.second);
  Normalize();
}

// Binary search, valid only while the entries are sorted. The returned pointer leads into the
// vector, so a later insertion, removal or Normalize can invalidate it.
const Value* Map::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

// Keeps the order on every call, but an insertion shifts all later entries; for many keys,
// AppendUnsorted followed by one Normalize avoids that cost.
void Map::Set(std::string key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.insert(it, Entry(std::move(key), std::move(value)));
  }
}

bool Map::Erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

void Map::AppendUnsorted(std::string key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }
void Map::AppendUnsorted(std::string_view key, Value value) {
  // Builds the key in place from the view, without a temporary string.
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)));
}

// Restores the class invariant after bulk appends: strictly ascending keys with no duplicates. It
// sorts stably first, because the compaction at the end relies on equal keys still standing in the
// order they were appended.
void Map::Normalize() {
  size_t n = entries_.size();
  if (n < 2) return;
  auto less = [](const Entry& x, const Entry& y) { return KeyLess(x.first, y.first); };
  bool strictlySorted = true;
  // The test is strict, so equal neighbours also fail it and go on to the compaction.
  for (size_t i = 1; i < n && strictlySorted; ++i) strictlySorted = less(entries_[i - 1], entries_[i]);
  if (strictlySorted) return;
  if (n <= 16) {
    // Small maps (the common case) sort faster by insertion, which is stable.
    for (size_t i = 1; i < n; ++i) {
      // Swaps only when strictly less, so equal keys never pass each other.
      for (size_t j = i; j > 0 && less(entries_[j], entries_[j - 1]); --j) std::swap(entries_[j], entries_[j - 1]);
    }
  } else {
    // Sort positions rather than entries, then move each entry once.
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      int c = KeyCompare(entries_[x].first, entries_[y].first);
      // std::sort is not stable; breaking ties by original position keeps equal keys in append
      // order.
      return c < 0 || (c == 0 && x < y);
    });
    std::vector<Entry> sorted;
    sorted.reserve(n);
    for (uint32_t i : order) sorted.push_back(std::move(entries_[i]));
    entries_ = std::move(sorted);
  }
  // Keep the last of equal keys, compacting in place.
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    // The entries are sorted, so a previous key that is not less must be equal. Appending a=1,
    // b=3, a=2 sorts to a=1, a=2, b=3; the second a overwrites the first value, b moves down to
    // index 1, and w ends at 2.
    if (w > 0 && !KeyLess(entries_[w - 1].first, entries_[i].first)) {
      entries_[w - 1].second = std::move(entries_[i].second);
    } else {
      // Skips moving an entry onto itself while no duplicate has been met.
      if (w != i) entries_[w] = std::move(entries_[i]);
      ++w;
    }
  }
  entries_.resize(w);
}

const FieldDesc* RecordType::Field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const MethodDesc* RecordType::Method(std::string_view name) const {
  for (const auto& m : methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Value Value::OfBool(bool b) {
  Value v(Kind::Bool);
  v.num_.b = b;
  return v;
}
Value Value::OfInt(int64_t i) {
  Value v(Kind::Int);
  v.num_.i = i;
  return v;
}
Value Value::OfUint(uint64_t u) {
  Value v(Kind::Uint);
  v.num_.u = u;
  return v;
}
Value Value::OfUint8(uint8_t u) {
  Value v(Kind::Uint8);
  // Stored in the 64-bit member, so AsUint reads both unsigned kinds; the narrower signed kinds
  // share AsInt in the same way.
  v.num_.u = u;
  return v;
}
Value Value::OfInt32(int32_t i) {
  Value v(Kind::Int32);
  v.num_.i = i;
  return v;
}
Value Value::OfInt64(int64_t i) {
  Value v(Kind::Int64);
  v.num_.i = i;
  return v;
}
Value Value::OfFloat32(float f) {
  Value v(Kind::Float32);
  v.num_.f = f;
  return v;
}
Value Value::OfFloat64(double d) {
  Value v(Kind::Float64);
  v.num_.d = d;
  return v;
}
Value Value::OfString(std::string s) { return Heap(Kind::String, std::move(s)); }
Value Value::OfStringView(std::string_view s) { return Heap(Kind::String, std::string(s)); }
Value Value::OfBytes(Bytes b) { return Heap(Kind::Bytes, std::move(b)); }
Value Value::OfBytes(std::shared_ptr<const Bytes> b) {
  // A null pointer becomes empty bytes, since AsBytes dereferences the pointer unconditionally.
  if (!b) return OfBytes(Bytes());
  Value v(Kind::Bytes);
  v.ptr_ = std::move(b);
  return v;
}
Value Value::OfMap(Map m) { return Heap(Kind::Map, std::move(m)); }
Value Value::OfList(List l) { return Heap(Kind::List, std::move(l)); }
Value Value::OfStringList(std::vector<std::string> l) { return Heap(Kind::StringList, std::move(l)); }
Value Value::OfIntList(std::vector<int64_t> l) { return Heap(Kind::IntList, std::move(l)); }
Value Value::OfRecord(std::shared_ptr<const Record> r) {
  // A null record becomes Nil, so a value of kind Record always has an object behind it.
  if (!r) return Value();
  Value v(Kind::Record);
  // The pointer is already a Record pointer when its type is erased, which is what makes the cast
  // back to Record in AsRecord valid.
  v.ptr_ = std::move(r);
  return v;
}

bool Value::IsInteger() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Int32:
    case Kind::Int64:
      return true;
    default:
      return false;
  }
}

bool Value::IsListLike() const {
  return kind_ == Kind::List || kind_ == Kind::StringList || kind_ == Kind::IntList || kind_ == Kind::Bytes;
}

size_t Value::ListSize() const {
  switch (kind_) {
    case Kind::List:
      return AsList().size();
    case Kind::StringList:
      return AsStringList().size();
    case Kind::IntList:
      return AsIntList().size();
    case Kind::Bytes:
      return AsBytes().size();
    default:
      return 0;
  }
}

// Gives each element the Value kind that fits its list. The index is not checked, so it must be
// below ListSize. Elements of a StringList are copied into a new string on each call, while those
// of a List share their content.
Value Value::ListAt(size_t i) const {
  switch (kind_) {
    case Kind::List:
      return AsList()[i];
    case Kind::StringList:
      return OfString(AsStringList()[i]);
    case Kind::IntList:
      return OfInt(AsIntList()[i]);
    case Kind::Bytes:
      return OfUint8(AsBytes()[i]);
    default:
      return Value();
  }
}

std::string_view KindTypeName(Kind k) {
  switch (k) {
    case Kind::Nil:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::List:
      return "[]interface {}";
    case Kind::StringList:
      return "[]string";
    case Kind::IntList:
      return "[]int";
    case Kind::Record:
      return "record";
  }
  // Reached only for a number outside the enumerators.
  return "?";
}

std::string_view Value::TypeName() const {
  // Records share one Kind, so the specific name has to come from their own type.
  if (kind_ == Kind::Record) return AsRecord().Type().typeName;
  return KindTypeName(kind_);
}

namespace {
// Carries an Error as a record without fields, so comparison goes by its message text: two
// separately made errors with equal messages are equal under DeepEqual, though Error::Is tells
// them apart.
struct ErrorRecord : Record {
  Error error;
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "*errors.errorString",
        .byReference = true,
        .methods = {{.name = "Error",
                     .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                       return Value::OfString(static_cast<const ErrorRecord&>(r).error.Message());
                     }}},
        .textForm = [](const Record& r) { return static_cast<const ErrorRecord&>(r).error.Message(); },
        .jsonForm = [](const Record&) -> Result<std::string> { return std::string("{}"); },
    };
    // One static descriptor serves all instances, as DeepEqual recognises a record's type by the
    // descriptor's address.
    return t;
  }
};
}  // namespace

Value ErrorAsValue(const Error& err) {
  if (!err) return Value();
  auto r = std::make_shared<ErrorRecord>();
  r->error = err;
  return Value::OfRecord(r);
}

// Both records must have the same type, because the forms found through x are applied to y as
// well.
bool FieldlessRecordsEqual(const Record& x, const Record& y) {
  if (&x == &y) return true;
  const RecordType& t = x.Type();
  if (t.textForm) return t.textForm(x) == t.textForm(y);
  if (t.jsonForm) {
    auto a = t.jsonForm(x);
    auto b = t.jsonForm(y);
    // If either encoding fails the records count as different.
    return a.ok() && b.ok() && *a == *b;
  }
  return false;
}

bool DeepEqual(const Value& a, const Value& b) {
  // An explicit stack, so that no nesting depth can exhaust the thread's.
  std::vector<std::pair<Value, Value>> pending;
  pending.emplace_back(a, b);
  while (!pending.empty()) {
    // Takes the pair out before the pop, because the pushes below may reallocate the stack and
    // would leave references into it dangling.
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
        // NaN fails this test even against itself, while 0.0 and -0.0 pass as equal.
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
        // Elements are only queued here and compared in later rounds, last one first; the order
        // cannot change the outcome, since one mismatch decides it.
        for (size_t i = 0; i < l.size(); ++i) pending.emplace_back(l[i], m[i]);
        break;
      }
      case Kind::Map: {
        const Map& l = x.AsMap();
        const Map& m = y.AsMap();
        if (l.size() != m.size()) return false;
        // Both maps are sorted and of equal size, so walking them in step pairs equal keys, and
        // the first differing key proves the maps differ. The size check also keeps this iterator
        // within m.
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
        // One reference leads to one value; a value record is compared by
        // content even with itself (a NaN field stays unequal).
        if (&r == &s && t.byReference) break;
        // Types are compared by address, so a record class must return the same RecordType object
        // on each call for its records to be equal.
        if (&t != &s.Type()) return false;
        if (t.fields.empty()) {
          if (!FieldlessRecordsEqual(r, s)) return false;
          break;
        }
        // Field values are fetched from both records and queued, so nested records take the same
        // path without recursion.
        for (const auto& f : t.fields) pending.emplace_back(f.get(r), f.get(s));
        break;
      }
    }
  }
  return true;
}

}  // namespace velmora
