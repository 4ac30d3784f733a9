// Recursive-descent parser with precedence climbing for the binary operators.
#include <algorithm>
#include <limits>

#include "lib/expr/ast.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::expr::detail {
namespace {

// Higher numbers bind tighter, so a or b and c groups as a or (b and c). The lowest level must
// stay above 0, since binaryOp uses 0 for "no operator". Unary signs and ** bind tighter still and
// have their own methods.
constexpr int kPrecCoalesce = 1;
constexpr int kPrecOr = 2;
constexpr int kPrecAnd = 3;
constexpr int kPrecNot = 4;
constexpr int kPrecEquality = 5;
constexpr int kPrecRelation = 6;
constexpr int kPrecAdditive = 7;
constexpr int kPrecMultiplicative = 8;

constexpr uint64_t kMinIntMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Each grammar level has a method that calls the next tighter one: conditional, binary, unary,
// power, postfix, primary; brackets lead back to parseExpression. Failure is kept in err_, and the
// returned pointer is then null or not to be used, so callers test err_ after each step that can
// fail. An object parses one token list once.
class Parser {
 public:
  // The list must not be empty and must end with the end token, as Lex delivers it; cur() reads
  // without a bounds check.
  Parser(std::vector<Token> toks, bool multiline) : toks_(std::move(toks)), multiline_(multiline) {}

  Result<std::unique_ptr<Node>> Run() {
    auto root = parseExpression();
    // Tokens left after a complete expression are an error: in 1 2 the number 2 is reported.
    if (!err_ && cur().kind != Tok::End) unexpected();
    if (err_) return err_;
    return root;
  }
  int numSlots() const { return maxSlots_; }

 private:
  // ---- tokens and errors ----

  const Token& cur() const { return toks_[i_]; }
  // Looking too far ahead gives the end token.
  const Token& ahead(size_t n) const { return toks_[std::min(i_ + n, toks_.size() - 1)]; }
  // Stays on the last token, so cur() remains valid however often this is called. The reference
  // stays valid too, because toks_ does not change while parsing; callers go on reading a token
  // after moving past it.
  const Token& take() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool accept(Tok k) {
    if (cur().kind != k) return false;
    take();
    return true;
  }

  // The first error wins, because later ones tend to follow from it.
  void syntaxError(Pos p, const std::string& msg) {
    if (!err_) err_ = Error::New("syntax error at " + Where(p, multiline_) + ": " + msg);
  }
  void compileError(Pos p, const std::string& msg) {
    if (!err_) err_ = Error::New("compile error at " + Where(p, multiline_) + ": " + msg);
  }
  void unexpected() {
    const Token& t = cur();
    std::string what;
    switch (t.kind) {
      case Tok::End: what = "end of expression"; break;
      case Tok::Ident: what = "name " + t.text; break;
      case Tok::Int:
      case Tok::Float: what = "number " + t.text; break;
      case Tok::String: what = "string " + fmt::Quote(t.text); break;
      default: what = "\"" + std::string(TokName(t.kind)) + "\""; break;
    }
    syntaxError(t.pos, "unexpected " + what);
  }
  bool expect(Tok k, std::string_view context) {
    if (cur().kind == k) {
      take();
      return true;
    }
    // Adds what was wanted to the plain message: for (1 2 it ends in: unexpected number 2, want
    // ")" to close the parenthesis.
    if (!err_) {
      unexpected();
      err_ = Error::New(err_.Message() + ", want \"" + std::string(TokName(k)) + "\" " + std::string(context));
    }
    return false;
  }

  // Bounds parser recursion; the tree height is checked as nodes are made.
  struct DepthGuard {
    Parser& p;
    // Counts the level even when ok() then refuses it; the destructor undoes the count on every
    // way out of the scope.
    explicit DepthGuard(Parser& parser) : p(parser) { ++p.depth_; }
    ~DepthGuard() { --p.depth_; }
    bool ok() {
      if (p.depth_ <= kMaxNestingDepth) return true;
      p.compileError(p.cur().pos, "expression nested too deeply (more than " + std::to_string(kMaxNestingDepth) +
                                      " levels)");
      return false;
    }
  };

