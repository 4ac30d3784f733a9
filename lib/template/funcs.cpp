// The built-in functions. Each gets its arguments evaluated (and, for
// and/or, short-circuited) by the walker, and answers a value or an error
// text.
#include <string>
#include <vector>

#include "lib/fmt/fmt.hpp"
#include "lib/template/escape.hpp"
#include "lib/template/exec.hpp"

namespace velmora::tmpl::detail {

namespace {

// Success leaves the error text empty, while fail pairs its text with a default Ev.
CallResult ok(Value v) { return CallResult{Ev::Of(std::move(v)), {}}; }
CallResult fail(std::string msg) { return CallResult{Ev(), std::move(msg)}; }

// Folds the two forms of no value into one test, for callers that treat a key absent from a map
// and a stored nil alike. The two stay apart where the difference shows, as in the result of
// index.
bool isNilOrMissing(const Ev& e) { return e.missing || e.v.IsNil(); }

// Nil and missing have no type of their own to report, so both read "<nil>" in the error texts.
std::string typeOf(const Ev& e) {
  if (isNilOrMissing(e)) return "<nil>";
  return std::string(e.v.TypeName());
}

// len and index look through a reference to the record it leads to, and
// name that record's type.
std::string derefTypeName(const Value& v) {
  std::string name(v.TypeName());
  // Only one leading star goes, and only for a by-reference record: "*User" becomes "User", while
  // other type names stay as they are.
  if (v.Is(Kind::Record) && v.AsRecord().Type().byReference && !name.empty() && name[0] == '*') name.erase(0, 1);
  return name;
}

// Turns an index argument into a position in 0..cap.
bool indexArg(const Ev& index, size_t cap, int64_t& x, std::string& err) {
  // Runs before the kind is looked at, so that a nil index gets its own message and not one about
  // its type.
  if (isNilOrMissing(index)) {
    err = "cannot index slice/array with nil";
    return false;
  }
  const Value& v = index.v;
  switch (v.kind()) {
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      x = v.AsInt();
      break;
    case Kind::Uint:
    case Kind::Uint8:
      // A value above the int64 maximum turns negative in this cast, and the range check below
      // then rejects it.
      x = static_cast<int64_t>(v.AsUint());
      break;
    default:
      err = "cannot index slice/array with type " + std::string(v.TypeName());
      return false;
  }
  // The sign is tested first because the cast would turn a negative x into a huge number. cap
  // itself passes, since a slice may end there: with cap 5, the position 5 is accepted while 6 and
  // -1 fail. index has to refuse cap on its own.
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    err = "index out of range: " + std::to_string(x);
    return false;
  }
  return true;
}

// Walks into the value one argument at a time, each step replacing item with the element found, so
// index x 1 "a" takes element 1 of x and then its key "a". With no index arguments the value comes
// back as it is.
CallResult index(std::span<Ev> args) {
  if (isNilOrMissing(args[0])) return fail("index of untyped nil");
  Value item = args[0].v;
  // A key absent from the last map gives no value at all, as a missing key
  // does when selected as a field; one absent on the way is a nil to index.
  bool missing = false;
  for (size_t k = 1; k < args.size(); ++k) {
    // Cleared at each step so that only the last lookup decides whether the result counts as
    // missing.
    missing = false;
    const Ev& idx = args[k];
    std::string err;
    int64_t x = 0;
    switch (item.kind()) {
      // Also reached when the step before found no key in its map, because item was then set to
      // nil.
      case Kind::Nil:
        return fail("index of nil pointer");
      case Kind::String: {
        const std::string& s = item.AsString();
        if (!indexArg(idx, s.size(), x, err)) return fail(err);
        // indexArg lets x equal the size, which is a valid slice bound but has no element to read.
        if (static_cast<size_t>(x) == s.size()) return fail("index out of range: " + std::to_string(x));
        // A string is indexed by byte, not by character, and the result is a number: index "abc" 1
        // gives the uint8 98.
        item = Value::OfUint8(static_cast<uint8_t>(s[static_cast<size_t>(x)]));
        break;
      }
      case Kind::Bytes:
      case Kind::List:
      case Kind::StringList:
      case Kind::IntList: {
        const size_t n = item.ListSize();
        if (!indexArg(idx, n, x, err)) return fail(err);
        if (static_cast<size_t>(x) == n) return fail("index out of range: " + std::to_string(x));
        item = item.ListAt(static_cast<size_t>(x));
        break;
      }
      case Kind::Map: {
        if (isNilOrMissing(idx)) return fail("value is nil; should be of type string");
        if (!idx.v.Is(Kind::String)) return fail("value has type " + std::string(idx.v.TypeName()) + "; should be string");
        const Value* v = item.AsMap().Find(idx.v.AsString());
        // Find answering null means the key is absent. A key that is present with a nil value
        // leaves missing false and gives an ordinary nil.
        missing = v == nullptr;
        // The conditional makes a temporary copy before the assignment, which matters because v
        // points into the map that item is about to let go.
        item = v ? *v : Value();
        break;
      }
      default:
        return fail("can't index item of type " + derefTypeName(item));
    }
  }
  if (missing) return CallResult{Ev::Missing(), {}};
  return ok(std::move(item));
}

// Takes up to three bounds: start, end and a capacity limit. The limit is only checked against the
// others and does not change the result. Bounds left out default to the whole value, so slice
// "hello" 1 3 works with 1, 3 and 5 and gives "el".
CallResult slice(std::span<Ev> args) {
  if (isNilOrMissing(args[0])) return fail("slice of untyped nil");
  const Value& item = args[0].v;
  const size_t nIdx = args.size() - 1;
  if (nIdx > 3) return fail("too many slice indexes: " + std::to_string(nIdx));
  size_t cap;
  switch (item.kind()) {
    case Kind::String:
      // Refused before the bounds are read, so this message wins over one about a bad index.
      if (nIdx == 3) return fail("cannot 3-index slice a string");
      cap = item.AsString().size();
      break;
    case Kind::Bytes:
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
      cap = item.ListSize();
      break;
    default:
      return fail("can't slice item of type " + std::string(item.TypeName()));
  }
  // The defaults are start 0, end cap and limit cap. The loop overwrites only the bounds that were
  // passed.
  int64_t idx[3] = {0, static_cast<int64_t>(cap), static_cast<int64_t>(cap)};
  for (size_t i = 0; i < nIdx; ++i) {
    std::string err;
    if (!indexArg(args[i + 1], cap, idx[i], err)) return fail(err);
  }
  // indexArg has put each bound within 0..cap but not in order. This check keeps hi - lo from
  // wrapping below and the iterator ranges valid. Equal bounds are fine and give an empty result.
  if (idx[0] > idx[1]) return fail("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  // Needed only with three bounds, because otherwise the limit is cap, which the end cannot
  // exceed.
  if (nIdx == 3 && idx[1] > idx[2]) {
    return fail("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
  }
  const auto lo = static_cast<size_t>(idx[0]);
  const auto hi = static_cast<size_t>(idx[1]);
  switch (item.kind()) {
    case Kind::String:
      return ok(Value::OfString(item.AsString().substr(lo, hi - lo)));
    case Kind::Bytes: {
      const Bytes& b = item.AsBytes();
      return ok(Value::OfBytes(Bytes(b.begin() + static_cast<std::ptrdiff_t>(lo), b.begin() + static_cast<std::ptrdiff_t>(hi))));
    }
    case Kind::List: {
      const List& l = item.AsList();
      return ok(Value::OfList(List(l.begin() + static_cast<std::ptrdiff_t>(lo), l.begin() + static_cast<std::ptrdiff_t>(hi))));
    }
    case Kind::StringList: {
      const auto& l = item.AsStringList();
      return ok(Value::OfStringList({l.begin() + static_cast<std::ptrdiff_t>(lo), l.begin() + static_cast<std::ptrdiff_t>(hi)}));
    }
    // Only IntList can arrive here, as the first switch has turned away the kinds not handled
    // above.
    default: {
      const auto& l = item.AsIntList();
      return ok(Value::OfIntList({l.begin() + static_cast<std::ptrdiff_t>(lo), l.begin() + static_cast<std::ptrdiff_t>(hi)}));
    }
  }
}

CallResult length(const Ev& item) {
  if (isNilOrMissing(item)) return fail("len of nil pointer");
  const Value& v = item.v;
  switch (v.kind()) {
    case Kind::String:
      // Counts bytes, so a character that takes two bytes in UTF-8 adds 2.
      return ok(Value::OfInt(static_cast<int64_t>(v.AsString().size())));
    case Kind::Map:
      return ok(Value::OfInt(static_cast<int64_t>(v.AsMap().size())));
    case Kind::Bytes:
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
      return ok(Value::OfInt(static_cast<int64_t>(v.ListSize())));
    default:
      return fail("len of type " + derefTypeName(v));
  }
}

// ---- comparison ----

enum class BasicKind { Invalid, Bool, Int, Uint, Float, String };

// Sorts values into the groups within which comparison works, dropping the width: an int32 and an
// int64 are both Int. Nil, missing, lists, maps and records come out as Invalid, which eq still
// handles but the ordering functions refuse.
BasicKind basicKind(const Ev& e) {
  if (e.missing) return BasicKind::Invalid;
  switch (e.v.kind()) {
    case Kind::Bool:
      return BasicKind::Bool;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      return BasicKind::Int;
    case Kind::Uint:
    case Kind::Uint8:
      return BasicKind::Uint;
    case Kind::Float32:
    case Kind::Float64:
      return BasicKind::Float;
    case Kind::String:
      return BasicKind::String;
    default:
      return BasicKind::Invalid;
  }
}

// Widening a float32 is exact but does not restore lost digits: 0.5 equals the float64 0.5, while
// 0.1 held as float32 does not equal the float64 0.1.
double asFloat(const Value& v) { return v.Is(Kind::Float32) ? v.AsFloat32() : v.AsFloat64(); }

// The operands' types close the text: comparing a JSON number (float64)
// with an integer literal is the usual mistake, and the types show it.
std::string badComparison(const Ev& a, const Ev& b) {
  return "incompatible types for comparison: " + std::string(a.v.TypeName()) + " and " + std::string(b.v.TypeName());
}
const char* kBadComparisonType = "invalid type for comparison";
const char* kNoComparison = "missing argument for comparison";

// The reflective kind families that decide whether two non-basic values can
// be compared at all.
enum class Family { Invalid, Map, Slice, Record };
Family familyOf(const Ev& e) {
  if (isNilOrMissing(e)) return Family::Invalid;
  switch (e.v.kind()) {
    case Kind::Map:
      return Family::Map;
    case Kind::Record:
      return Family::Record;
    // Basic values are dealt with before this is called, so what remains here is bytes and the
    // list kinds.
    default:
      return Family::Slice;
  }
}

// eq of two values of one basic kind, or of two non-basic values.
bool equalSameKind(BasicKind k, const Ev& a, const Ev& b, std::string& err) {
  switch (k) {
    case BasicKind::Bool:
      return a.v.AsBool() == b.v.AsBool();
    case BasicKind::Float:
      return asFloat(a.v) == asFloat(b.v);
    case BasicKind::Int:
      return a.v.AsInt() == b.v.AsInt();
    case BasicKind::Uint:
      return a.v.AsUint() == b.v.AsUint();
    case BasicKind::String:
      return a.v.AsString() == b.v.AsString();
    case BasicKind::Invalid:
      break;
  }
  Family fa = familyOf(a), fb = familyOf(b);
  // Both sides hold a value but of different families, such as a map and a list, which is an error
  // and not merely unequal.
  if (fa != Family::Invalid && fb != Family::Invalid && fa != fb) {
    err = "non-comparable types " + fmt::Format("%s", a.v) + ": " + typeOf(a) + ", " + typeOf(b) + ": " +
          fmt::FormatValue(b.v);
    return false;
  }
  // Two nil or missing values are equal, and one against a map, list or record is unequal without
  // an error.
  if (fa == Family::Invalid || fb == Family::Invalid) return fa == fb;
  // The families match by now, so this refuses map with map and list with list. Only records go
  // on.
  if (fb != Family::Record) {
    err = "non-comparable type " + fmt::Format("%s", b.v) + ": " + typeOf(b);
    return false;
  }
  const Record& ra = a.v.AsRecord();
  const Record& rb = b.v.AsRecord();
  // References compare by identity, values field by field.
  if (ra.Type().byReference || rb.Type().byReference) return &ra == &rb;
  return DeepEqual(a.v, b.v);
}

bool eqPair(const Ev& a, const Ev& b, std::string& err) {
  BasicKind k1 = basicKind(a), k2 = basicKind(b);
  if (k1 != k2) {
    // Integers compare across sign and width.
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) return a.v.AsInt() >= 0 && static_cast<uint64_t>(a.v.AsInt()) == b.v.AsUint();
    // The sign test has to come before the cast: -1 as uint64 is the largest value and would
    // otherwise equal that uint.
    if (k1 == BasicKind::Uint && k2 == BasicKind::Int) return b.v.AsInt() >= 0 && a.v.AsUint() == static_cast<uint64_t>(b.v.AsInt());
    // A nil or missing value against a basic one is plainly unequal, so eq can test for it without
    // stopping the template.
    if (!isNilOrMissing(a) && !isNilOrMissing(b)) err = badComparison(a, b);
    return false;
  }
  return equalSameKind(k1, a, b, err);
}

// True when the first argument equals at least one of the others. It stops at the first match, so
// eq 1 1 "a" is true, whereas eq 1 "a" 1 fails on the string before it gets to the match.
CallResult eq(std::span<Ev> args) {
  if (args.size() < 2) return fail(kNoComparison);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string err;
    bool truth = eqPair(args[0], args[i], err);
    if (!err.empty()) return fail(err);
    if (truth) return ok(Value::OfBool(true));
  }
  return ok(Value::OfBool(false));
}

// The ordering behind lt, le, gt and ge. Unlike eqPair it takes nil and missing as errors, since
// they have no order. On an error the returned false means nothing and err must be read first.
bool lessThan(const Ev& a, const Ev& b, std::string& err) {
  BasicKind k1 = basicKind(a);
  if (k1 == BasicKind::Invalid) {
    err = kBadComparisonType;
    return false;
  }
  BasicKind k2 = basicKind(b);
  if (k2 == BasicKind::Invalid) {
    err = kBadComparisonType;
    return false;
  }
  if (k1 != k2) {
    // A negative int is below every uint, and testing that first keeps the cast to non-negative
    // numbers.
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) return a.v.AsInt() < 0 || static_cast<uint64_t>(a.v.AsInt()) < b.v.AsUint();
    if (k1 == BasicKind::Uint && k2 == BasicKind::Int) return b.v.AsInt() >= 0 && a.v.AsUint() < static_cast<uint64_t>(b.v.AsInt());
    err = badComparison(a, b);
    return false;
  }
  switch (k1) {
    case BasicKind::Float:
      return asFloat(a.v) < asFloat(b.v);
    case BasicKind::Int:
      return a.v.AsInt() < b.v.AsInt();
    case BasicKind::Uint:
      return a.v.AsUint() < b.v.AsUint();
    case BasicKind::String:
      return a.v.AsString() < b.v.AsString();
    // Two bools end here: they can be equal but have no order.
    default:
      err = kBadComparisonType;
      return false;
  }
}

