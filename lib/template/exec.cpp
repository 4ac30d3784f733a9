// The tree walker. Errors unwind the walk as an ExecFailure (the engine's
// equivalent of the well-known engine's panics); Execute turns it back into
// an Error value, so nothing is thrown across the library's boundary. break
// and continue travel as return values, since loops are the hot path.
#include <exception>
#include <new>

#include "lib/fmt/fmt.hpp"
#include "lib/template/exec.hpp"
#include "lib/template/html.hpp"
#include "lib/template/sql.hpp"

namespace velmora::tmpl::detail {

namespace {

// How a walk ended. Break and Continue pass up through lists, if and with to the nearest range
// whose body holds them, which absorbs them; Run and walkTemplate ignore the result.
enum class Flow { Normal, Break, Continue };

using Args = std::span<const NodePtr>;

Error wrapSafe(const std::string& prefix, const Error& cause) {
  // Error::Wrap places the cause at the first "%w", which template text in
  // the prefix may contain.
  if (prefix.find("%w") != std::string::npos) return Error::New(prefix + cause.Message());
  return Error::Wrap(prefix + "%w", cause);
}

std::string typeName(const Value& v) {
  if (v.IsNil()) return "interface {}";
  return std::string(v.TypeName());
}

// The receiver's type as a field selection names it: its declared type.
std::string typeName(const Ev& e) { return e.iface ? "interface {}" : typeName(e.v); }

struct Var {
  // Views the identifier in the template tree, which must outlive the walk.
  std::string_view name;
  Ev value;
};

// One execution of a template, including the templates it calls. walk handles the nodes and writes
// to out_, the eval methods compute values, and both share one variable stack, one depth counter
// and one step counter. An error leaves as an exception with these fields in whatever state they
// had, so a State serves for a single Run.
class State {
 public:
  // html is null for plain text output. Otherwise it is the context that escapes text and values,
  // for SQL as well as for HTML.
  State(const Compiled& c, const Tree* tree, std::string& out, const ExecLimits& limits, OutputContext* html)
      : c_(c), tree_(tree), out_(out), limits_(limits), html_(html) {}

  void Run(const Value& dot) {
    root_ = Ev::Of(dot);
    if (tree_ == nullptr || tree_->root == nullptr) {
      // node_ is still null here, so the message gets the short prefix without a position.
      errorf(fmt::Quote(tree_ ? tree_->name : c_.name) + " is an incomplete or empty template");
    }
    // $ may be reassigned; dot stays the data it started with.
    const Ev data = root_;
    walk(data, tree_->root.get());
  }

 private:
  // ---- errors ----

  std::string prefix() const {
    const std::string& name = tree_ ? tree_->name : c_.name;
    if (node_ == nullptr) return "template: " + name + ": ";
    int line;
    size_t col;
    Location(c_.set.text, node_->pos, line, col);
    // With a node at hand the text reads like: template: page:3:7: executing "page" at <.Name>:
    return "template: " + c_.set.parseName + ":" + std::to_string(line) + ":" + std::to_string(col) +
           ": executing " + fmt::Quote(name) + " at <" + node_->String() + ">: ";
  }
  // Ends the walk. Being noreturn, it also closes functions and switch cases that have no return
  // or break after it.
  [[noreturn]] void errorf(const std::string& msg) const { throw ExecFailure{Error::New(prefix() + msg)}; }
  [[noreturn]] void wrapf(const std::string& msg, const Error& cause) const {
    throw ExecFailure{wrapSafe(prefix() + msg, cause)};
  }
  // Sets the node that the next error names. Evaluating a child moves it, so callMethod and
  // evalFunction set it again before they report a failed call.
  void at(const Node* n) { node_ = n; }

