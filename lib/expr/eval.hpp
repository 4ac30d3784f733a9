// The tree-walking evaluator and the value operations the built-ins share.
#pragma once

#include <string>
#include <vector>

#include "lib/expr/ast.hpp"

namespace velmora::expr::detail {

__extension__ typedef __int128 Int128;

// A number of any width: integers exactly (int64 and uint64 both fit),
// floats as double.
struct Num {
  bool isFloat = false;
  Int128 i = 0;
  double f = 0;
  double AsDouble() const { return isFloat ? f : static_cast<double>(i); }
};
bool ToNum(const Value& v, Num& out);
// -1, 0, 1, or 2 when unordered (a NaN is involved).
int CompareNum(const Num& a, const Num& b);

// The language's ==; visited counts the values walked, tooDeep reports a
// walk past kMaxValueDepth (the answer is then false).
bool EqualValues(const Value& a, const Value& b, int depth, uint64_t& visited, bool& tooDeep);

// Texts scanned per step of work: long texts cost more than short ones.
inline constexpr size_t kScanBytesPerStep = 1024;

class Evaluator {
 public:
  Evaluator(const Compiled& program, const Environment& env)
      : program_(program), env_(env), locals_(static_cast<size_t>(program.numSlots)) {}

  Value Eval(const Node& n);
  Value CallLambda(const Node& lambda, const Value& arg);

  bool Failed() const { return static_cast<bool>(err_); }
  const Error& Err() const { return err_; }
  // Fails the run at n: "msg (column C)".
  void Fail(const Node& n, const std::string& msg);
  // As Fail, keeping cause reachable behind prefix.
  void FailWrap(const Node& n, const std::string& prefix, const Error& cause);

  // Charges work and allocation; false (and the run failed) when over.
  bool Steps(const Node& n, uint64_t units);
  bool Alloc(const Node& n, size_t bytes);
  bool Scan(const Node& n, size_t bytes) { return Steps(n, bytes / kScanBytesPerStep); }

  // == with the nesting bound; charges the elements visited.
  bool Equal(const Node& n, const Value& a, const Value& b, bool& ok);
  // Ordering for <, sort, min and max: numbers and texts only.
  // Returns false (with no failure set) when the kinds cannot be ordered.
  static bool Less(const Value& a, const Value& b, bool& ordered);

  // Makes a list and charges its elements.
  bool AllocList(const Node& n, size_t count) { return Alloc(n, count * sizeof(Value)); }

 private:
  Value binary(const Node& n);
  Value arithmetic(const Node& n, const Value& a, const Value& b);
  Value compare(const Node& n, const Value& a, const Value& b);
  Value membership(const Node& n, const Value& needle, const Value& hay);
  Value unary(const Node& n);
  Value member(const Node& n, const Value& target, const std::string& name, bool optional);
  Value index(const Node& n, const Value& target, const Value& key);
  Value slice(const Node& n);
  Value methodCall(const Node& n);
  Value call(const Node& n);
  Value invalid(const Node& n, const Value& a, const Value& b);

  const Compiled& program_;
  const Environment& env_;
  std::vector<Value> locals_;
  uint64_t steps_ = 0;
  size_t allocated_ = 0;
  Error err_;
};

// Integer result of an operation, or a failure when it leaves int64.
bool FitsInt(Int128 v);
Value IntValue(Int128 v);
Value NumValue(const Num& n);  // int or float64

// Characters of a text (UTF-8 code points; a stray byte counts as one).
size_t RuneLen(std::string_view s);
// Byte offset of character index k (k <= RuneLen), scanning from the start.
size_t RuneOffset(std::string_view s, size_t k);

}  // namespace velmora::expr::detail
