/*
 * Walks an expression tree recursively and computes a Value for it. Eval charges one step per node
 * and dispatches on the node kind to helpers for operators, member access, indexing, slicing and
 * calls, which call back into Eval for their children. Errors are not thrown: the first one is
 * kept in err_, and callers test Failed() after evaluating a child, before they use its result.
 * Numbers of different widths are first converted to Num, an Int128 or a double, so comparison and
 * arithmetic have one path each. steps_ and allocated_ add up across the tree and end the
 * evaluation at fixed limits.
 */
#include "lib/expr/eval.hpp"

#include <cmath>
#include <limits>

#include "lib/fmt/fmt.hpp"
#include "base/utf8.hpp"

namespace velmora::expr::detail {

// ---- numbers ----

bool ToNum(const Value& v, Num& out) {
  switch (v.kind()) {
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      out = Num{.isFloat = false, .i = v.AsInt(), .f = 0};
      return true;
    case Kind::Uint:
    case Kind::Uint8:
      // Int128 holds the whole uint64 range as a signed number, so a large unsigned value does not
      // turn negative when it meets a signed one.
      out = Num{.isFloat = false, .i = static_cast<Int128>(v.AsUint()), .f = 0};
      return true;
    case Kind::Float32:
      out = Num{.isFloat = true, .i = 0, .f = static_cast<double>(v.AsFloat32())};
      return true;
    case Kind::Float64:
      out = Num{.isFloat = true, .i = 0, .f = v.AsFloat64()};
      return true;
    default:
      return false;
  }
}

namespace {

// Integer against double by exact value: no rounding of large integers.
int compareIntDouble(Int128 i, double d) {
  // 2 means unordered and is passed through by CompareNum; it must not be negated or read as
  // "greater".
  if (std::isnan(d)) return 2;
  constexpr double kTwo64 = 18446744073709551616.0;
  constexpr double kMinusTwo63 = -9223372036854775808.0;
  // Integers here come from int64 or uint64 values, so a double outside [-2^63, 2^64) is decided
  // by its side alone. These checks also handle infinities and keep the cast below within what
  // Int128 can represent.
  if (d >= kTwo64) return -1;
  if (d < kMinusTwo63) return 1;
  const double t = std::trunc(d);
  const Int128 ti = static_cast<Int128>(t);
  if (i < ti) return -1;
  if (i > ti) return 1;
  // The integer equals the truncated double, so the dropped fraction decides. For i = 3 and d =
  // 3.5, t is 3 and d > t gives -1; for i = -3 and d = -3.5, t is -3 and d < t gives 1.
  if (d > t) return -1;
  if (d < t) return 1;
  return 0;
}

}  // namespace

// Returns -1, 0 or 1, or 2 when a NaN is involved. Callers have to treat 2 separately, since a
// plain "> 0" test would take it for greater.
int CompareNum(const Num& a, const Num& b) {
  if (!a.isFloat && !b.isFloat) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (a.isFloat && b.isFloat) {
    if (std::isnan(a.f) || std::isnan(b.f)) return 2;
    return a.f < b.f ? -1 : (a.f > b.f ? 1 : 0);
  }
  if (!a.isFloat) return compareIntDouble(a.i, b.f);
  // The operands are swapped to reuse the integer-first helper, so the sign is flipped back,
  // except for the unordered result 2.
  const int c = compareIntDouble(b.i, a.f);
  return c == 2 ? 2 : -c;
}

bool FitsInt(Int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}
// Narrows with a plain cast, so a value outside int64 would change silently; arithmetic and unary
// minus test FitsInt before they get here.
Value IntValue(Int128 v) { return Value::OfInt(static_cast<int64_t>(v)); }
Value NumValue(const Num& n) { return n.isFloat ? Value::OfFloat64(n.f) : IntValue(n.i); }

size_t RuneLen(std::string_view s) { return utf8::RuneCount(s); }

// Converts a rune index to a byte offset by decoding from the start, so the cost grows with k. If
// k exceeds the number of runes, the walk stops at the end of the string, which lets slice pass an
// end bound without a check of its own.
size_t RuneOffset(std::string_view s, size_t k) {
  size_t off = 0;
  for (size_t n = 0; n < k && off < s.size(); ++n) {
    size_t size = 1;
    utf8::Decode(s, off, size);
    off += size;
  }
  return off;
}

// ---- evaluator plumbing ----

void Evaluator::Fail(const Node& n, const std::string& msg) {
  if (!err_) err_ = Error::New(msg + " (" + Where(n.pos, program_.multiline) + ")");
}

void Evaluator::FailWrap(const Node& n, const std::string& prefix, const Error& cause) {
  if (!err_) err_ = Error::Wrap(prefix + "%w (" + Where(n.pos, program_.multiline) + ")", cause);
}

// Adds units to the running total and fails once it passes the limit; reaching exactly kMaxSteps
// is still allowed.
bool Evaluator::Steps(const Node& n, uint64_t units) {
  steps_ += units;
  if (steps_ <= kMaxSteps) return true;
  Fail(n, "evaluation limit exceeded (more than " + std::to_string(kMaxSteps) + " steps)");
  return false;
}

bool Evaluator::Alloc(const Node& n, size_t bytes) {
  // Comparing against the remaining budget avoids the sum allocated_ + bytes, which could wrap for
  // a huge request. The subtraction cannot go below zero because allocated_ never exceeds
  // kMaxAllocBytes here.
  if (bytes <= kMaxAllocBytes - allocated_) {
    allocated_ += bytes;
    return true;
  }
  // Marks the budget as spent, so a later request of even one byte fails too.
  allocated_ = kMaxAllocBytes;
  Fail(n, "memory limit exceeded (more than " + std::to_string(kMaxAllocBytes) + " bytes built)");
  return false;
}

Value Evaluator::invalid(const Node& n, const Value& a, const Value& b) {
  Fail(n, "invalid operation: " + std::string(a.TypeName()) + " " + n.name + " " + std::string(b.TypeName()));
  return Value();
}

// ---- equality and order ----

namespace {

bool isSeq(const Value& v) { return v.Is(Kind::List) || v.Is(Kind::StringList) || v.Is(Kind::IntList); }

}  // namespace

// Structural equality without an evaluator: it reports its work in visited and excess nesting in
// tooDeep. A false result means "unequal" only if tooDeep is still false, so callers check that
// flag first.
bool EqualValues(const Value& a, const Value& b, int depth, uint64_t& visited, bool& tooDeep) {
  ++visited;
  if (depth > kMaxValueDepth) {
    tooDeep = true;
    return false;
  }
  Num x, y;
  // Numbers compare by value across kinds, so Int 1 equals Float64 1.0, while NaN equals nothing,
  // itself included. A number against a non-number is unequal, not an error.
  if (ToNum(a, x)) return ToNum(b, y) && CompareNum(x, y) == 0;
  // The three list kinds compare element by element with one another, so a StringList can equal a
  // List of the same strings. Bytes is not among them and equals only Bytes.
  if (isSeq(a)) {
    if (!isSeq(b) || a.ListSize() != b.ListSize()) return false;
    const size_t n = a.ListSize();
    for (size_t i = 0; i < n; ++i) {
      if (!EqualValues(a.ListAt(i), b.ListAt(i), depth + 1, visited, tooDeep)) return false;
    }
    return true;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Nil:
      return true;
    case Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Kind::String:
      // Long strings cost extra in proportion to their size. The division rounds down, so a string
      // shorter than kScanBytesPerStep adds nothing beyond the one visit counted on entry.
      visited += a.AsString().size() / kScanBytesPerStep;
      return a.AsString() == b.AsString();
    case Kind::Bytes:
      visited += a.AsBytes().size() / kScanBytesPerStep;
      return a.AsBytes() == b.AsBytes();
    case Kind::Map: {
      const Map& m = a.AsMap();
      const Map& o = b.AsMap();
      if (m.size() != o.size()) return false;
      // Both maps are walked in parallel without lookups, which relies on equal key sets iterating
      // in the same order; Eval calls Normalize on map literals before they become Values.
      auto it = o.begin();
      for (const auto& [k, v] : m) {
        if (k != it->first || !EqualValues(v, it->second, depth + 1, visited, tooDeep)) return false;
        ++it;
      }
      return true;
    }
    case Kind::Record: {
      const Record& r = a.AsRecord();
      const Record& s = b.AsRecord();
      // The same object is equal to itself without looking at its fields, so a record holding a
      // NaN field still equals itself.
      if (&r == &s) return true;
      const RecordType& t = r.Type();
      // Types are compared by descriptor address: two record types with identical fields but
      // separate descriptors are never equal.
      if (&t != &s.Type()) return false;
      if (t.fields.empty()) return FieldlessRecordsEqual(r, s);
      for (const auto& f : t.fields) {
        if (!EqualValues(f.get(r), f.get(s), depth + 1, visited, tooDeep)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Runs EqualValues and charges the visits as steps. The return value counts only when ok is true;
// with ok false an error has been recorded and the caller must give up.
bool Evaluator::Equal(const Node& n, const Value& a, const Value& b, bool& ok) {
  uint64_t visited = 0;
  bool tooDeep = false;
  const bool eq = EqualValues(a, b, 0, visited, tooDeep);
  ok = false;
  if (tooDeep) {
    Fail(n, "comparison nested too deeply (more than " + std::to_string(kMaxValueDepth) + " levels)");
    return false;
  }
  if (!Steps(n, visited)) return false;
  ok = true;
  return eq;
}

// Orders two numbers or two strings and sets ordered to false for other pairs, without recording
// an error. A NaN counts as ordered but is never less, because CompareNum gives 2 and not -1.
bool Evaluator::Less(const Value& a, const Value& b, bool& ordered) {
  Num x, y;
  if (ToNum(a, x) && ToNum(b, y)) {
    ordered = true;
    return CompareNum(x, y) == -1;
  }
  if (a.Is(Kind::String) && b.Is(Kind::String)) {
    ordered = true;
    return a.AsString() < b.AsString();
  }
  ordered = false;
  return false;
}

// ---- evaluation ----

Value Evaluator::Eval(const Node& n) {
  if (!Steps(n, 1)) return Value();
  switch (n.kind) {
    case NodeKind::Literal:
      return n.value;
    case NodeKind::Name: {
      std::optional<Value> v = env_.Lookup(n.name);
      // An empty optional means the name does not exist, which is an error; a name that is bound
      // to nil arrives as a Value and passes.
      if (!v) {
        Fail(n, "unknown name " + n.name);
        return Value();
      }
      return std::move(*v);
    }
    case NodeKind::Local:
      return locals_[static_cast<size_t>(n.slot)];
    case NodeKind::List: {
      // The memory is charged before reserve, so a literal over the limit fails before its storage
      // is requested.
      if (!AllocList(n, n.kids.size())) return Value();
      List out;
      out.reserve(n.kids.size());
      for (const auto& k : n.kids) {
        out.push_back(Eval(*k));
        if (Failed()) return Value();
      }
      return Value::OfList(std::move(out));
    }
    case NodeKind::Map: {
      if (!AllocList(n, n.kids.size())) return Value();
      Map out;
      out.reserve(n.kids.size());
      for (size_t i = 0; i < n.kids.size(); ++i) {
        Value v = Eval(*n.kids[i]);
        if (Failed()) return Value();
        // keys and kids run in parallel, entry i pairing keys[i] with kids[i]. Entries are
        // appended in source order, so Normalize must run before the map is wrapped and used.
        out.AppendUnsorted(n.keys[i], std::move(v));
      }
      out.Normalize();
      return Value::OfMap(std::move(out));
    }
    case NodeKind::Member: {
      Value target = Eval(*n.kids[0]);
      if (Failed()) return Value();
      return member(n, target, n.name, n.optional);
    }
    case NodeKind::Index: {
      Value target = Eval(*n.kids[0]);
      // With an optional access on nil the key is not evaluated at all, so an error or cost inside
      // it does not arise.
      if (Failed() || (target.IsNil() && n.optional)) return Value();
      Value key = Eval(*n.kids[1]);
      if (Failed()) return Value();
      return index(n, target, key);
    }
    case NodeKind::Slice:
      return slice(n);
    case NodeKind::Call:
      return call(n);
    case NodeKind::MethodCall:
      return methodCall(n);
    case NodeKind::Unary:
      return unary(n);
    case NodeKind::Binary:
      return binary(n);
    case NodeKind::Conditional: {
      Value c = Eval(*n.kids[0]);
      if (Failed()) return Value();
      if (!c.Is(Kind::Bool)) {
        Fail(n, "invalid condition: " + std::string(c.TypeName()) + ", want bool");
        return Value();
      }
      // Only the chosen branch is evaluated: kids[1] when the condition is true, kids[2] when it
      // is false. An error in the other branch stays unnoticed.
      return Eval(*n.kids[c.AsBool() ? 1 : 2]);
    }
    case NodeKind::Lambda:
      // The parser only places lambdas where built-ins call them.
      Fail(n, "function literal used as a value");
      return Value();
  }
  return Value();
}

// Binds the argument to the lambda's slot and evaluates the body, which reads it through Local
// nodes. Each call overwrites the slot, so a lambda nested in another needs a different slot or it
// would replace the outer argument still in use.
Value Evaluator::CallLambda(const Node& lambda, const Value& arg) {
  locals_[static_cast<size_t>(lambda.slot)] = arg;
  return Eval(*lambda.kids[0]);
}

Value Evaluator::unary(const Node& n) {
  Value v = Eval(*n.kids[0]);
  if (Failed()) return Value();
  if (n.op == Op::Not) {
    if (!v.Is(Kind::Bool)) {
      Fail(n, "invalid operation: " + n.name + (n.name == "not" ? " " : "") + std::string(v.TypeName()));
      return Value();
    }
    return Value::OfBool(!v.AsBool());
  }
  Num x;
  if (!ToNum(v, x)) {
    Fail(n, "invalid operation: " + n.name + std::string(v.TypeName()));
    return Value();
  }
  if (n.op == Op::Plus) return NumValue(x);
  if (x.isFloat) return Value::OfFloat64(-x.f);
  // Negation happens in Int128 and cannot overflow there; the range check catches results that
  // int64 cannot hold. Negating -2^63 gives 2^63 and fails, while negating the unsigned value 2^63
  // gives -2^63 and passes.
  if (!FitsInt(-x.i)) {
    Fail(n, "integer overflow: -" + fmt::FormatValue(v));
    return Value();
  }
  return IntValue(-x.i);
}

Value Evaluator::binary(const Node& n) {
  Value a = Eval(*n.kids[0]);
  if (Failed()) return Value();
  switch (n.op) {
    case Op::And:
    case Op::Or: {
      if (!a.Is(Kind::Bool)) {
        Fail(n, "invalid operation: " + std::string(a.TypeName()) + " " + n.name + " ... (operands of " + n.name +
                    " must be bool)");
        return Value();
      }
      // Short circuit: false decides And and true decides Or, so the right side is neither
      // evaluated nor type-checked. Otherwise the left side has no influence and the result is
      // simply b.
      if (a.AsBool() == (n.op == Op::Or)) return a;
      Value b = Eval(*n.kids[1]);
      if (Failed()) return Value();
      if (!b.Is(Kind::Bool)) {
        Fail(n, "invalid operation: bool " + n.name + " " + std::string(b.TypeName()) + " (operands of " + n.name +
                    " must be bool)");
        return Value();
      }
      return b;
    }
    case Op::Coalesce:
      // Only nil falls through to the right side; false, 0 and an empty string are kept. An error
      // on the left has already returned above and is not replaced by the fallback.
      if (!a.IsNil()) return a;
      return Eval(*n.kids[1]);
    default:
      break;
  }
  Value b = Eval(*n.kids[1]);
  if (Failed()) return Value();
  switch (n.op) {
    case Op::Eq:
    case Op::Ne: {
      bool ok = false;
      const bool eq = Equal(n, a, b, ok);
      if (!ok) return Value();
      // One expression serves both operators: for unequal operands eq is false, which gives false
      // for Eq and true for Ne.
      return Value::OfBool(eq == (n.op == Op::Eq));
    }
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
      return compare(n, a, b);
    case Op::In:
    case Op::NotIn: {
      Value r = membership(n, a, b);
      // On failure membership returns a default Value, not a bool, so this test must come before
      // AsBool.
      if (Failed()) return Value();
      return n.op == Op::In ? r : Value::OfBool(!r.AsBool());
    }
    default:
      return arithmetic(n, a, b);
  }
}

Value Evaluator::compare(const Node& n, const Value& a, const Value& b) {
  int c;
  Num x, y;
  if (ToNum(a, x) && ToNum(b, y)) {
    c = CompareNum(x, y);
    // This has to return before the switch, where 2 would make Gt and Ge true.
    if (c == 2) return Value::OfBool(false);  // NaN is unordered
  } else if (a.Is(Kind::String) && b.Is(Kind::String)) {
    // Strings are ordered by bytes, which for valid UTF-8 is the same as code point order; there
    // is no locale or case folding.
    const int r = a.AsString().compare(b.AsString());
    c = r < 0 ? -1 : (r > 0 ? 1 : 0);
  } else {
    return invalid(n, a, b);
  }
  switch (n.op) {
    case Op::Lt: return Value::OfBool(c < 0);
    case Op::Le: return Value::OfBool(c <= 0);
    case Op::Gt: return Value::OfBool(c > 0);
    default: return Value::OfBool(c >= 0);
  }
}

Value Evaluator::membership(const Node& n, const Value& needle, const Value& hay) {
  switch (hay.kind()) {
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
    case Kind::Bytes: {
      const size_t size = hay.ListSize();
      for (size_t i = 0; i < size; ++i) {
        bool ok = false;
        // Elements match by the same rules as ==, so 1 is found in a list holding 1.0. Each
        // comparison charges its own steps, and a long search can therefore fail partway.
        const bool eq = Equal(n, needle, hay.ListAt(i), ok);
        if (!ok) return Value();
        if (eq) return Value::OfBool(true);
      }
      return Value::OfBool(false);
    }
    case Kind::Map:
      if (!needle.Is(Kind::String)) return invalid(n, needle, hay);
      return Value::OfBool(hay.AsMap().Contains(needle.AsString()));
    case Kind::String:
      if (!needle.Is(Kind::String)) return invalid(n, needle, hay);
      if (!Scan(n, hay.AsString().size())) return Value();
      return Value::OfBool(hay.AsString().find(needle.AsString()) != std::string::npos);
    case Kind::Record: {
      if (!needle.Is(Kind::String)) return invalid(n, needle, hay);
      const RecordType& t = hay.AsRecord().Type();
      const FieldDesc* f = t.Field(needle.AsString());
      // An unexported field counts as absent, in line with member(), which refuses to read it.
      return Value::OfBool((f && f->exported) || t.Method(needle.AsString()));
    }
    default:
      return invalid(n, needle, hay);
  }
}

Value Evaluator::arithmetic(const Node& n, const Value& a, const Value& b) {
  if (n.op == Op::Add) {
    if (a.Is(Kind::String) && b.Is(Kind::String)) {
      const std::string& x = a.AsString();
      const std::string& y = b.AsString();
      if (!Alloc(n, x.size() + y.size())) return Value();
      std::string out;
      out.reserve(x.size() + y.size());
      out.append(x).append(y);
      return Value::OfString(std::move(out));
    }
    if (a.Is(Kind::Bytes) && b.Is(Kind::Bytes)) {
      const Bytes& x = a.AsBytes();
      const Bytes& y = b.AsBytes();
      if (!Alloc(n, x.size() + y.size())) return Value();
      Bytes out;
      out.reserve(x.size() + y.size());
      out.insert(out.end(), x.begin(), x.end());
      out.insert(out.end(), y.begin(), y.end());
      return Value::OfBytes(std::move(out));
    }
    if (isSeq(a) && isSeq(b)) {
      const size_t total = a.ListSize() + b.ListSize();
      // Joining lists of any two list kinds yields a plain List, even for two StringLists. Both
      // the memory and the copying steps are charged before the first element is copied.
      if (!AllocList(n, total) || !Steps(n, total)) return Value();
      List out;
      out.reserve(total);
      for (size_t i = 0; i < a.ListSize(); ++i) out.push_back(a.ListAt(i));
      for (size_t i = 0; i < b.ListSize(); ++i) out.push_back(b.ListAt(i));
      return Value::OfList(std::move(out));
    }
  }
  Num x, y;
  if (!ToNum(a, x) || !ToNum(b, y)) return invalid(n, a, b);
  // One float operand turns the whole operation into double arithmetic, so integers beyond 2^53
  // may be rounded. Dividing by 0.0 gives an infinity or NaN here, unlike the integer case, which
  // fails.
  if (x.isFloat || y.isFloat) {
    const double p = x.AsDouble();
    const double q = y.AsDouble();
    switch (n.op) {
      case Op::Add: return Value::OfFloat64(p + q);
      case Op::Sub: return Value::OfFloat64(p - q);
      case Op::Mul: return Value::OfFloat64(p * q);
      case Op::Div: return Value::OfFloat64(p / q);
      case Op::Mod: return Value::OfFloat64(std::fmod(p, q));
      default: return Value::OfFloat64(std::pow(p, q));
    }
  }
  Int128 r = 0;
  bool overflow = false;
  switch (n.op) {
    case Op::Add:
      // The sum of two 64-bit values always fits Int128, so no overflow flag is needed for Add and
      // Sub; the range check at the end decides.
      r = x.i + y.i;
      break;
    case Op::Sub:
      r = x.i - y.i;
      break;
    case Op::Mul:
      // Two large unsigned operands can exceed even Int128: (2^64 - 1) squared is close to 2^128.
      // The flag is needed because the wrapped product might happen to fit int64.
      overflow = __builtin_mul_overflow(x.i, y.i, &r);
      break;
    case Op::Div:
    case Op::Mod:
      if (y.i == 0) {
        Fail(n, "division by zero");
        return Value();
      }
      // Integer division truncates toward zero and the remainder takes the sign of the dividend:
      // -7 / 2 is -3 and -7 % 2 is -1. -2^63 / -1 is computed in Int128 as 2^63 and then rejected
      // as overflow.
      r = n.op == Op::Div ? x.i / y.i : x.i % y.i;
      break;
    default: {
      // A negative exponent switches to floating point, so 2 to the power -1 is 0.5 although both
      // operands are integers.
      if (y.i < 0) return Value::OfFloat64(std::pow(x.AsDouble(), y.AsDouble()));
      // Square and multiply. A square is only taken when a further bit
      // needs it, so a square past int64 means the result is too.
      Int128 base = x.i;
      Int128 e = y.i;
      r = 1;
      // For 3 to the power 5, r becomes 3 and base 9; the next bit is 0 and base becomes 81; the
      // last bit makes r = 243, and no further square is taken. An exponent of 0 skips the loop
      // and leaves r at 1.
      while (e > 0 && !overflow) {
        if (e & 1) overflow = __builtin_mul_overflow(r, base, &r) || !FitsInt(r);
        e >>= 1;
        if (e > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base) || !FitsInt(base);
      }
      break;
    }
  }
  if (overflow || !FitsInt(r)) {
    Fail(n, "integer overflow: " + fmt::FormatValue(a) + " " + n.name + " " + fmt::FormatValue(b));
    return Value();
  }
  return IntValue(r);
}

// Reads a map entry or a record field; index() also uses it for string keys. A missing map key
// quietly gives a default Value, whereas an unknown record field is an error.
Value Evaluator::member(const Node& n, const Value& target, const std::string& name, bool optional) {
  switch (target.kind()) {
    case Kind::Nil:
      if (optional) return Value();
      Fail(n, "cannot access member " + name + " of <nil>");
      return Value();
    case Kind::Map: {
      const Value* v = target.AsMap().Find(name);
      return v ? *v : Value();
    }
    case Kind::Record: {
      const Record& rec = target.AsRecord();
      const RecordType& t = rec.Type();
      if (const FieldDesc* f = t.Field(name)) {
        if (!f->exported) {
          Fail(n, "cannot access unexported field " + name + " of " + t.typeName);
          return Value();
        }
        return f->get(rec);
      }
      if (t.Method(name)) {
        Fail(n, name + " is a method of " + t.typeName + ": call it as " + name + "()");
        return Value();
      }
      Fail(n, t.typeName + " has no field or method " + name);
      return Value();
    }
    default:
      Fail(n, "cannot access member " + name + " of " + std::string(target.TypeName()));
      return Value();
  }
}

namespace {

// An index or slice bound as int64; false for non-integers.
bool integerIndex(const Value& v, int64_t& out) {
  Num x;
  if (!ToNum(v, x) || x.isFloat) return false;
  // An unsigned value beyond int64 is capped instead of wrapping to a negative number, which would
  // otherwise count from the end.
  if (x.i > std::numeric_limits<int64_t>::max()) {
    out = std::numeric_limits<int64_t>::max();
  } else {
    out = static_cast<int64_t>(x.i);
  }
  return true;
}

}  // namespace

Value Evaluator::index(const Node& n, const Value& target, const Value& key) {
  switch (target.kind()) {
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
    case Kind::Bytes:
    case Kind::String: {
      int64_t i = 0;
      if (!integerIndex(key, i)) {
        Fail(n, "invalid operation: " + std::string(target.TypeName()) + "[" + std::string(key.TypeName()) +
                    "] (index must be an integer)");
        return Value();
      }
      const bool text = target.Is(Kind::String);
      if (text && !Scan(n, target.AsString().size())) return Value();
      const int64_t size = static_cast<int64_t>(text ? RuneLen(target.AsString()) : target.ListSize());
      // Negative indexes count from the end: with size 3, -1 becomes 2, while -4 becomes -1 and is
      // rejected. Strings are counted in runes, not bytes.
      const int64_t at = i < 0 ? i + size : i;
      if (at < 0 || at >= size) {
        Fail(n, "index " + std::to_string(i) + " out of range for " + std::string(target.TypeName()) +
                    " of length " + std::to_string(size));
        return Value();
      }
      if (!text) return target.ListAt(static_cast<size_t>(at));
      const std::string& s = target.AsString();
      const size_t off = RuneOffset(s, static_cast<size_t>(at));
      size_t width = 1;
      utf8::Decode(s, off, width);
      return Value::OfString(s.substr(off, width));
    }
    case Kind::Map:
      if (!key.Is(Kind::String)) {
        Fail(n, "invalid operation: " + std::string(target.TypeName()) + "[" + std::string(key.TypeName()) +
                    "] (key must be a string)");
        return Value();
      }
      return member(n, target, key.AsString(), false);
    case Kind::Record:
      if (!key.Is(Kind::String)) {
        Fail(n, "invalid operation: " + std::string(target.TypeName()) + "[" + std::string(key.TypeName()) +
                    "] (field name must be a string)");
        return Value();
      }
      return member(n, target, key.AsString(), false);
    default:
      Fail(n, "cannot index " + std::string(target.TypeName()));
      return Value();
  }
}

// Out-of-range bounds are clamped, not rejected as in index(). kids[1] and kids[2] hold the bounds
// and may be null when omitted; a bound that evaluates to nil is treated as omitted too.
Value Evaluator::slice(const Node& n) {
  Value target = Eval(*n.kids[0]);
  if (Failed() || (target.IsNil() && n.optional)) return Value();
  int64_t bounds[2] = {0, 0};
  bool given[2] = {false, false};
  for (int k = 0; k < 2; ++k) {
    const Node* b = n.kids[static_cast<size_t>(k) + 1].get();
    if (!b) continue;
    Value v = Eval(*b);
    if (Failed()) return Value();
    if (v.IsNil()) continue;
    if (!integerIndex(v, bounds[k])) {
      Fail(n, "invalid operation: " + std::string(target.TypeName()) + "[" + std::string(v.TypeName()) +
                  ":] (slice bounds must be integers)");
      return Value();
    }
    given[k] = true;
  }
  const bool text = target.Is(Kind::String);
  if (!text && !target.IsListLike()) {
    Fail(n, "cannot slice " + std::string(target.TypeName()));
    return Value();
  }
  if (text && !Scan(n, target.AsString().size())) return Value();
  const int64_t size = static_cast<int64_t>(text ? RuneLen(target.AsString()) : target.ListSize());
  // With size 5, the bounds -2 and 9 become 3 and 5, and -9 becomes -4 and then 0. The result is
  // always within 0 to size, which the iterator arithmetic below depends on.
  auto clamp = [size](int64_t v) {
    if (v < 0) v += size;
    return v < 0 ? 0 : (v > size ? size : v);
  };
  const int64_t lo = given[0] ? clamp(bounds[0]) : 0;
  int64_t hi = given[1] ? clamp(bounds[1]) : size;
  // Crossed bounds give an empty result; without this, to - from would wrap around as an unsigned
  // number.
  if (hi < lo) hi = lo;
  const auto from = static_cast<size_t>(lo);
  const auto to = static_cast<size_t>(hi);
  if (!Alloc(n, (to - from) * (text ? 1 : sizeof(Value)))) return Value();
  switch (target.kind()) {
    case Kind::String: {
      const std::string& s = target.AsString();
      const size_t a = RuneOffset(s, from);
      // The second offset is measured from a, so the prefix is not decoded again. For runes of 1,
      // 2 and 1 bytes, slicing [1:2] gives a = 1 and b = 1 + 2 = 3, the two bytes of the middle
      // rune.
      const size_t b = a + RuneOffset(std::string_view(s).substr(a), to - from);
      return Value::OfString(s.substr(a, b - a));
    }
    case Kind::Bytes: {
      const Bytes& b = target.AsBytes();
      return Value::OfBytes(Bytes(b.begin() + lo, b.begin() + hi));
    }
    case Kind::StringList: {
      const auto& l = target.AsStringList();
      return Value::OfStringList(std::vector<std::string>(l.begin() + lo, l.begin() + hi));
    }
    case Kind::IntList: {
      const auto& l = target.AsIntList();
      return Value::OfIntList(std::vector<int64_t>(l.begin() + lo, l.begin() + hi));
    }
    default: {
      const List& l = target.AsList();
      return Value::OfList(List(l.begin() + lo, l.begin() + hi));
    }
  }
}

Value Evaluator::methodCall(const Node& n) {
  Value target = Eval(*n.kids[0]);
  if (Failed()) return Value();
  if (target.IsNil() && n.optional) return Value();
  if (!target.Is(Kind::Record)) {
    Fail(n, "cannot call method " + n.name + " of " + std::string(target.TypeName()));
    return Value();
  }
  const Record& rec = target.AsRecord();
  const RecordType& t = rec.Type();
  const MethodDesc* m = t.Method(n.name);
  if (!m) {
    const FieldDesc* f = t.Field(n.name);
    if (f && f->exported) {
      Fail(n, n.name + " is a field of " + t.typeName + ", not a method");
    } else {
      Fail(n, t.typeName + " has no method " + n.name);
    }
    return Value();
  }
  const size_t given = n.kids.size() - 1;
  // The count is checked before the arguments are evaluated, so a wrong call fails without running
  // them. kids[0] is the receiver and is not counted.
  if (given != m->numArgs) {
    Fail(n, "wrong number of arguments for method " + n.name + " of " + t.typeName + ": want " +
                std::to_string(m->numArgs) + ", got " + std::to_string(given));
    return Value();
  }
  std::vector<Value> args;
  args.reserve(given);
  for (size_t i = 1; i < n.kids.size(); ++i) {
    args.push_back(Eval(*n.kids[i]));
    if (Failed()) return Value();
  }
  // rec refers into target, so target must stay alive until the call returns.
  Result<Value> r = m->call(rec, args);
  if (!r.ok()) {
    FailWrap(n, "error calling " + n.name + ": ", r.error());
    return Value();
  }
  if (m->results == 0) return Value();
  return std::move(r).value();
}

Value Evaluator::call(const Node& n) {
  const Builtin& fn = *n.fn;
  // Small argument lists stay on the stack.
  constexpr size_t kInline = 4;
  Value inlineArgs[kInline];
  std::vector<Value> heapArgs;
  Value* args = inlineArgs;
  if (n.kids.size() > kInline) {
    // resize, not reserve, because the loop assigns to args[i] and needs the elements to exist.
    // Four arguments still fit inline; a fifth moves them all to the vector.
    heapArgs.resize(n.kids.size());
    args = heapArgs.data();
  }
  for (size_t i = 0; i < n.kids.size(); ++i) {
    // A lambda is not evaluated here: its place keeps a default Value so that positions still
    // match n.kids, and the built-in receives n to reach the lambda node itself.
    if (n.kids[i]->kind == NodeKind::Lambda) continue;
    args[i] = Eval(*n.kids[i]);
    if (Failed()) return Value();
  }
  return fn.call(*this, n, std::span<const Value>(args, n.kids.size()));
}

}  // namespace velmora::expr::detail
