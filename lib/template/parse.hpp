// Syntax tree and parser of the template language. Internal to lib/template.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"
#include "lib/template/lex.hpp"

namespace velmora::tmpl::detail {

enum class NodeType {
  Text,
  Action,
  Bool,
  Chain,
  Command,
  Dot,
  Field,
  Identifier,
  If,
  List,
  Nil,
  Number,
  Pipe,
  Range,
  String,
  Template,
  Variable,
  With,
  Comment,
  Break,
  Continue,
  // Only seen while parsing.
  Else,
  End,
};

enum class Builtin : uint8_t {
  And,
  Call,
  Html,
  Index,
  Slice,
  Js,
  Len,
  Not,
  Or,
  Print,
  Printf,
  Println,
  Urlquery,
  Eq,
  Ge,
  Gt,
  Le,
  Lt,
  Ne,
};

struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void WriteTo(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
  NodeType type;
  size_t pos;  // byte offset in the template text
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode final : Node {
  explicit ListNode(size_t p) : Node(NodeType::List, p) {}
  void WriteTo(std::string& out) const override;
  std::vector<NodePtr> nodes;
};

struct TextNode final : Node {
  TextNode(size_t p, std::string_view t) : Node(NodeType::Text, p), text(t) {}
  void WriteTo(std::string& out) const override { out += text; }
  std::string text;
};

struct CommentNode final : Node {
  CommentNode(size_t p, std::string_view t) : Node(NodeType::Comment, p), text(t) {}
  void WriteTo(std::string& out) const override { out += "{{" + text + "}}"; }
  std::string text;
};

struct VariableNode final : Node {
  VariableNode(size_t p, std::string_view name);
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;  // "$x", then field names
};

struct CommandNode final : Node {
  explicit CommandNode(size_t p) : Node(NodeType::Command, p) {}
  void WriteTo(std::string& out) const override;
  std::vector<NodePtr> args;
};

struct PipeNode final : Node {
  explicit PipeNode(size_t p) : Node(NodeType::Pipe, p) {}
  void WriteTo(std::string& out) const override;
  bool isAssign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode final : Node {
  ActionNode(size_t p, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
  std::unique_ptr<PipeNode> pipe;
  // HTML mode: the last command is html or urlquery, which the contextual
  // escaper replaces where it does the same job.
  bool trailingEscaper = false;
};

struct IdentifierNode final : Node {
  IdentifierNode(size_t p, std::string_view n, Builtin b) : Node(NodeType::Identifier, p), name(n), fn(b) {}
  void WriteTo(std::string& out) const override { out += name; }
  std::string name;
  Builtin fn;
};

struct DotNode final : Node {
  explicit DotNode(size_t p) : Node(NodeType::Dot, p) {}
  void WriteTo(std::string& out) const override { out += '.'; }
};

struct NilNode final : Node {
  explicit NilNode(size_t p) : Node(NodeType::Nil, p) {}
  void WriteTo(std::string& out) const override { out += "nil"; }
};

struct FieldNode final : Node {
  FieldNode(size_t p, std::string_view path);
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

struct ChainNode final : Node {
  ChainNode(size_t p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  void WriteTo(std::string& out) const override;
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode final : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::Bool, p), value(v) {}
  void WriteTo(std::string& out) const override { out += value ? "true" : "false"; }
  bool value;
};

struct NumberNode final : Node {
  NumberNode(size_t p, std::string_view t) : Node(NodeType::Number, p), text(t) {}
  void WriteTo(std::string& out) const override { out += text; }
  bool isInt = false, isUint = false, isFloat = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  std::string text;
  // The value the constant takes where no type is asked for: an int, or a
  // float64 when written as one; unset (nil) when it overflows int.
  Value ideal;
  bool overflowsInt = false;
};

struct StringNode final : Node {
  StringNode(size_t p, std::string_view quoted, std::string t)
      : Node(NodeType::String, p), quoted(quoted), value(Value::OfString(std::move(t))) {}
  void WriteTo(std::string& out) const override { out += quoted; }
  const std::string& text() const { return value.AsString(); }
  std::string quoted;
  Value value;
};

struct BranchNode : Node {
  BranchNode(NodeType t, size_t p) : Node(t, p) {}
  void WriteTo(std::string& out) const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null
};

struct TemplateNode final : Node {
  TemplateNode(size_t p, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Template, p), name(std::move(n)), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

struct SimpleNode final : Node {  // break, continue, else, end
  SimpleNode(NodeType t, size_t p) : Node(t, p) {}
  void WriteTo(std::string& out) const override;
};

// One named template of a set.
struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
};

// Everything one Parse call produced: the text (node positions point into
// it), the main template's name and every defined template by name.
struct TreeSet {
  std::string text;
  std::string parseName;
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
  const Tree* Lookup(std::string_view name) const {
    auto it = trees.find(name);
    return it == trees.end() ? nullptr : it->second.get();
  }
};

// Parses text as the template name into set (whose text must already hold
// the input). Errors read "template: NAME:LINE: ...".
Error ParseInto(TreeSet& set, std::string_view name);

bool IsEmptyTree(const Node* n);

// Line (1-based) and byte column (0-based) of a position, as execution
// errors print them.
void Location(std::string_view text, size_t pos, int& line, size_t& col);

}  // namespace velmora::tmpl::detail