  std::unique_ptr<Node> node(NodeKind k, Pos p) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = p;
    return n;
  }
  // Finishes a node: its height must stay within the nesting limit.
  std::unique_ptr<Node> done(std::unique_ptr<Node> n) {
    // A leaf has height 1, and a chain such as 1 + 1 + 1 gains one level per operator. parseBinary
    // builds such chains in a loop, without deeper recursion, so this check is what refuses a
    // chain of 257 plain operands. err_ is set before null is returned.
    int h = 0;
    for (const auto& k : n->kids) {
      // A kid is null where a slice bound was left out.
      if (k) h = std::max(h, k->height);
    }
    n->height = h + 1;
    if (n->height > kMaxNestingDepth) {
      compileError(n->pos, "expression nested too deeply (more than " + std::to_string(kMaxNestingDepth) +
                               " levels)");
      return nullptr;
    }
    return n;
  }

  // ---- grammar ----

  std::unique_ptr<Node> parseExpression() {
    DepthGuard g(*this);
    if (!g.ok()) return nullptr;
    return parseConditional();
  }

  // The middle branch is a full expression, ended by the colon. The last one calls this method
  // again, so a ? b : c ? d : e groups as a ? b : (c ? d : e). Kids are stored as condition, yes,
  // no.
  std::unique_ptr<Node> parseConditional() {
    auto cond = parseBinary(kPrecCoalesce);
    if (err_) return nullptr;
    if (cur().kind != Tok::Question) return cond;
    auto n = node(NodeKind::Conditional, take().pos);
    auto yes = parseExpression();
    if (err_) return nullptr;
    if (!expect(Tok::Colon, "in conditional")) return nullptr;
    // The recursion below bypasses parseExpression and its guard, so a long chain of conditionals
    // has to be counted here.
    DepthGuard g(*this);
    if (!g.ok()) return nullptr;
    auto no = parseConditional();
    if (err_) return nullptr;
    n->kids.push_back(std::move(cond));
    n->kids.push_back(std::move(yes));
    n->kids.push_back(std::move(no));
    return done(std::move(n));
  }

  // The binary operator at the cursor, its precedence and how many tokens
  // it spans; prec 0 when there is none.
  struct BinOp {
    Op op = Op::Add;
    int prec = 0;
    int width = 1;
    std::string spelling{};
  };
  // Only looks, and consumes nothing. ** has no case because parsePower takes it before control
  // returns here.
  BinOp binaryOp() const {
    switch (cur().kind) {
      case Tok::Coalesce: return {Op::Coalesce, kPrecCoalesce, 1, "??"};
      case Tok::Or: return {Op::Or, kPrecOr, 1, "or"};
      case Tok::OrOr: return {Op::Or, kPrecOr, 1, "||"};
      case Tok::And: return {Op::And, kPrecAnd, 1, "and"};
      case Tok::AndAnd: return {Op::And, kPrecAnd, 1, "&&"};
      case Tok::Eq: return {Op::Eq, kPrecEquality, 1, "=="};
      case Tok::Ne: return {Op::Ne, kPrecEquality, 1, "!="};
      case Tok::Lt: return {Op::Lt, kPrecRelation, 1, "<"};
      case Tok::Le: return {Op::Le, kPrecRelation, 1, "<="};
      case Tok::Gt: return {Op::Gt, kPrecRelation, 1, ">"};
      case Tok::Ge: return {Op::Ge, kPrecRelation, 1, ">="};
      case Tok::In: return {Op::In, kPrecRelation, 1, "in"};
      case Tok::Not:
        // After an operand, not is an operator only together with in. Otherwise the expression
        // ends here and the caller reports the stray word.
        if (ahead(1).kind == Tok::In) return {Op::NotIn, kPrecRelation, 2, "not in"};
        return {};
      case Tok::Plus: return {Op::Add, kPrecAdditive, 1, "+"};
      case Tok::Minus: return {Op::Sub, kPrecAdditive, 1, "-"};
      case Tok::Star: return {Op::Mul, kPrecMultiplicative, 1, "*"};
      case Tok::Slash: return {Op::Div, kPrecMultiplicative, 1, "/"};
      case Tok::Percent: return {Op::Mod, kPrecMultiplicative, 1, "%"};
      default: return {};
    }
  }