// Builds five operators from lessThan and eqPair. truth may already be negated when an error
// occurred, so it counts only once err is found empty.
CallResult compare(Builtin fn, const Ev& a, const Ev& b) {
  std::string err;
  bool truth = false;
  switch (fn) {
    case Builtin::Ne:
      truth = !eqPair(a, b, err);
      break;
    case Builtin::Lt:
      truth = lessThan(a, b, err);
      break;
    case Builtin::Ge:
      truth = !lessThan(a, b, err);
      break;
    case Builtin::Le:
    case Builtin::Gt: {
      bool le = lessThan(a, b, err);
      // Equality is tried only after a clean "not less". Otherwise two lists would have their
      // ordering error replaced by the one from eqPair.
      if (err.empty() && !le) le = eqPair(a, b, err);
      truth = fn == Builtin::Le ? le : !le;
      break;
    }
    default:
      break;
  }
  if (!err.empty()) return fail(err);
  return ok(Value::OfBool(truth));
}

// Turns missing into nil for the print functions, unlike EvalArgsText, which puts in the text "<no
// value>" for both.
std::vector<Value> values(std::span<const Ev> args) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.missing ? Value() : a.v);
  return out;
}

}  // namespace

std::string EvalArgsText(std::span<const Ev> args) {
  if (args.size() == 1 && !args[0].missing && args[0].v.Is(Kind::String)) return args[0].v.AsString();
  std::vector<Value> vals;
  vals.reserve(args.size());
  for (const auto& a : args) {
    if (isNilOrMissing(a)) {
      vals.push_back(Value::OfString("<no value>"));
    } else if (a.v.Is(Kind::Record) && a.v.AsRecord().Type().byReference) {
      // An argument that refers to a record prints as the record.
      vals.push_back(Value::OfString(RecordText(a.v)));
    } else {
      vals.push_back(a.v);
    }
  }
  return fmt::Sprint(vals);
}

