/*
 * Builds the syntax trees of a template set by recursive descent and can write nodes back as
 * template text. ParseInto runs a Parser over the set's text. textOrAction handles one piece of
 * text or one action, and control structures read their bodies with itemList, which hands back the
 * closing end or else node for the caller to judge. Inside an action, pipeline calls command,
 * operand and term in turn, and term returns to pipeline for parentheses. These methods share the
 * lexer, a small token pushback and the list of visible variables. Failures travel as a thrown
 * ParseFailure, which ParseInto turns into an Error.
 */
#include "lib/template/parse.hpp"

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/strconv/strconv.hpp"
#include "lib/template/template.hpp"

namespace velmora::tmpl::detail {

// ---- node text forms (execution errors quote them) ----

void ListNode::WriteTo(std::string& out) const {
  for (const auto& n : nodes) n->WriteTo(out);
}

// Splits at dots: "$x.A" gives "$x" and "A". Even an empty name yields one, empty, part, so
// ident[0] exists after construction.
VariableNode::VariableNode(size_t p, std::string_view name) : Node(NodeType::Variable, p) {
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    ident.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

void VariableNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i) out += '.';
    out += ident[i];
  }
}

FieldNode::FieldNode(size_t p, std::string_view path) : Node(NodeType::Field, p) {
  // path is ".A.B"; the leading dot is dropped.
  size_t start = 1;
  // With ".A.B" the loop takes "A" at 1 and "B" at 3, then stops at start 5, past the length 4. An
  // empty path adds nothing, which operand relies on when it fills ident itself.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    ident.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

void FieldNode::WriteTo(std::string& out) const {
  for (const auto& id : ident) {
    out += '.';
    out += id;
  }
}

void ChainNode::WriteTo(std::string& out) const {
  // Parentheses have no node of their own; a pipe in this place shows they were there. Without
  // them "(f x).Y" would print as "f x.Y", which means something else.
  if (node->type == NodeType::Pipe) {
    out += '(';
    node->WriteTo(out);
    out += ')';
  } else {
    node->WriteTo(out);
  }
  for (const auto& f : field) {
    out += '.';
    out += f;
  }
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // As in ChainNode, a pipe used as an argument was written in parentheses.
    if (args[i]->type == NodeType::Pipe) {
      out += '(';
      args[i]->WriteTo(out);
      out += ')';
    } else {
      args[i]->WriteTo(out);
    }
  }
}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += isAssign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out += "{{";
  pipe->WriteTo(out);
  out += "}}";
}

void BranchNode::WriteTo(std::string& out) const {
  const char* word = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
  out += "{{";
  out += word;
  out += ' ';
  pipe->WriteTo(out);
  out += "}}";
  list->WriteTo(out);
  // An "else if" is stored as an if node inside elseList, so it prints in the long form, with an
  // {{end}} for each level.
  if (elseList) {
    out += "{{else}}";
    elseList->WriteTo(out);
  }
  out += "{{end}}";
}

void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += fmt::Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

void SimpleNode::WriteTo(std::string& out) const {
  switch (type) {
    case NodeType::Break:
      out += "{{break}}";
      break;
    case NodeType::Continue:
      out += "{{continue}}";
      break;
    case NodeType::Else:
      out += "{{else}}";
      break;
    default:
      out += "{{end}}";
      break;
  }
}

// Decides in add whether a definition may be replaced. Missing trees, comments and blank text
// count as empty; an action makes a tree non-empty even if it would print nothing.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::Comment:
      return true;
    case NodeType::List:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) return false;
      }
      return true;
    case NodeType::Text: {
      const std::string& t = static_cast<const TextNode*>(n)->text;
      return std::all_of(t.begin(), t.end(), [](char c) { return IsSpace(c) || c == '\v' || c == '\f'; });
    }
    default:
      return false;
  }
}

void Location(std::string_view text, size_t pos, int& line, size_t& col) {
  pos = std::min(pos, text.size());
  std::string_view before = text.substr(0, pos);
  line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  size_t nl = before.rfind('\n');
  col = nl == std::string_view::npos ? pos : pos - (nl + 1);
}