  // Reads an operand, then folds in operators of at least minPrec. The right side is parsed one
  // level higher, which makes equal levels group to the left: in 10 - 4 - 3 the right side of the
  // first minus stops at 4, giving (10 - 4) - 3. In 1 + 2 * 3 the right side is parsed at level 8,
  // so it takes 2 * 3 whole.
  std::unique_ptr<Node> parseBinary(int minPrec) {
    std::unique_ptr<Node> left;
    if (cur().kind == Tok::Not) {
      // not binds looser than comparison: not a == b is not (a == b).
      auto n = node(NodeKind::Unary, take().pos);
      n->op = Op::Not;
      n->name = "not";
      DepthGuard g(*this);
      if (!g.ok()) return nullptr;
      // Level 5 lets the operand include a == b but leaves a following and to the loop below: not
      // a == b and c is (not (a == b)) and c.
      auto operand = parseBinary(kPrecNot + 1);
      if (err_) return nullptr;
      n->kids.push_back(std::move(operand));
      left = done(std::move(n));
    } else {
      left = parseUnary();
    }
    if (err_) return nullptr;
    for (;;) {
      BinOp op = binaryOp();
      if (op.prec == 0 || op.prec < minPrec) return left;
      const Pos p = cur().pos;
      for (int k = 0; k < op.width; ++k) take();
      // Lives for one turn of the loop, so operators in a row do not add up here; only nesting on
      // the right does.
      DepthGuard g(*this);
      if (!g.ok()) return nullptr;
      auto right = parseBinary(op.prec + 1);
      if (err_) return nullptr;
      auto n = node(NodeKind::Binary, p);
      n->op = op.op;
      n->name = std::move(op.spelling);
      n->kids.push_back(std::move(left));
      n->kids.push_back(std::move(right));
      left = done(std::move(n));
      if (err_) return nullptr;
    }
  }

  // Prefix signs stack by recursion, as in - -x. Unlike the word not, ! binds tighter than
  // comparison: !a == b is (!a) == b.
  std::unique_ptr<Node> parseUnary() {
    const Token& t = cur();
    Op op;
    switch (t.kind) {
      case Tok::Minus: op = Op::Neg; break;
      case Tok::Plus: op = Op::Plus; break;
      case Tok::Bang: op = Op::Not; break;
      default: return parsePower();
    }
    // The most negative integer is written as a negated literal whose
    // magnitude alone does not fit.
    if (op == Op::Neg && ahead(1).kind == Tok::Int && ahead(1).intValue == kMinIntMagnitude &&
        !continuesOperand(ahead(2).kind)) {
      // The minus and the number become one literal, as no int64 holds the number by itself. When
      // the operand goes on, as in a power, the minus applies to the whole of it, so the number is
      // parsed alone and refused as out of range.
      auto n = node(NodeKind::Literal, take().pos);
      take();
      n->value = Value::OfInt(std::numeric_limits<int64_t>::min());
      return done(std::move(n));
    }
    auto n = node(NodeKind::Unary, take().pos);
    n->op = op;
    n->name = std::string(TokName(t.kind));
    DepthGuard g(*this);
    if (!g.ok()) return nullptr;
    auto operand = parseUnary();
    if (err_) return nullptr;
    n->kids.push_back(std::move(operand));
    return done(std::move(n));
  }
  // Tokens that would make the number merely the start of a longer operand. A new postfix operator
  // has to be added here as well as in parsePostfix.
  static bool continuesOperand(Tok k) {
    return k == Tok::Power || k == Tok::Dot || k == Tok::QDot || k == Tok::LBrack || k == Tok::LParen;
  }

  // The base is parsed without its sign, so -2 ** 2 is -(2 ** 2), or -4. The exponent goes through
  // parseUnary and back into this method: 2 ** 3 ** 2 is 2 ** 9, or 512.
  std::unique_ptr<Node> parsePower() {
    auto base = parsePostfix();
    if (err_) return nullptr;
    if (cur().kind != Tok::Power) return base;
    auto n = node(NodeKind::Binary, take().pos);
    n->op = Op::Pow;
    n->name = "**";
    DepthGuard g(*this);
    if (!g.ok()) return nullptr;
    auto exp = parseUnary();  // right-associative; 2 ** -1 is allowed
    if (err_) return nullptr;
    n->kids.push_back(std::move(base));
    n->kids.push_back(std::move(exp));
    return done(std::move(n));
  }

  // A member name may be any word, keywords included (m.in, m.nil).
  bool memberName(std::string& out, std::string_view want = "a member name") {
    const Token& t = cur();
    if (t.kind == Tok::Ident || t.kind == Tok::True || t.kind == Tok::False || t.kind == Tok::Nil ||
        t.kind == Tok::And || t.kind == Tok::Or || t.kind == Tok::Not || t.kind == Tok::In) {
      out = t.kind == Tok::Ident ? t.text : std::string(TokName(t.kind));
      take();
      return true;
    }
    unexpected();
    err_ = Error::New(err_.Message() + ", want " + std::string(want));
    return false;
  }