  // Counts nodes walked and commands evaluated; exactly maxSteps of them are allowed. A range body
  // counts at least once per pass, so even an empty loop over a huge number ends.
  void step() {
    if (++steps_ > limits_.maxSteps) {
      errorf("exceeded maximum number of execution steps (" + std::to_string(limits_.maxSteps) + ")");
    }
  }
  // Runs after the text was appended, so out_ may exceed the limit by the last piece when the
  // error is raised. Whatever out_ held before the run counts as well.
  void checkOutput() const {
    if (out_.size() > limits_.maxOutputBytes) {
      errorf("output exceeds maximum size (" + std::to_string(limits_.maxOutputBytes) + " bytes)");
    }
  }

  // Bounds the native recursion of branches, pipelines and template calls, including a template
  // that calls itself. When the constructor throws, the destructor does not run and depth_ stays
  // one too high, which does not matter because the walk is over.
  struct DepthGuard {
    explicit DepthGuard(State& s) : s_(s) {
      if (++s_.depth_ > kMaxExecDepth) {
        s_.errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
      }
    }
    ~DepthGuard() { --s_.depth_; }
    State& s_;
  };

  // ---- variables ----

  size_t mark() const { return vars_.size(); }
  void pop(size_t m) { vars_.resize(m); }
  void push(std::string_view name, Ev v) { vars_.push_back(Var{name, std::move(v)}); }
  // n counts from the top, 1 being the variable pushed last.
  void setTopVar(size_t n, Ev v) { vars_[vars_.size() - n].value = std::move(v); }
  void setVar(std::string_view name, Ev v) {
    // Newest first, so an inner variable hides an outer one of the same name, and no further down
    // than varBase_, which hides the caller's variables from a called template.
    for (size_t i = vars_.size(); i > varBase_; --i) {
      if (vars_[i - 1].name == name) {
        vars_[i - 1].value = std::move(v);
        return;
      }
    }
    if (name == "$") {
      root_ = std::move(v);
      return;
    }
    errorf("undefined variable: " + std::string(name));
  }
  // The reference points into vars_ or root_, so do not rely on it after a push, pop or
  // assignment; evalField copies the receiver before it evaluates method arguments.
  const Ev& varValue(std::string_view name) const {
    for (size_t i = vars_.size(); i > varBase_; --i) {
      if (vars_[i - 1].name == name) return vars_[i - 1].value;
    }
    if (name == "$") return root_;
    errorf("undefined variable: " + std::string(name));
  }

  // ---- walking ----

  void write(std::string_view s) {
    out_.append(s);
    checkOutput();
  }

  Flow walk(const Ev& dot, const Node* node) {
    step();
    at(node);
    switch (node->type) {
      case NodeType::Action: {
        const auto* a = static_cast<const ActionNode*>(node);
        // printEscaped returns false before evaluating anything, so the pipeline is not evaluated
        // twice.
        if (html_ && a->trailingEscaper && printEscaped(dot, a)) return Flow::Normal;
        Ev val = evalPipeline(dot, a->pipe.get());
        // An action that declares or assigns, such as {{$x := 1}}, prints nothing.
        if (a->pipe->decl.empty()) printValue(node, val);
        return Flow::Normal;
      }
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::Comment:
        return Flow::Normal;
      case NodeType::If:
      case NodeType::With:
        return walkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::List:
        // Variables declared in a list stay on the stack until the enclosing branch, range pass or
        // template call pops them.
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          Flow f = walk(dot, n.get());
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Range:
        return walkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::Template:
        walkTemplate(dot, static_cast<const TemplateNode*>(node));
        return Flow::Normal;
      case NodeType::Text: {
        const std::string& text = static_cast<const TextNode*>(node)->text;
        if (html_) {
          html_->WriteText(out_, text);
          checkOutput();
        } else {
          write(text);
        }
        return Flow::Normal;
      }
      default:
        errorf("unknown node: " + node->String());
    }
  }