namespace {

// Thrown by Parser::errorf and caught in ParseInto, so the parsing methods need no error returns.
struct ParseFailure {
  std::string message;
};

struct BuiltinName {
  std::string_view name;
  Builtin fn;
};
constexpr BuiltinName kBuiltins[] = {
    {"and", Builtin::And},       {"call", Builtin::Call},     {"html", Builtin::Html},
    {"index", Builtin::Index},   {"slice", Builtin::Slice},   {"js", Builtin::Js},
    {"len", Builtin::Len},       {"not", Builtin::Not},       {"or", Builtin::Or},
    {"print", Builtin::Print},   {"printf", Builtin::Printf}, {"println", Builtin::Println},
    {"urlquery", Builtin::Urlquery}, {"eq", Builtin::Eq},     {"ge", Builtin::Ge},
    {"gt", Builtin::Gt},         {"le", Builtin::Le},         {"lt", Builtin::Lt},
    {"ne", Builtin::Ne},
};

// These are the only functions a template can name: term reports an identifier that is not found
// here as undefined. fn is left unset on a miss.
bool lookupBuiltin(std::string_view name, Builtin& fn) {
  for (const auto& b : kBuiltins) {
    if (b.name == name) {
      fn = b.fn;
      return true;
    }
  }
  return false;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character or escape at s[i] of a literal quoted with quote. Returns
// false on a syntax error. multibyte tells whether value is a rune to encode
// (true) or a single byte (false).
bool unquoteChar(std::string_view s, size_t& i, char quote, char32_t& value, bool& multibyte) {
  if (i >= s.size()) return false;
  char c = s[i];
  // An unescaped closing quote is no character, which is also what rejects the empty constant ''.
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    size_t size;
    value = utf8::Decode(s, i, size);
    i += size;
    multibyte = true;
    return true;
  }
  if (c != '\\') {
    value = static_cast<unsigned char>(c);
    multibyte = false;
    ++i;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  c = s[i + 1];
  i += 2;
  multibyte = false;
  switch (c) {
    case 'a': value = '\a'; return true;
    case 'b': value = '\b'; return true;
    case 'f': value = '\f'; return true;
    case 'n': value = '\n'; return true;
    case 'r': value = '\r'; return true;
    case 't': value = '\t'; return true;
    case 'v': value = '\v'; return true;
    case '\\': value = '\\'; return true;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \' is an error between double quotes, and \"
      // between single ones.
      if (c != quote) return false;
      value = static_cast<unsigned char>(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      // The digit count is fixed, so the bounds are checked once before the loop reads s[i + k].
      if (i + n > s.size()) return false;
      char32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        int d = unhex(s[i + k]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<char32_t>(d);
      }
      i += n;
      if (c == 'x') {
        value = v;
        return true;
      }
      // Surrogates and values above U+10FFFF are no valid runes and cannot be encoded.
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      value = v;
      multibyte = true;
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // c is the first octal digit and exactly two more must follow. \101 runs through 1 and 8
        // to 65, which is 'A'.
        if (i + 2 > s.size()) return false;
        char32_t v = static_cast<char32_t>(c - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = (v << 3) | static_cast<char32_t>(d - '0');
        }
        // Three octal digits reach 511, but the escape stands for one byte, so \400 is refused.
        if (v > 255) return false;
        i += 2;
        value = v;
        return true;
      }
      return false;
  }
}

// Decodes "..." and `...` literals; single quotes are refused, since number decodes character
// constants itself. On failure out may already hold part of the result.
bool unquote(std::string_view quoted, std::string& out) {
  if (quoted.size() < 2) return false;
  char q = quoted.front();
  if (q != quoted.back()) return false;
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  if (q == '`') {
    if (in.find('`') != std::string_view::npos) return false;
    out.clear();
    for (char c : in) {
      if (c != '\r') out += c;  // carriage returns are dropped from raw strings
    }
    return true;
  }
  if (q != '"') return false;
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '\n') return false;
    char32_t v;
    bool multibyte;
    if (!unquoteChar(in, i, '"', v, multibyte)) return false;
    if (multibyte) {
      utf8::Append(out, v);
    } else {
      out += static_cast<char>(v);
    }
  }
  return true;
}

// Serves a single parse. The set is held by reference and the text and name as views, so they must
// outlive the parser, and set.text must not change while it runs.
class Parser {
 public:
  Parser(TreeSet& set, std::string_view name) : set_(set), lex_(set.text), name_(name) {}

