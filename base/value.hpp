// The dynamically typed payload value. Kinds stay distinct (an int is not a
// float64, bytes are not a list); heap kinds are shared and immutable, so
// copying a Value never copies its content.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmora {

enum class Kind : uint8_t {
  Nil,
  Bool,
  Int,
  Uint,
  Uint8,
  Int32,
  Int64,
  Float32,
  Float64,
  String,
  Bytes,
  Map,
  List,
  StringList,
  IntList,
  Record,
};

class Value;
class Record;
class Map;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;

// A record describes itself once: its printed type name, whether it is held
// by reference ("*osc.OSCMessage") or by value ("processor.HTTPResponse"),
// its fields in declaration order and its methods.
struct FieldDesc {
  std::string name{};
  bool exported = true;
  std::function<Value(const Record&)> get{};
  std::string jsonName{};  // empty: the field name
  bool omitEmpty = false;  // left out of JSON when zero/empty
  bool jsonSkip = false;   // never in JSON
};

struct MethodDesc {
  std::string name{};
  size_t numArgs = 0;
  // What the method gives: 0 nothing, 1 a value, 2 a value and an error
  // (the error then comes back as the Result's error).
  int results = 1;
  std::function<Result<Value>(const Record&, std::span<const Value> args)> call{};
};

struct RecordType {
  std::string typeName{};  // as printed, "*osc.OSCMessage"
  bool byReference = false;
  std::vector<FieldDesc> fields{};
  std::vector<MethodDesc> methods{};
  // A text form of its own replaces the field listing in %v.
  std::function<std::string(const Record&)> textForm{};
  // A JSON form of its own replaces encoding by public fields.
  std::function<Result<std::string>(const Record&)> jsonForm{};

  const FieldDesc* Field(std::string_view name) const;
  const MethodDesc* Method(std::string_view name) const;
};

class Record {
 public:
  virtual ~Record() = default;
  virtual const RecordType& Type() const = 0;
};

class Value {
 public:
  Value() noexcept : kind_(Kind::Nil) { num_.i = 0; }

  static Value Nil() { return Value(); }
  static Value OfBool(bool b);
  static Value OfInt(int64_t i);
  static Value OfUint(uint64_t u);
  static Value OfUint8(uint8_t u);
  static Value OfInt32(int32_t i);
  static Value OfInt64(int64_t i);
  static Value OfFloat32(float f);
  static Value OfFloat64(double d);
  static Value OfString(std::string s);
  static Value OfStringView(std::string_view s);
  static Value OfBytes(Bytes b);
  static Value OfBytes(std::shared_ptr<const Bytes> b);
  static Value OfMap(Map m);
  static Value OfList(List l);
  static Value OfStringList(std::vector<std::string> l);
  static Value OfIntList(std::vector<int64_t> l);
  static Value OfRecord(std::shared_ptr<const Record> r);
  template <typename R, typename... Args>
  static Value MakeRecord(Args&&... args) {
    return OfRecord(std::make_shared<const R>(R{std::forward<Args>(args)...}));
  }

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool Is(Kind k) const { return kind_ == k; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return num_.b; }
  int64_t AsInt() const { return num_.i; }  // Int, Int32, Int64
  uint64_t AsUint() const { return num_.u; }  // Uint, Uint8
  float AsFloat32() const { return num_.f; }
  double AsFloat64() const { return num_.d; }
  const std::string& AsString() const { return *static_cast<const std::string*>(ptr_.get()); }
  const Bytes& AsBytes() const { return *static_cast<const Bytes*>(ptr_.get()); }
  std::shared_ptr<const Bytes> BytesPtr() const { return std::static_pointer_cast<const Bytes>(ptr_); }
  const Map& AsMap() const { return *static_cast<const Map*>(ptr_.get()); }
  const List& AsList() const { return *static_cast<const List*>(ptr_.get()); }
  const std::vector<std::string>& AsStringList() const {
    return *static_cast<const std::vector<std::string>*>(ptr_.get());
  }
  const std::vector<int64_t>& AsIntList() const { return *static_cast<const std::vector<int64_t>*>(ptr_.get()); }
  const Record& AsRecord() const { return *static_cast<const Record*>(ptr_.get()); }
  std::shared_ptr<const Record> RecordPtr() const { return std::static_pointer_cast<const Record>(ptr_); }
  // The record as R, or null when it is another kind or record type.
  template <typename R>
  const R* As() const {
    if (kind_ != Kind::Record) return nullptr;
    return dynamic_cast<const R*>(static_cast<const Record*>(ptr_.get()));
  }

  bool IsInteger() const;  // any integer kind
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool IsListLike() const;  // List, StringList, IntList, Bytes
  size_t ListSize() const;  // for list-like kinds
  Value ListAt(size_t i) const;  // element of a list-like kind, as a Value

  // The printed type name of the kind ("[]uint8", "map[string]interface {}").
  std::string_view TypeName() const;

 private:
  explicit Value(Kind k) noexcept : kind_(k) { num_.i = 0; }
  template <typename T>
  static Value Heap(Kind k, T content) {
    Value v(k);
    v.ptr_ = std::make_shared<const T>(std::move(content));
    return v;
  }

  Kind kind_;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    float f;
    double d;
  } num_;
  std::shared_ptr<const void> ptr_;
};

// A map from text keys to values, kept sorted by key (the order every
// printer and encoder needs anyway). Defined after Value, whose entries it
// holds.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Inserts or replaces.
  void Set(std::string key, Value value);
  bool Erase(std::string_view key);
  // Appends without ordering; call Normalize once when done (a later
  // duplicate key wins).
  void AppendUnsorted(std::string key, Value value);
  void AppendUnsorted(std::string_view key, Value value);
  void Normalize();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void reserve(size_t n) { entries_.reserve(n); }

 private:
  std::vector<Entry> entries_;
};

std::string_view KindTypeName(Kind k);

// An error carried as a value (a method's second result).
Value ErrorAsValue(const Error& err);

// The one equality of values: kinds must match exactly (an int is never an
// int64 or a float64), NaN equals nothing, a map or list is never nil,
// records of one type compare every field, public or not, and any nesting
// depth is walked.
bool DeepEqual(const Value& a, const Value& b);

// The rule for two records of one type that shows no fields: the same
// object is equal; otherwise they are equal when their own text forms (or,
// without one, their JSON forms) are; two without either differ.
bool FieldlessRecordsEqual(const Record& x, const Record& y);

}  // namespace velmora