  Flow walkIfOrWith(const Ev& dot, const BranchNode* node) {
    DepthGuard guard(*this);
    // Taken before the pipeline, so that a variable declared in the condition is visible in both
    // parts and gone afterwards.
    const size_t m = mark();
    Ev val = evalPipeline(dot, node->pipe.get());
    Flow f = Flow::Normal;
    if (IsTrue(val)) {
      f = walk(node->type == NodeType::With ? val : dot, node->list.get());
    } else if (node->elseList) {
      f = walk(dot, node->elseList.get());
    }
    pop(m);
    return f;
  }

  // One pass of a range body; false when the body ran {{break}}.
  bool oneIteration(const BranchNode* r, size_t bodyMark, Ev index, Ev elem) {
    const auto& decl = r->pipe->decl;
    // With two variables evalPipeline has pushed the index first and the element second, so slot 1
    // from the top is the element and slot 2 the index. A single variable takes the element. An
    // assigning range sets existing variables by name instead.
    if (!decl.empty()) {
      if (r->pipe->isAssign) {
        setVar(decl[0]->ident[0], decl.size() > 1 ? index : elem);
      } else {
        setTopVar(1, elem);
      }
    }
    if (decl.size() > 1) {
      if (r->pipe->isAssign) {
        setVar(decl[1]->ident[0], elem);
      } else {
        setTopVar(2, index);
      }
    }
    Flow f = walk(elem, r->list.get());
    // Drops what the body declared but keeps the range's own variables for the next pass.
    pop(bodyMark);
    return f != Flow::Break;
  }

  Flow walkRange(const Ev& dot, const BranchNode* r) {
    DepthGuard guard(*this);
    at(r);
    const size_t m = mark();
    Ev val = evalPipeline(dot, r->pipe.get());
    const size_t bodyMark = mark();
    bool ran = false;
    if (!val.missing) {
      const Value& v = val.v;
      switch (v.kind()) {
        case Kind::List:
        case Kind::StringList:
        case Kind::IntList:
        case Kind::Bytes: {
          const size_t n = v.ListSize();
          ran = n > 0;
          for (size_t i = 0; i < n; ++i) {
            Ev elem = v.Is(Kind::List) ? Ev::Element(v.ListAt(i)) : Ev::Of(v.ListAt(i));
            if (!oneIteration(r, bodyMark, Ev::Of(Value::OfInt(static_cast<int64_t>(i))), std::move(elem))) break;
          }
          break;
        }
        case Kind::Map: {
          const Map& map = v.AsMap();
          ran = !map.empty();
          for (const auto& [key, elem] : map) {
            if (!oneIteration(r, bodyMark, Ev::Of(Value::OfString(key)), Ev::Element(elem))) break;
          }
          break;
        }
        case Kind::Int:
        case Kind::Int32:
        case Kind::Int64:
        case Kind::Uint:
        case Kind::Uint8: {
          // A number gives no separate index, so Ev::Missing() is passed below and, with at most
          // one variable, is not used.
          if (r->pipe->decl.size() > 1) {
            errorf("can't use " + fmt::FormatValue(v) + " to iterate over more than one variable");
          }
          const bool isSigned = v.kind() == Kind::Int || v.kind() == Kind::Int32 || v.kind() == Kind::Int64;
          // Zero or a negative number gives no pass and leads to the else part: -3 becomes 0 here
          // rather than a huge unsigned count.
          const uint64_t n = isSigned ? (v.AsInt() > 0 ? static_cast<uint64_t>(v.AsInt()) : 0) : v.AsUint();
          ran = n > 0;
          for (uint64_t i = 0; i < n; ++i) {
            // Elements take the kind of the limit. The casts lose nothing since i stays below n,
            // which came from that same kind.
            Value e;
            switch (v.kind()) {
              case Kind::Int32:
                e = Value::OfInt32(static_cast<int32_t>(i));
                break;
              case Kind::Int64:
                e = Value::OfInt64(static_cast<int64_t>(i));
                break;
              case Kind::Uint:
                e = Value::OfUint(i);
                break;
              case Kind::Uint8:
                e = Value::OfUint8(static_cast<uint8_t>(i));
                break;
              default:
                e = Value::OfInt(static_cast<int64_t>(i));
            }
            if (!oneIteration(r, bodyMark, Ev::Missing(), Ev::Of(std::move(e)))) break;
          }
          break;
        }
        case Kind::Nil:
          break;
        default:
          errorf("range can't iterate over " + RecordText(v));
      }
    }
    Flow f = Flow::Normal;
    // ran is set by the size, not by completed passes, so a break in the first pass does not bring
    // in the else part.
    if (!ran && r->elseList) f = walk(dot, r->elseList.get());
    pop(m);
    // break and continue end here; one in the else part belongs to an
    // enclosing range.
    return ran ? Flow::Normal : f;
  }