  // After ?. every later step of the chain also gives nil on nil, so
  // a?.b.c does not fail when a is nil.
  std::unique_ptr<Node> parsePostfix() {
    auto left = parsePrimary();
    // Local to one chain, so parentheses end its effect: in (a?.b).c the last step is not
    // optional.
    bool optionalChain = false;
    while (!err_) {
      const Token& t = cur();
      if (t.kind == Tok::Dot || t.kind == Tok::QDot) {
        auto n = node(NodeKind::Member, take().pos);
        optionalChain = optionalChain || t.kind == Tok::QDot;
        n->optional = optionalChain;
        if (!memberName(n->name)) return nullptr;
        if (cur().kind == Tok::LParen) {
          take();
          // The receiver goes in as the first kid and the arguments follow it in the same list.
          n->kind = NodeKind::MethodCall;
          n->kids.push_back(std::move(left));
          if (!parseArgs(n->kids, nullptr)) return nullptr;
        } else {
          n->kids.push_back(std::move(left));
        }
        left = done(std::move(n));
      } else if (t.kind == Tok::LBrack) {
        left = parseIndex(std::move(left), optionalChain);
      } else if (t.kind == Tok::LParen) {
        compileError(t.pos, "only built-in functions and methods can be called");
      } else {
        break;
      }
    }
    if (err_) return nullptr;
    return left;
  }

  // Builds target[key] with two kids or target[lo:hi] with three. A slice always gets three, with
  // null for a missing bound, so a[:] stores the target and two nulls; code that walks the kids
  // must allow for that.
  std::unique_ptr<Node> parseIndex(std::unique_ptr<Node> target, bool optional) {
    auto n = node(NodeKind::Index, take().pos);
    n->optional = optional;
    n->kids.push_back(std::move(target));
    std::unique_ptr<Node> lo, hi;
    if (cur().kind != Tok::Colon) {
      if (cur().kind == Tok::RBrack) {
        syntaxError(cur().pos, "missing index");
        return nullptr;
      }
      lo = parseExpression();
      if (err_) return nullptr;
    }
    if (accept(Tok::Colon)) {
      n->kind = NodeKind::Slice;
      if (cur().kind != Tok::RBrack) {
        hi = parseExpression();
        if (err_) return nullptr;
      }
      n->kids.push_back(std::move(lo));
      n->kids.push_back(std::move(hi));
    } else {
      n->kids.push_back(std::move(lo));
    }
    if (!expect(Tok::RBrack, "to close the index")) return nullptr;
    return done(std::move(n));
  }