  void Parse() {
    // "$" is visible everywhere without a declaration.
    vars_ = {"$"};
    auto root = std::make_unique<ListNode>(peek().pos);
    while (peek().type != ItemType::Eof) {
      if (peek().type == ItemType::LeftDelim) {
        Item delim = next();
        // A definition is recognised only here, at the top level, and goes into the set without
        // leaving a node in root. Inside a body, "define" reaches action and fails as an
        // unexpected token.
        if (nextNonSpace().type == ItemType::Define) {
          parseDefinition();
          continue;
        }
        // The token after the delimiter is still in token_[0], so only the delimiter has to be put
        // back on top of it.
        backup2(delim);
      }
      NodePtr n = textOrAction();
      // No control structure is open at this level, so there is nothing for an end or else to
      // close.
      if (n->type == NodeType::End || n->type == NodeType::Else) errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    // Stored last, after the definitions inside the text. A blank main text therefore does not
    // displace a definition with the same name.
    add(std::string(name_), std::move(root));
  }

 private:
  // The line is that of the token last read from the lexer, which may be a lookahead beyond the
  // token at fault.
  [[noreturn]] void errorf(const std::string& msg) {
    throw ParseFailure{"template: " + set_.parseName + ":" + std::to_string(token_[0].line) + ": " + msg};
  }

  // The pushback works as a stack: token_[peekCount_ - 1] comes out next, and token_[0], the
  // latest token from the lexer, comes out last.
  Item next() {
    if (peekCount_ > 0) {
      --peekCount_;
    } else {
      token_[0] = lex_.Next();
    }
    return token_[peekCount_];
  }
  // Works right after next, because the slot just read still holds its token.
  void backup() { ++peekCount_; }
  void backup2(const Item& t1) {
    token_[1] = t1;
    peekCount_ = 2;
  }
  // t2 is the earliest token and t1 the one after it; token_[0] already holds the latest. They
  // come out again as t2, t1, token_[0].
  void backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peekCount_ = 3;
  }
  Item peek() {
    if (peekCount_ > 0) return token_[peekCount_ - 1];
    peekCount_ = 1;
    token_[0] = lex_.Next();
    return token_[0];
  }
  Item nextNonSpace() {
    Item t;
    do {
      t = next();
    } while (t.type == ItemType::Space);
    return t;
  }
  // Blanks before the token are consumed for good; only the token itself is put back.
  Item peekNonSpace() {
    Item t = nextNonSpace();
    backup();
    return t;
  }
  Item expect(ItemType expected, const char* context) {
    Item t = nextNonSpace();
    if (t.type != expected) unexpected(t, context);
    return t;
  }

  // A lexer error reaches the parser as an item and is reported with its own message instead of as
  // an unexpected token.
  [[noreturn]] void unexpected(const Item& token, const std::string& context) {
    if (token.type == ItemType::Error) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != token.line) {
        extra = " in action started at " + set_.parseName + ":" + std::to_string(actionLine_);
        // Avoids saying "action" twice: "unclosed action" plus " in action started at t:5" becomes
        // "unclosed action started at t:5".
        if (token.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      errorf(std::string(token.val) + extra);
    }
    errorf("unexpected " + ItemString(token) + " in " + context);
  }

  // Guards the recursion of nested parentheses and control structures.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      // A throw from the constructor skips the destructor and leaves depth_ raised, but the
      // failure ends the whole parse anyway.
      if (++p_.depth_ > kMaxParseDepth) p_.errorf("max expression depth exceeded");
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  void add(std::string name, std::unique_ptr<ListNode> root) {
    auto it = set_.trees.find(name);
    // A blank tree gives way to a later one of the same name. Once a tree has content, a further
    // blank one is dropped silently and a further non-blank one is an error.
    if (it == set_.trees.end() || IsEmptyTree(it->second->root.get())) {
      auto tree = std::make_unique<Tree>();
      tree->name = name;
      tree->root = std::move(root);
      set_.trees[name] = std::move(tree);
      return;
    }
    if (!IsEmptyTree(root.get())) errorf("template: multiple definition of template " + fmt::Quote(name));
  }

  std::string parseTemplateName(const Item& token, const char* context) {
    if (token.type != ItemType::String && token.type != ItemType::RawString) unexpected(token, context);
    std::string name;
    if (!unquote(token.val, name)) errorf("invalid syntax");
    return name;
  }