  void walkTemplate(const Ev& dot, const TemplateNode* t) {
    at(t);
    const Tree* callee = c_.set.Lookup(t->name);
    if (callee == nullptr) errorf("template " + fmt::Quote(t->name) + " not defined");
    DepthGuard guard(*this);
    // Variables declared by the pipeline belong to the caller.
    Ev newDot = evalPipeline(dot, t->pipe.get());
    // The argument was evaluated above, while tree_, varBase_ and root_ still described the
    // caller; they change from here on.
    const Tree* savedTree = tree_;
    const size_t savedBase = varBase_;
    Ev savedRoot = std::move(root_);
    tree_ = callee;
    // The callee starts with no visible variables: if the caller has three, lookups stop at index
    // 3 and then try $, which is the callee's own dot.
    varBase_ = vars_.size();
    root_ = newDot;
    walk(newDot, callee->root.get());
    // Must come before varBase_ is restored, since it marks where the callee's variables begin.
    pop(varBase_);
    varBase_ = savedBase;
    tree_ = savedTree;
    root_ = std::move(savedRoot);
  }

  // ---- printing ----

  void printValue(const Node* n, const Ev& v) {
    at(n);
    if (html_) {
      html_->WriteValue(out_, v);
    } else if (v.missing) {
      out_ += "<no value>";
    } else {
      fmt::AppendValue(out_, v.v);
    }
    checkOutput();
  }

  // HTML mode, an action ending in html or urlquery. Where the context's
  // own escaper is the same as that one, the built-in's text is written with
  // only what the context adds after it (as the reference engine merges
  // them); html cannot end an action in an unquoted attribute value.
  // Returns false when the context escapes the action's value as usual.
  bool printEscaped(const Ev& dot, const ActionNode* a) {
    const CommandNode* last = a->pipe->cmds.back().get();
    // Relies on trailingEscaper, which walk tests first: the last command must begin with an
    // identifier for this cast to hold.
    const auto* id = static_cast<const IdentifierNode*>(last->args[0].get());
    if (id->fn == Builtin::Html && html_->InUnquotedAttr()) {
      int line;
      size_t col;
      Location(c_.set.text, a->pos, line, col);
      throw ExecFailure{Error::New("html/template:" + c_.set.parseName + ":" + std::to_string(line) + ":" +
                                   std::to_string(col) + ": predefined escaper " + fmt::Quote(id->name) +
                                   " disallowed in template")};
    }
    if (!html_->Subsumes(id->fn)) return false;
    Ev val = evalPipeline(dot, a->pipe.get());
    at(a);
    html_->WriteEscaped(out_, id->fn, val.v.AsString());
    checkOutput();
    return true;
  }

  // ---- evaluation ----