  std::unique_ptr<Node> parsePrimary() {
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Int: {
        // Token values are unsigned and may exceed int64. The one larger magnitude that is allowed
        // has been dealt with in parseUnary.
        if (t.intValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          compileError(t.pos, "integer literal " + t.text + " out of range");
          return nullptr;
        }
        auto n = node(NodeKind::Literal, take().pos);
        n->value = Value::OfInt(static_cast<int64_t>(t.intValue));
        return done(std::move(n));
      }
      case Tok::Float: {
        auto n = node(NodeKind::Literal, t.pos);
        n->value = Value::OfFloat64(take().floatValue);
        return done(std::move(n));
      }
      case Tok::String: {
        auto n = node(NodeKind::Literal, t.pos);
        n->value = Value::OfString(take().text);
        return done(std::move(n));
      }
      case Tok::True:
      case Tok::False: {
        auto n = node(NodeKind::Literal, t.pos);
        n->value = Value::OfBool(take().kind == Tok::True);
        return done(std::move(n));
      }
      case Tok::Nil:
        // The node keeps its default Value, which stands for nil.
        return done(node(NodeKind::Literal, take().pos));
      case Tok::Ident:
        return parseName();
      case Tok::LParen: {
        take();
        auto inner = parseExpression();
        if (err_) return nullptr;
        if (!expect(Tok::RParen, "to close the parenthesis")) return nullptr;
        // Parentheses leave no node: they count toward parser recursion but not toward tree
        // height.
        return inner;
      }
      case Tok::LBrack:
        return parseList();
      case Tok::LBrace:
        return parseMap();
      default:
        unexpected();
        return nullptr;
    }
  }

  std::unique_ptr<Node> parseName() {
    const Token& t = take();
    if (cur().kind == Tok::Arrow) {
      compileError(t.pos, "a function literal (" + t.text +
                              " => ...) is only allowed as the predicate of filter, map, all, any, none, count or sort");
      return nullptr;
    }
    // A name before an opening parenthesis is looked up among the built-ins even when a parameter
    // has the same name.
    if (cur().kind == Tok::LParen) return parseCall(t);
    // Searches from the innermost parameter outwards, so in nested function literals an inner x
    // hides an outer one. The index found is the slot parseLambda assigned.
    for (size_t k = params_.size(); k-- > 0;) {
      if (params_[k] == t.text) {
        auto n = node(NodeKind::Local, t.pos);
        n->slot = static_cast<int>(k);
        n->name = t.text;
        return done(std::move(n));
      }
    }
    // An unknown name is no compile error, since names are resolved when the program runs.
    auto n = node(NodeKind::Name, t.pos);
    n->name = t.text;
    return done(std::move(n));
  }

  std::unique_ptr<Node> parseCall(const Token& name) {
    const Builtin* fn = FindBuiltin(name.text);
    if (!fn) {
      compileError(name.pos, "unknown function " + name.text);
      return nullptr;
    }
    take();  // (
    auto n = node(NodeKind::Call, name.pos);
    n->name = name.text;
    n->fn = fn;
    if (!parseArgs(n->kids, fn)) return nullptr;
    const int got = static_cast<int>(n->kids.size());
    // A negative maxArgs means there is no upper limit.
    if (got < fn->minArgs || (fn->maxArgs >= 0 && got > fn->maxArgs)) {
      std::string want;
      if (fn->maxArgs < 0) {
        want = "at least " + std::to_string(fn->minArgs);
      } else if (fn->minArgs == fn->maxArgs) {
        want = std::to_string(fn->minArgs);
      } else {
        want = std::to_string(fn->minArgs) + " or " + std::to_string(fn->maxArgs);
      }
      compileError(name.pos, "wrong number of arguments for " + name.text + ": want " + want + ", got " +
                                 std::to_string(got));
      return nullptr;
    }
    // The predicate was given if there are more arguments than its index: with lambdaArg 1, two
    // arguments are enough, and kid 1 must then be a function literal. The message counts from one
    // and says argument 2.
    if (fn->lambdaArg >= 0 && got > fn->lambdaArg) {
      // parseArgs already refused lambdas elsewhere; here a plain value
      // where the predicate belongs.
      if (n->kids[static_cast<size_t>(fn->lambdaArg)]->kind != NodeKind::Lambda) {
        compileError(n->kids[static_cast<size_t>(fn->lambdaArg)]->pos,
                     name.text + ": argument " + std::to_string(fn->lambdaArg + 1) +
                         " must be a function literal such as x => x > 0");
        return nullptr;
      }
    } else if (fn->lambdaArg >= 0 && !fn->lambdaOptional) {
      compileError(name.pos, name.text + ": missing function literal argument");
      return nullptr;
    }
    // A pattern written as a literal is compiled once and kept on the node, so a bad one fails at
    // compile time with its own position. A computed pattern leaves hasRegex unset.
    if (fn->name == "matches" && n->kids.size() == 2 && n->kids[1]->kind == NodeKind::Literal &&
        n->kids[1]->value.Is(Kind::String)) {
      auto re = Regex::Compile(n->kids[1]->value.AsString());
      if (!re) {
        compileError(n->kids[1]->pos, "matches: " + re.error().Message());
        return nullptr;
      }
      n->regex = std::move(re).value();
      n->hasRegex = true;
    }
    return done(std::move(n));
  }

  // Arguments up to the closing parenthesis (already past the opening one).
  // fn null: a method call, where function literals are not allowed.
  bool parseArgs(std::vector<std::unique_ptr<Node>>& out, const Builtin* fn) {
    while (cur().kind != Tok::RParen) {
      // For a built-in the list starts empty, so this is the argument's index. For a method it
      // starts at 1 because of the receiver, which does not matter as fn is null there.
      const int index = static_cast<int>(out.size());
      std::unique_ptr<Node> arg;
      if (cur().kind == Tok::Ident && ahead(1).kind == Tok::Arrow) {
        if (!fn || fn->lambdaArg != index) {
          compileError(cur().pos, "a function literal (" + cur().text +
                                      " => ...) is only allowed as the predicate of filter, map, all, any, none, "
                                      "count or sort");
          return false;
        }
        arg = parseLambda();
      } else {
        arg = parseExpression();
      }
      if (err_) return false;
      out.push_back(std::move(arg));
      // The loop tests for the closing parenthesis again after a comma, so a trailing comma is
      // accepted. Lists and maps work the same way.
      if (!accept(Tok::Comma)) break;
    }
    return expect(Tok::RParen, "to close the argument list");
  }

  std::unique_ptr<Node> parseLambda() {
    const Token& param = take();
    auto n = node(NodeKind::Lambda, param.pos);
    n->name = param.text;
    take();  // =>
    // The slot is the number of enclosing function literals: in x => all(x, y => y > 0), x gets 0
    // and y gets 1, so two slots are needed. Literals side by side reuse the same slot.
    n->slot = static_cast<int>(params_.size());
    params_.push_back(param.text);
    maxSlots_ = std::max(maxSlots_, static_cast<int>(params_.size()));
    auto body = parseExpression();
    // Popped before the error test so that the list is balanced on both paths; the parameter is
    // visible only in its own body.
    params_.pop_back();
    if (err_) return nullptr;
    n->kids.push_back(std::move(body));
    return done(std::move(n));
  }

  std::unique_ptr<Node> parseList() {
    auto n = node(NodeKind::List, take().pos);
    while (cur().kind != Tok::RBrack) {
      auto e = parseExpression();
      if (err_) return nullptr;
      n->kids.push_back(std::move(e));
      if (!accept(Tok::Comma)) break;
    }
    if (!expect(Tok::RBrack, "to close the list")) return nullptr;
    return done(std::move(n));
  }

  // keys and kids grow together, so keys[k] always belongs to kids[k].
  std::unique_ptr<Node> parseMap() {
    auto n = node(NodeKind::Map, take().pos);
    while (cur().kind != Tok::RBrace) {
      const Token& k = cur();
      std::string key;
      if (k.kind == Tok::String) {
        key = take().text;
      } else if (!memberName(key, "a map key")) {
        return nullptr;
      }
      // Quoted and bare keys end up as the same text, so {"a": 1, a: 2} counts as a duplicate.
      if (std::find(n->keys.begin(), n->keys.end(), key) != n->keys.end()) {
        compileError(k.pos, "duplicate key " + fmt::Quote(key) + " in map literal");
        return nullptr;
      }
      if (!expect(Tok::Colon, "after the map key")) return nullptr;
      auto v = parseExpression();
      if (err_) return nullptr;
      n->keys.push_back(std::move(key));
      n->kids.push_back(std::move(v));
      if (!accept(Tok::Comma)) break;
    }
    if (!expect(Tok::RBrace, "to close the map")) return nullptr;
    return done(std::move(n));
  }

  std::vector<Token> toks_;
  bool multiline_;
  size_t i_ = 0;
  // Number of DepthGuard objects now alive, not the height of the tree.
  int depth_ = 0;
  int maxSlots_ = 0;
  // Parameters of the function literals around the cursor, outermost first; the position is the
  // slot.
  std::vector<std::string> params_;
  Error err_;
};

}  // namespace

// The length is checked before the text is copied or lexed, which bounds the work of the later
// steps. The result is filled in while still mutable and handed out as const, so it can be shared
// between runs.
Result<std::shared_ptr<const Compiled>> CompileSource(std::string_view source) {
  if (source.size() > kMaxSourceBytes) {
    return Error::New("compile error: expression too long (" + std::to_string(source.size()) +
                      " bytes, at most " + std::to_string(kMaxSourceBytes) + ")");
  }
  auto c = std::make_shared<Compiled>();
  c->source = std::string(source);
  // Same test as in the lexer, so that syntax errors from both stages give positions in the same
  // form.
  c->multiline = source.find('\n') != std::string_view::npos;
  auto toks = Lex(source);
  if (!toks) return toks.error();
  Parser p(std::move(toks).value(), c->multiline);
  auto root = p.Run();
  if (!root) return root.error();
  c->root = std::move(root).value();
  // Read after Run, when the deepest nesting of function literals is known; the evaluator sizes
  // its locals by it.
  c->numSlots = p.numSlots();
  return std::shared_ptr<const Compiled>(std::move(c));
}

}  // namespace velmora::expr::detail
