// Tokens and syntax tree shared by the lexer, parser and evaluator.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/expr/expr.hpp"

namespace velmora::expr::detail {

// 1-based; columns count characters, not bytes.
struct Pos {
  int line = 1;
  int col = 1;
};

// "column 7", or "line 2, column 7" when the source has several lines.
std::string Where(Pos p, bool multiline);

enum class Tok : uint8_t {
  End,
  Int,
  Float,
  String,
  Ident,
  True,
  False,
  Nil,
  And,   // and
  Or,    // or
  Not,   // not
  In,    // in
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Power,  // **
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  AndAnd,
  OrOr,
  Bang,
  Question,
  QDot,       // ?.
  Coalesce,   // ??
  Colon,
  Dot,
  Comma,
  Arrow,  // =>
  LParen,
  RParen,
  LBrack,
  RBrack,
  LBrace,
  RBrace,
};

struct Token {
  Tok kind = Tok::End;
  Pos pos{};
  std::string text{};  // identifier name, string contents or the source spelling
  uint64_t intValue = 0;
  double floatValue = 0;
};

Result<std::vector<Token>> Lex(std::string_view src);
// How a token kind reads in messages.
std::string_view TokName(Tok t);

enum class Op : uint8_t {
  // binary arithmetic
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  // comparison and membership
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  In,
  NotIn,
  // short-circuit
  And,
  Or,
  Coalesce,
  // unary
  Neg,
  Plus,
  Not,
};

enum class NodeKind : uint8_t {
  Literal,      // value
  Name,         // name, looked up in the environment
  Local,        // slot: a lambda parameter
  List,         // kids: elements
  Map,          // keys + kids: values
  Member,       // kids[0].name (optional: ?.)
  Index,        // kids[0][kids[1]]
  Slice,        // kids[0][kids[1]:kids[2]], a bound may be null
  Call,         // builtin(kids...)
  MethodCall,   // kids[0].name(kids[1..])
  Unary,        // op kids[0]
  Binary,       // kids[0] op kids[1]
  Conditional,  // kids[0] ? kids[1] : kids[2]
  Lambda,       // slot => kids[0]
};

struct Builtin;

struct Node {
  NodeKind kind = NodeKind::Literal;
  Op op = Op::Add;
  bool optional = false;
  int slot = 0;
  int height = 1;
  Pos pos{};
  std::string name{};     // Name, Member, MethodCall, Lambda parameter; operator spelling for Unary/Binary
  Value value{};          // Literal
  const Builtin* fn = nullptr;
  std::vector<std::unique_ptr<Node>> kids{};
  std::vector<std::string> keys{};  // Map
  Regex regex{};                    // matches() with a literal pattern
  bool hasRegex = false;
};

struct Compiled {
  std::string source{};
  bool multiline = false;
  int numSlots = 0;
  std::unique_ptr<Node> root{};
};

class Evaluator;

// One built-in function. Arguments at lambdaArg are function literals
// (required unless lambdaOptional) and reach the implementation unevaluated.
struct Builtin {
  std::string_view name{};
  int minArgs = 0;
  int maxArgs = 0;  // -1: any number
  int lambdaArg = -1;
  bool lambdaOptional = false;
  Value (*call)(Evaluator& ev, const Node& call, std::span<const Value> args) = nullptr;
};

const Builtin* FindBuiltin(std::string_view name);

Result<std::shared_ptr<const Compiled>> CompileSource(std::string_view source);

}  // namespace velmora::expr::detail