  Ev evalPipeline(const Ev& dot, const PipeNode* pipe) {
    // A template call without an argument has no pipeline and gets a missing dot.
    if (pipe == nullptr) return Ev::Missing();
    DepthGuard guard(*this);
    at(pipe);
    Ev value;
    for (size_t i = 0; i < pipe->cmds.size(); ++i) {
      // The previous value becomes the last argument of the next command. Overwriting value is
      // fine because evalCommand returns its result by value, after its last use of the argument.
      value = evalCommand(dot, pipe->cmds[i].get(), i == 0 ? nullptr : &value);
    }
    // From here on error messages name the value's concrete type rather than interface {}.
    value.iface = false;
    // For variables declared by a range these values are placeholders; oneIteration replaces them
    // on each pass.
    for (const auto& v : pipe->decl) {
      if (pipe->isAssign) {
        setVar(v->ident[0], value);
      } else {
        push(v->ident[0], value);
      }
    }
    return value;
  }

  // args includes the operand itself, so more than one entry means real arguments. final means a
  // value was piped in, which a plain operand cannot take either.
  void notAFunction(Args args, const Ev* final) {
    if (args.size() > 1 || final != nullptr) errorf("can't give argument to non-function " + args[0]->String());
  }

  // final is the previous command's value in a pipeline, null for the first.
  Ev evalCommand(const Ev& dot, const CommandNode* cmd, const Ev* final) {
    step();
    const Node* first = cmd->args[0].get();
    Args args(cmd->args);
    // These forms can take arguments or check them on their own; the plain operands below share
    // one check.
    switch (first->type) {
      case NodeType::Field:
        return evalFieldNode(dot, static_cast<const FieldNode*>(first), args, final);
      case NodeType::Chain:
        return evalChainNode(dot, static_cast<const ChainNode*>(first), args, final);
      case NodeType::Identifier:
        return evalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args, final);
      case NodeType::Pipe:
        notAFunction(args, final);
        return evalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::Variable:
        return evalVariableNode(dot, static_cast<const VariableNode*>(first), args, final);
      default:
        break;
    }
    at(first);
    notAFunction(args, final);
    switch (first->type) {
      case NodeType::Bool:
        return Ev::Of(Value::OfBool(static_cast<const BoolNode*>(first)->value));
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        errorf("nil is not a command");
      case NodeType::Number:
        return idealConstant(static_cast<const NumberNode*>(first));
      case NodeType::String:
        return Ev::Of(static_cast<const StringNode*>(first)->value);
      default:
        errorf("can't evaluate command " + fmt::Quote(first->String()));
    }
  }

  Ev idealConstant(const NumberNode* n) {
    at(n);
    // Reported when the number is evaluated, so one in a branch that is not taken raises nothing.
    if (n->overflowsInt) errorf(n->text + " overflows int");
    return Ev::Of(n->ideal);
  }

  Ev evalFieldNode(const Ev& dot, const FieldNode* field, Args args, const Ev* final) {
    at(field);
    return evalFieldChain(dot, dot, field, field->ident, 0, args, final);
  }

  Ev evalChainNode(const Ev& dot, const ChainNode* chain, Args args, const Ev* final) {
    at(chain);
    if (chain->node->type == NodeType::Nil) errorf("indirection through explicit nil in " + chain->String());
    Ev pipe = evalArg(dot, ArgKind::Raw, chain->node.get());
    return evalFieldChain(dot, pipe, chain, chain->field, 0, args, final);
  }

  Ev evalVariableNode(const Ev& dot, const VariableNode* variable, Args args, const Ev* final) {
    at(variable);
    const Ev& value = varValue(variable->ident[0]);
    if (variable->ident.size() == 1) {
      notAFunction(args, final);
      return value;
    }
    // ident[0] is the variable's name, so the fields start at 1.
    return evalFieldChain(dot, value, variable, variable->ident, 1, args, final);
  }