std::string RecordText(const Value& v) {
  std::string text = fmt::FormatValue(v);
  // Drops only the ampersand of a leading "&{", so "&{a 1}" becomes "{a 1}". Text that starts
  // otherwise is left alone.
  if (v.Is(Kind::Record) && v.AsRecord().Type().byReference && text.rfind("&{", 0) == 0) text.erase(0, 1);
  return text;
}

// The caller must pass enough arguments: not, len, index, slice, call and printf read the first
// without a check, and the two-value comparisons read two. Only eq tests for too few.
CallResult CallBuiltin(Builtin fn, std::span<Ev> args, const std::string& calleeName) {
  switch (fn) {
    case Builtin::And:
    case Builtin::Or:
      break;  // the walker short-circuits these itself
    case Builtin::Not:
      return ok(Value::OfBool(!IsTrue(args[0])));
    case Builtin::Len:
      return length(args[0]);
    case Builtin::Index:
      return index(args);
    case Builtin::Slice:
      return slice(args);
    case Builtin::Call:
      // No value of the data model is a function.
      if (isNilOrMissing(args[0])) return fail("call of nil");
      // calleeName serves only this message, to show which expression was called.
      return fail("non-function " + calleeName + " of type " + std::string(args[0].v.TypeName()));
    case Builtin::Eq:
      return eq(args);
    case Builtin::Ne:
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge:
      return compare(fn, args[0], args[1]);
    case Builtin::Html: {
      std::string out;
      AppendHtmlEscaped(out, EvalArgsText(args));
      return ok(Value::OfString(std::move(out)));
    }
    case Builtin::Js: {
      std::string out;
      AppendJsEscaped(out, EvalArgsText(args));
      return ok(Value::OfString(std::move(out)));
    }
    case Builtin::Urlquery: {
      std::string out;
      AppendQueryEscaped(out, EvalArgsText(args));
      return ok(Value::OfString(std::move(out)));
    }
    case Builtin::Print:
      return ok(Value::OfString(fmt::Sprint(values(args))));
    case Builtin::Println:
      return ok(Value::OfString(fmt::Sprintln(values(args))));
    case Builtin::Printf: {
      // The first argument is the format and must be a string, and the rest are its operands, with
      // missing ones passed as nil.
      std::vector<Value> rest = values(args.subspan(1));
      return ok(Value::OfString(fmt::Sprintf(args[0].v.AsString(), rest)));
    }
  }
  // Reached by and and or, which leave the switch without an answer, and by a builtin that has no
  // case above.
  return fail("unknown function");
}

}  // namespace velmora::tmpl::detail