  // A define or block body is a tree of its own: its own variables and no
  // enclosing range.
  std::unique_ptr<ListNode> parseSubtree(const char* context) {
    // Taken away for the length of the body, so the body cannot name variables of the surrounding
    // template, and a {{break}} in it cannot refer to a range outside.
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto [root, end] = itemList();
    // itemList also stops at an else, which has no meaning in a define or block body.
    if (end->type != NodeType::End) errorf("unexpected " + end->String() + " in " + context);
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    return std::move(root);
  }

  void parseDefinition() {
    const char* context = "define clause";
    Item token = nextNonSpace();
    std::string name = parseTemplateName(token, context);
    expect(ItemType::RightDelim, context);
    DepthGuard guard(*this);
    auto root = parseSubtree(context);
    add(std::move(name), std::move(root));
  }

  NodePtr textOrAction() {
    Item token = nextNonSpace();
    switch (token.type) {
      case ItemType::Text:
        return std::make_unique<TextNode>(token.pos, token.val);
      case ItemType::LeftDelim: {
        // action parses whole bodies, including nested actions that set actionLine_ themselves.
        // Restoring it lets later errors name the enclosing action again.
        int saved = actionLine_;
        actionLine_ = token.line;
        NodePtr n = action();
        actionLine_ = saved;
        return n;
      }
      case ItemType::Comment:
        return std::make_unique<CommentNode>(token.pos, token.val);
      default:
        unexpected(token, "input");
    }
  }