  // Resolves the names from index from onwards, each on the result of the one before. Arguments go
  // to the last name alone: for .A.B.C 5, A and B are read without arguments and C gets the 5. dot
  // is passed along just to evaluate arguments. from must be below ident.size().
  Ev evalFieldChain(const Ev& dot, const Ev& receiver, const Node* node, const std::vector<std::string>& ident,
                    size_t from, Args args, const Ev* final) {
    const size_t n = ident.size();
    if (from + 1 == n) return evalField(dot, ident[from], node, args, final, receiver);
    Ev r = evalField(dot, ident[from], node, {}, nullptr, receiver);
    for (size_t i = from + 1; i + 1 < n; ++i) r = evalField(dot, ident[i], node, {}, nullptr, r);
    return evalField(dot, ident[n - 1], node, args, final, r);
  }

  Ev evalField(const Ev& dot, const std::string& name, const Node* node, Args args, const Ev* final,
               const Ev& receiver) {
    // A missing value makes the rest of the chain missing without an error, so .A.B on a map
    // without A prints "<no value>" in plain output. A nil value is an error instead.
    if (receiver.missing) return Ev::Missing();
    const Value& rv = receiver.v;
    const bool hasArgs = args.size() > 1 || final != nullptr;
    switch (rv.kind()) {
      case Kind::Nil:
        errorf("nil pointer evaluating interface {}." + name);
      case Kind::Record: {
        const Record& rec = rv.AsRecord();
        const RecordType& type = rec.Type();
        // Methods are looked up first and hide a field of the same name.
        if (const MethodDesc* m = type.Method(name)) {
          // The receiver may live in a variable that the arguments reassign.
          Value self = rv;
          return callMethod(dot, self, *m, node, args, final);
        }
        if (const FieldDesc* f = type.Field(name)) {
          if (!f->exported) {
            errorf(name + " is an unexported field of struct type " + (receiver.iface ? "interface {}" : type.typeName));
          }
          if (hasArgs) errorf(name + " has arguments but cannot be invoked as function");
          return Ev::Of(f->get(rec));
        }
        break;
      }
      case Kind::Map: {
        if (hasArgs) errorf(name + " is not a method but has arguments");
        const Value* v = rv.AsMap().Find(name);
        return v ? Ev::Element(*v) : Ev::Missing();
      }
      default:
        break;
    }
    errorf("can't evaluate field " + name + " in type " + typeName(receiver));
  }

  Ev callMethod(const Ev& dot, const Value& self, const MethodDesc& m, const Node* node, Args args,
                const Ev* final) {
    const Record& rec = self.AsRecord();
    // args[0] is the method itself and does not count; a piped value does. For "5 | .Add 3" given
    // is 2 and argv becomes 3, 5.
    const size_t given = (args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0);
    if (given != m.numArgs) {
      errorf("wrong number of args for " + m.name + ": want " + std::to_string(m.numArgs) + " got " +
             std::to_string(given));
    }
    std::vector<Value> argv;
    argv.reserve(given);
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(evalArg(dot, ArgKind::Any, args[i].get()).v);
    if (final) argv.push_back(validateType(*final, ArgKind::Any).v);
    Result<Value> r = m.call(rec, argv);
    if (!r.ok()) {
      // Evaluating the arguments moved node_, so point the error back at the call.
      at(node);
      wrapf("error calling " + m.name + ": ", r.error());
    }
    return Ev::Of(std::move(r).value());
  }

  // ---- functions ----

  struct Signature {
    size_t fixed;   // parameters before the variadic ones
    bool variadic;  // whether more may follow
    ArgKind kind;   // how every parameter takes its argument
  };

  static Signature signatureOf(Builtin fn) {
    switch (fn) {
      case Builtin::And:
      case Builtin::Or:
      case Builtin::Index:
      case Builtin::Slice:
      case Builtin::Call:
      case Builtin::Eq:
        return {1, true, ArgKind::Raw};
      case Builtin::Not:
      case Builtin::Len:
        return {1, false, ArgKind::Raw};
      case Builtin::Ne:
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge:
        return {2, false, ArgKind::Raw};
      case Builtin::Printf:
        return {1, true, ArgKind::Any};  // the first is the format, a string
      case Builtin::Html:
      case Builtin::Js:
      case Builtin::Urlquery:
      case Builtin::Print:
      case Builtin::Println:
        return {0, true, ArgKind::Any};
    }
    return {0, true, ArgKind::Any};
  }

  Ev evalFunction(const Ev& dot, const IdentifierNode* id, const Node* cmd, Args args, const Ev* final) {
    at(id);
    const Signature sig = signatureOf(id->fn);
    const std::string& name = id->name;
    Args rest = args.empty() ? args : args.subspan(1);
    const size_t numIn = rest.size() + (final ? 1 : 0);
    if (sig.variadic) {
      if (numIn < sig.fixed) {
        errorf("wrong number of args for " + name + ": want at least " + std::to_string(sig.fixed) + " got " +
               std::to_string(rest.size()));
      }
    } else if (numIn != sig.fixed) {
      errorf("wrong number of args for " + name + ": want " + std::to_string(sig.fixed) + " got " +
             std::to_string(numIn));
    }
    // These two stop at the first argument that settles the result and return it, leaving later
    // ones unevaluated: "or 0 7" tests 0, goes on and returns 7, while "and 0 7" returns 0. If
    // none settles it, the last value is returned, which is the piped one when there is one.
    if (id->fn == Builtin::And || id->fn == Builtin::Or) {
      const bool isOr = id->fn == Builtin::Or;
      Ev v;
      for (const auto& arg : rest) {
        v = evalArg(dot, ArgKind::Raw, arg.get());
        if (IsTrue(v) == isOr) return v;
      }
      if (final) v = *final;
      return v;
    }
    std::vector<Ev> argv;
    argv.reserve(numIn);
    for (size_t i = 0; i < rest.size(); ++i) {
      ArgKind kind = id->fn == Builtin::Printf && i == 0 ? ArgKind::String : sig.kind;
      argv.push_back(evalArg(dot, kind, rest[i].get()));
    }
    if (final) {
      // Without written arguments the piped value is printf's format and must be a string.
      ArgKind kind = id->fn == Builtin::Printf && rest.empty() ? ArgKind::String : sig.kind;
      argv.push_back(validateType(*final, kind));
    }
    std::string callee;
    if (id->fn == Builtin::Call) callee = rest.empty() ? "<value>" : rest[0]->String();
    CallResult r = CallBuiltin(id->fn, argv, callee);
    if (!r.error.empty()) {
      at(cmd);
      errorf("error calling " + name + ": " + r.error);
    }
    return std::move(r.value);
  }

  // Fits an evaluated value to its parameter. Raw keeps missing values so the function can see
  // them, Any turns them into an empty Ev, and String accepts strings alone.
  Ev validateType(const Ev& value, ArgKind kind) {
    switch (kind) {
      case ArgKind::Raw:
        return value;
      case ArgKind::Any:
        return value.missing ? Ev() : value;
      case ArgKind::String:
        if (value.missing) errorf("invalid value; expected string");
        if (!value.v.Is(Kind::String)) errorf("wrong type for value; expected string; got " + typeName(value.v));
        return value;
    }
    return value;
  }