  // Reads up to the end or else that closes the list and returns that node beside the list instead
  // of storing it. The caller must check which of the two it got; reaching the end of the input is
  // an error.
  std::pair<std::unique_ptr<ListNode>, NodePtr> itemList() {
    auto list = std::make_unique<ListNode>(peekNonSpace().pos);
    while (peekNonSpace().type != ItemType::Eof) {
      NodePtr n = textOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  NodePtr action() {
    Item token = nextNonSpace();
    switch (token.type) {
      case ItemType::Block:
        return blockControl();
      case ItemType::Break:
        return loopControl(token, NodeType::Break, "{{break}}");
      case ItemType::Continue:
        return loopControl(token, NodeType::Continue, "{{continue}}");
      case ItemType::Else:
        return elseControl();
      case ItemType::End:
        return std::make_unique<SimpleNode>(NodeType::End, expect(ItemType::RightDelim, "end").pos);
      case ItemType::If:
        return control(NodeType::If, "if");
      case ItemType::Range:
        return control(NodeType::Range, "range");
      case ItemType::Template:
        return templateControl();
      case ItemType::With:
        return control(NodeType::With, "with");
      default:
        break;
    }
    // No keyword, so the token is the first of a pipeline and has to be read again there.
    backup();
    Item first = peek();
    return std::make_unique<ActionNode>(first.pos, pipeline("command", ItemType::RightDelim));
  }

  NodePtr loopControl(const Item& keyword, NodeType type, const char* context) {
    Item token = nextNonSpace();
    if (token.type != ItemType::RightDelim) unexpected(token, context);
    // The depth is zero outside a loop, at the start of a define or block body, and in the else
    // part of an outermost range.
    if (rangeDepth_ == 0) errorf(std::string(context) + " outside {{range}}");
    return std::make_unique<SimpleNode>(type, keyword.pos);
  }

  NodePtr elseControl() {
    Item p = peekNonSpace();
    // "else if" and "else with" leave the keyword for the enclosing control.
    if (p.type == ItemType::If || p.type == ItemType::With) return std::make_unique<SimpleNode>(NodeType::Else, p.pos);
    Item token = expect(ItemType::RightDelim, "else");
    return std::make_unique<SimpleNode>(NodeType::Else, token.pos);
  }

  // Parses if, range or with after the keyword, through to the matching {{end}}. Each "else if" or
  // "else with" recurses, so a long chain uses up nesting depth too.
  NodePtr control(NodeType type, const char* context) {
    DepthGuard guard(*this);
    auto node = std::make_unique<BranchNode>(type, 0);
    // Taken before the pipeline is read, so variables declared there are visible in the body and
    // the else part and vanish with those declared in the body at the resize below.
    const size_t savedVars = vars_.size();
    node->pipe = pipeline(context, ItemType::RightDelim);
    node->pos = node->pipe->pos;
    if (type == NodeType::Range) ++rangeDepth_;
    auto [list, next] = itemList();
    // Lowered before the else part is read, because that part is not inside the loop.
    if (type == NodeType::Range) --rangeDepth_;
    node->list = std::move(list);
    if (next->type == NodeType::Else) {
      // {{else if x}} is {{else}}{{if x}}...{{end}} whose end is shared.
      if (type == NodeType::If && peek().type == ItemType::If) {
        // Consumes the keyword that elseControl left behind. this-> is needed because the local
        // node called next hides the method.
        this->next();
        node->elseList = std::make_unique<ListNode>(next->pos);
        // The nested call reads on through the shared {{end}}, so this level must not look for one
        // of its own.
        node->elseList->nodes.push_back(control(NodeType::If, "if"));
      } else if (type == NodeType::With && peek().type == ItemType::With) {
        this->next();
        node->elseList = std::make_unique<ListNode>(next->pos);
        node->elseList->nodes.push_back(control(NodeType::With, "with"));
      } else {
        auto [elseList, end] = itemList();
        if (end->type != NodeType::End) errorf("expected end; found " + end->String());
        node->elseList = std::move(elseList);
      }
    }
    vars_.resize(savedVars);
    return node;
  }

  NodePtr templateControl() {
    const char* context = "template clause";
    Item token = nextNonSpace();
    std::string name = parseTemplateName(token, context);
    std::unique_ptr<PipeNode> pipe;
    // The argument is optional: with "}}" right after the name, pipe stays null and TemplateNode
    // prints only the name.
    if (nextNonSpace().type != ItemType::RightDelim) {
      backup();
      pipe = pipeline(context, ItemType::RightDelim);
    }
    return std::make_unique<TemplateNode>(token.pos, std::move(name), std::move(pipe));
  }

  // Defines a template and calls it in the same place: the body goes into the set under the name,
  // and a template node is what remains in the tree.
  NodePtr blockControl() {
    const char* context = "block clause";
    Item token = nextNonSpace();
    std::string name = parseTemplateName(token, context);
    // Parsed before parseSubtree swaps the variables, so the argument can use those of the
    // surrounding template.
    auto pipe = pipeline(context, ItemType::RightDelim);
    DepthGuard guard(*this);
    auto root = parseSubtree(context);
    // Passes a copy of the name, since the original is moved into the node below.
    add(name, std::move(root));
    return std::make_unique<TemplateNode>(token.pos, std::move(name), std::move(pipe));
  }

  // Parses optional declarations and then commands separated by '|', up to and including the end
  // token: "}}" for an action, ")" for parentheses. Declared names stay in vars_ after the return;
  // the enclosing control or subtree removes them.
  std::unique_ptr<PipeNode> pipeline(const std::string& context, ItemType end) {
    auto pipe = std::make_unique<PipeNode>(peekNonSpace().pos);
    for (;;) {  // declarations
      Item v = peekNonSpace();
      if (v.type != ItemType::Variable) break;
      next();
      // "$x foo" is an argument, "$x := foo" a declaration: look past the
      // blanks and put them back when it is no declaration.
      Item afterVariable = peek();
      Item n = peekNonSpace();
      if (n.type == ItemType::Assign || n.type == ItemType::Declare) {
        pipe->isAssign = n.type == ItemType::Assign;
        nextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        vars_.emplace_back(v.val);
        break;
      }
      if (n.type == ItemType::Char && n.val == ",") {
        nextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        vars_.emplace_back(v.val);
        // Only range may declare two variables. In "$i, $x := .L" the comma comes with one
        // declaration stored, so the loop goes round for "$x"; a second comma finds two stored and
        // fails.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType t = peekNonSpace().type;
          if (t == ItemType::Variable || t == ItemType::RightDelim || t == ItemType::RightParen) continue;
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in " + context);
      }
      if (afterVariable.type == ItemType::Space) {
        // The blank must be restored as well: command separates arguments by Space items, and
        // without it "$x foo" would fail at foo. token_[0] already holds the token after the
        // blank.
        backup3(v, afterVariable);
      } else {
        backup2(v);
      }
      break;
    }
    for (;;) {
      Item token = nextNonSpace();
      if (token.type == end) {
        checkPipeline(*pipe, context);
        return pipe;
      }
      switch (token.type) {
        case ItemType::Bool:
        case ItemType::CharConstant:
        case ItemType::Complex:
        case ItemType::Dot:
        case ItemType::Field:
        case ItemType::Identifier:
        case ItemType::Number:
        case ItemType::Nil:
        case ItemType::RawString:
        case ItemType::String:
        case ItemType::Variable:
        case ItemType::LeftParen:
          // Only the kind of token was needed here; term reads the token itself.
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(token, context);
      }
    }
  }

  void checkPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      // Reading args[0] is valid because command refuses to return an empty command. Constants and
      // dot may start a pipeline but not follow a '|', so "{{1 | 2}}" fails at stage 2.
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String:
          errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  // Collects the blank-separated operands of one pipeline stage, the first being the function or
  // value and the others its arguments.
  std::unique_ptr<CommandNode> command() {
    auto cmd = std::make_unique<CommandNode>(peekNonSpace().pos);
    for (;;) {
      peekNonSpace();
      // A null operand is no error yet: blanks before "}}" or ")" lead here, and the token that
      // follows decides.
      if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
      Item token = next();
      if (token.type == ItemType::Space) continue;
      if (token.type == ItemType::RightDelim || token.type == ItemType::RightParen) {
        // The end token is left for pipeline to see, while a '|' is swallowed because it only
        // separates stages.
        backup();
      } else if (token.type != ItemType::Pipe) {
        unexpected(token, "operand");
      }
      break;
    }
    if (cmd->args.empty()) errorf("empty command");
    return cmd;
  }

  // Reads one term and the fields attached to it, or returns null when no term starts here.
  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    // The lexer delivers ".A.B" as two Field items. peek does not skip blanks, so ".A .B" remains
    // two separate arguments.
    if (peek().type == ItemType::Field) {
      auto chain = std::make_unique<ChainNode>(peek().pos, nullptr);
      std::vector<std::string> fields;
      while (peek().type == ItemType::Field) fields.emplace_back(next().val.substr(1));
      switch (node->type) {
        case NodeType::Field: {
          // A field or variable absorbs the names that follow, so ".A.B" becomes one FieldNode
          // with two parts and no chain is needed.
          auto f = std::make_unique<FieldNode>(chain->pos, "");
          f->ident = std::move(static_cast<FieldNode*>(node.get())->ident);
          f->ident.insert(f->ident.end(), fields.begin(), fields.end());
          return f;
        }
        case NodeType::Variable: {
          auto v = std::make_unique<VariableNode>(chain->pos, "");
          v->ident = std::move(static_cast<VariableNode*>(node.get())->ident);
          v->ident.insert(v->ident.end(), fields.begin(), fields.end());
          return v;
        }
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot:
          errorf("unexpected . after term " + fmt::Quote(node->String()));
        default:
          // What remains is a function name or a parenthesized pipeline, whose result the fields
          // are looked up on.
          chain->node = std::move(node);
          chain->field = std::move(fields);
          return chain;
      }
    }
    return node;
  }

  // Returns null and puts the token back if it cannot start an operand.
  NodePtr term() {
    Item token = nextNonSpace();
    switch (token.type) {
      case ItemType::Identifier: {
        Builtin fn;
        if (!lookupBuiltin(token.val, fn)) errorf("function " + fmt::Quote(token.val) + " not defined");
        return std::make_unique<IdentifierNode>(token.pos, token.val, fn);
      }
      case ItemType::Dot:
        return std::make_unique<DotNode>(token.pos);
      case ItemType::Nil:
        return std::make_unique<NilNode>(token.pos);
      case ItemType::Variable:
        return useVar(token.pos, token.val);
      case ItemType::Field:
        return std::make_unique<FieldNode>(token.pos, token.val);
      case ItemType::Bool:
        return std::make_unique<BoolNode>(token.pos, token.val == "true");
      case ItemType::CharConstant:
      case ItemType::Complex:
      case ItemType::Number:
        return number(token);
      case ItemType::LeftParen: {
        DepthGuard guard(*this);
        // The inner pipeline consumes the closing parenthesis itself.
        return pipeline("parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String:
      case ItemType::RawString: {
        std::string s;
        if (!unquote(token.val, s)) errorf("invalid syntax");
        return std::make_unique<StringNode>(token.pos, token.val, std::move(s));
      }
      default:
        backup();
        return nullptr;
    }
  }

  NodePtr useVar(size_t pos, std::string_view name) {
    auto v = std::make_unique<VariableNode>(pos, name);
    // Only the first part is a variable name; parts after a dot are fields and are not checked
    // here.
    if (std::find(vars_.begin(), vars_.end(), v->ident[0]) == vars_.end()) {
      errorf("undefined variable " + fmt::Quote(v->ident[0]));
    }
    return v;
  }

  // Records each numeric type that can hold the constant: "5" fits int, uint and float, "-5" only
  // int and float. ideal is the value used when no particular type is asked for.
  NodePtr number(const Item& token) {
    auto n = std::make_unique<NumberNode>(token.pos, token.val);
    const std::string& text = n->text;
    if (token.type == ItemType::CharConstant) {
      std::string_view body = std::string_view(text).substr(1);
      size_t i = 0;
      char32_t r;
      bool multibyte;
      if (!unquoteChar(body, i, '\'', r, multibyte)) errorf("invalid syntax");
      // Exactly one character may stand before the closing quote, so 'ab' fails here with "b'"
      // left over.
      if (body.substr(i) != "'") errorf("malformed character constant: " + text);
      n->isInt = n->isUint = n->isFloat = true;
      n->int64 = r;
      n->uint64 = r;
      n->float64 = r;
      n->ideal = Value::OfInt(r);
      return n;
    }
    if (token.type == ItemType::Complex || (!text.empty() && text.back() == 'i')) {
      errorf("illegal number syntax: " + fmt::Quote(text));  // no complex kind to hold it
    }
    // Base 0 takes the base from the prefix of the text, so 0x, 0o and 0b forms need no handling
    // here.
    if (auto u = strconv::ParseUint(text, 0, 64); u.ok()) {
      n->isUint = true;
      n->uint64 = *u;
    }
    if (auto i = strconv::ParseInt(text, 0, 64); i.ok()) {
      n->isInt = true;
      n->int64 = *i;
      if (*i == 0) n->isUint = true;  // -0
    }
    const bool floatLike = text.find_first_of(".eEpP") != std::string::npos;
    if (n->isInt) {
      n->isFloat = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->isUint) {
      n->isFloat = true;
      n->float64 = static_cast<double>(n->uint64);
    } else if (auto f = strconv::ParseFloat(text, 64); f.ok()) {
      // An integer that fits neither 64-bit type can still parse as a float; it is refused instead
      // of being rounded silently.
      if (!floatLike) errorf("integer overflow: " + fmt::Quote(text));
      double v = *f;
      n->isFloat = true;
      n->float64 = v;
      // The range test must come first, since converting a double outside the range is undefined
      // behaviour. The cast back then admits 1e3, which becomes 1000, and keeps 1.5 a float only.
      if (v >= -9223372036854775808.0 && v < 9223372036854775808.0 && static_cast<double>(static_cast<int64_t>(v)) == v) {
        n->isInt = true;
        n->int64 = static_cast<int64_t>(v);
      }
      if (v >= 0 && v < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(v)) == v) {
        n->isUint = true;
        n->uint64 = static_cast<uint64_t>(v);
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat) errorf("illegal number syntax: " + fmt::Quote(text));
    // In "0x1e" the 'e' is a digit, not an exponent, so the constant must stay the integer 30.
    const bool hexInt = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                        text.find_first_of("pP") == std::string::npos;
    if (n->isFloat && !hexInt && floatLike) {
      n->ideal = Value::OfFloat64(n->float64);
    } else if (n->isInt) {
      n->ideal = Value::OfInt(n->int64);
    } else {
      // Values from 2^63 up to 2^64 - 1 fit only the unsigned type, so they get a flag instead of
      // an ideal value.
      n->overflowsInt = true;
    }
    return n;
  }

  TreeSet& set_;
  Lexer lex_;
  std::string_view name_;
  // Three slots match the deepest pushback, the one backup3 makes for a variable, a blank and the
  // token after them.
  Item token_[3];
  int peekCount_ = 0;
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int depth_ = 0;
  int actionLine_ = 0;
};

}  // namespace

// An empty Error means success. Trees are stored as soon as they are complete, so definitions
// parsed before a failure stay in the set.
Error ParseInto(TreeSet& set, std::string_view name) {
  try {
    Parser p(set, name);
    p.Parse();
  } catch (const ParseFailure& f) {
    return Error::New(f.message);
  }
  return Error();
}

}  // namespace velmora::tmpl::detail