  Ev evalArg(const Ev& dot, ArgKind kind, const Node* n) {
    at(n);
    switch (n->type) {
      case NodeType::Dot:
        return validateType(dot, kind);
      case NodeType::Nil:
        if (kind == ArgKind::String) errorf("cannot assign nil to string");
        return kind == ArgKind::Raw ? Ev::Missing() : Ev();
      case NodeType::Field:
        at(n);
        return validateType(evalFieldChain(dot, dot, n, static_cast<const FieldNode*>(n)->ident, 0, {}, nullptr),
                            kind);
      case NodeType::Variable:
        return validateType(evalVariableNode(dot, static_cast<const VariableNode*>(n), {}, nullptr), kind);
      case NodeType::Pipe:
        return validateType(evalPipeline(dot, static_cast<const PipeNode*>(n)), kind);
      case NodeType::Identifier:
        return validateType(evalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, nullptr), kind);
      case NodeType::Chain:
        return validateType(evalChainNode(dot, static_cast<const ChainNode*>(n), {}, nullptr), kind);
      default:
        break;
    }
    // Forms evaluated above have their type checked at run time by validateType; a literal is
    // judged here by its node type.
    if (kind == ArgKind::String) {
      if (n->type == NodeType::String) return Ev::Of(static_cast<const StringNode*>(n)->value);
      errorf("expected string; found " + n->String());
    }
    switch (n->type) {
      case NodeType::Bool:
        return Ev::Of(Value::OfBool(static_cast<const BoolNode*>(n)->value));
      case NodeType::Number:
        return idealConstant(static_cast<const NumberNode*>(n));
      case NodeType::String:
        return Ev::Of(static_cast<const StringNode*>(n)->value);
      default:
        errorf("can't handle assignment of " + n->String() + " to empty interface argument");
    }
  }

  const Compiled& c_;
  const Tree* tree_;
  std::string& out_;
  const ExecLimits& limits_;
  OutputContext* html_;
  const Node* node_ = nullptr;
  std::vector<Var> vars_;
  // Start of the running template's own variables in vars_.
  size_t varBase_ = 0;
  // The value of $, which setVar may replace.
  Ev root_;
  int depth_ = 0;
  // Not reset on a template call, so the limit covers the whole run.
  uint64_t steps_ = 0;
};

}  // namespace

bool IsTrue(const Ev& e) {
  if (e.missing) return false;
  const Value& v = e.v;
  switch (v.kind()) {
    case Kind::Nil:
      return false;
    case Kind::Bool:
      return v.AsBool();
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      return v.AsInt() != 0;
    case Kind::Uint:
    case Kind::Uint8:
      return v.AsUint() != 0;
    case Kind::Float32:
      // NaN differs from 0 and so counts as true.
      return v.AsFloat32() != 0;
    case Kind::Float64:
      return v.AsFloat64() != 0;
    case Kind::String:
      return !v.AsString().empty();
    case Kind::Map:
      return !v.AsMap().empty();
    case Kind::Bytes:
    case Kind::List:
    case Kind::StringList:
    case Kind::IntList:
      return v.ListSize() > 0;
    case Kind::Record:
      return true;
  }
  return false;
}

// Gives the escaping error recorded for this template in the compiled set, if there is one. A null
// tree passes here, so that Run can report it as incomplete.
Error HtmlEscaperError(const Compiled& c, const Tree* tree) {
  if (tree == nullptr) return Error();
  auto it = c.htmlErrors.find(tree->name);
  return it == c.htmlErrors.end() ? Error() : it->second;
}

// Picks the output context by mode, runs one State and turns what it throws into an Error. Text
// written before a failure stays in out, so the caller must discard it if partial output is
// unwanted.
Error ExecuteTree(const Compiled& c, const Tree* tree, std::string& out, const Value& dot, const ExecLimits& limits) {
  try {
    if (c.mode == Mode::Html) {
      if (Error e = HtmlEscaperError(c, tree)) return e;
      HtmlContext html;
      State s(c, tree, out, limits, &html);
      s.Run(dot);
    } else if (c.mode == Mode::Sql) {
      SqlContext sql;
      State s(c, tree, out, limits, &sql);
      s.Run(dot);
    } else {
      State s(c, tree, out, limits, nullptr);
      s.Run(dot);
    }
  } catch (const ExecFailure& f) {
    return f.err;
  } catch (const std::bad_alloc&) {
    return Error::New("template: " + (tree ? tree->name : c.name) + ": out of memory");
  } catch (const std::exception& e) {
    return Error::New("template: " + (tree ? tree->name : c.name) + ": " + e.what());
  }
  return Error();
}

}  // namespace velmora::tmpl::detail
