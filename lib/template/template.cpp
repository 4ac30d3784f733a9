/*
 * Turns template text into a shared compiled set and runs templates from it by name. Parsing
 * copies the text, builds the trees and, in HTML mode, marks trailing escapers and records the
 * first scan error of each tree, which does not fail the parse. Execution looks up a tree and
 * hands it to ExecuteTree together with the compiled set, which is held as const from then on. A
 * default-constructed Template has no set, so methods that read it test for that first.
 */
#include "lib/template/template.hpp"

#include <set>

#include "lib/fmt/fmt.hpp"
#include "lib/template/exec.hpp"

namespace velmora::tmpl {

namespace {

using detail::ActionNode;
using detail::BranchNode;
using detail::Builtin;
using detail::IdentifierNode;
using detail::ListNode;
using detail::Node;
using detail::NodeType;

// Gives Name() something with static lifetime to return by reference for an empty template.
const std::string kNoName;

using detail::TemplateNode;

// HTML mode: marks the actions that end in html or urlquery (where the
// contextual escaper may stand in for them), and finds the first use of one
// that cannot stay, in the order the reference engine's escaper meets them:
// through invoked templates at the point of the call, skipping actions that
// only declare and code after break or continue.
class EscaperScan {
 public:
  explicit EscaperScan(detail::Compiled& c) : c_(c) {}

  static void Mark(Node* n) {
    switch (n->type) {
      case NodeType::List:
        for (auto& child : static_cast<ListNode*>(n)->nodes) Mark(child.get());
        return;
      case NodeType::If:
      case NodeType::Range:
      case NodeType::With: {
        auto* b = static_cast<BranchNode*>(n);
        Mark(b->list.get());
        if (b->elseList) Mark(b->elseList.get());
        return;
      }
      case NodeType::Action: {
        auto* a = static_cast<ActionNode*>(n);
        // Needs at least one command with one argument; for {{.X | html}} this is the identifier
        // html.
        const Node* first = a->pipe->cmds.back()->args[0].get();
        if (!a->pipe->decl.empty() || first->type != NodeType::Identifier) return;
        const Builtin fn = static_cast<const IdentifierNode*>(first)->fn;
        a->trailingEscaper = fn == Builtin::Html || fn == Builtin::Urlquery;
        return;
      }
      default:
        return;
    }
  }

  Error Run(const detail::Tree* tree) {
    // Each name is entered once per scanner, which ends recursion between templates. A repeat call
    // reports no error, because the first visit has covered that body or is still doing so.
    if (!visited_.insert(tree->name).second) return Error();
    return tree->root ? VisitList(tree->root.get()) : Error();
  }

 private:
  Error fail(const Node* n, const std::string& msg) const {
    int line;
    size_t col;
    // All trees of the set share this text, so the position is also right for a node in an invoked
    // template.
    detail::Location(c_.set.text, n->pos, line, col);
    return Error::New("html/template:" + c_.set.parseName + ":" + std::to_string(line) + ":" + std::to_string(col) +
                      ": " + msg);
  }

  Error VisitList(const Node* n) {
    for (const auto& child : static_cast<const ListNode*>(n)->nodes) {
      // Ends this list only: after {{if .A}}{{break}}{{end}} the scan goes on with the nodes that
      // follow the if.
      if (child->type == NodeType::Break || child->type == NodeType::Continue) return Error();
      if (Error e = Visit(child.get())) return e;
    }
    return Error();
  }

  Error Visit(const Node* n) {
    switch (n->type) {
      case NodeType::List:
        return VisitList(n);
      case NodeType::If:
      case NodeType::Range:
      case NodeType::With: {
        const auto* b = static_cast<const BranchNode*>(n);
        if (Error e = VisitList(b->list.get())) return e;
        return b->elseList ? VisitList(b->elseList.get()) : Error();
      }
      case NodeType::Template: {
        const auto* t = static_cast<const TemplateNode*>(n);
        const detail::Tree* callee = c_.set.Lookup(t->name);
        if (callee == nullptr) return fail(n, "no such template " + fmt::Quote(t->name));
        return Run(callee);
      }
      case NodeType::Action: {
        const auto* a = static_cast<const ActionNode*>(n);
        if (!a->pipe->decl.empty()) return Error();
        const auto& cmds = a->pipe->cmds;
        // The last command is exempt: {{.X | print | html}} passes, while {{.X | html | print}}
        // fails at i = 1.
        for (size_t i = 0; i + 1 < cmds.size(); ++i) {
          const Node* first = cmds[i]->args[0].get();
          if (first->type != NodeType::Identifier) continue;
          const auto* id = static_cast<const IdentifierNode*>(first);
          if (id->fn == Builtin::Html || id->fn == Builtin::Urlquery) {
            return fail(n, "predefined escaper " + fmt::Quote(id->name) + " disallowed in template");
          }
        }
        return Error();
      }
      default:
        return Error();
    }
  }

  detail::Compiled& c_;
  std::set<std::string, std::less<>> visited_;
};

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text, Mode mode) {
  auto c = std::make_shared<detail::Compiled>();
  c->name = std::string(name);
  c->mode = mode;
  // Must be set before ParseInto, which takes its input from the set; node positions are offsets
  // into this copy.
  c->set.text = std::string(text);
  c->set.parseName = c->name;
  if (Error e = detail::ParseInto(c->set, c->name)) return e;
  if (mode == Mode::Html) {
    for (auto& [treeName, tree] : c->set.trees) {
      if (tree->root) EscaperScan::Mark(tree->root.get());
    }
    for (auto& [treeName, tree] : c->set.trees) {
      // Each tree gets a fresh scanner. With shared visited names, a faulty tree first reached
      // through its caller would be skipped on its own turn and get no entry.
      if (Error e = EscaperScan(*c).Run(tree.get())) c->htmlErrors.emplace(treeName, std::move(e));
    }
  }
  Template t;
  t.compiled_ = std::move(c);
  return t;
}

Error Template::ExecuteTo(std::string& out, const Value& dot, const ExecLimits& limits) const {
  if (!compiled_) return Error::New("template: : \"\" is an incomplete or empty template");
  return detail::ExecuteTree(*compiled_, compiled_->set.Lookup(compiled_->name), out, dot, limits);
}

Result<std::string> Template::Execute(const Value& dot) const {
  std::string out;
  // Partial output is dropped on failure; a caller that wants to keep it uses ExecuteTo.
  if (Error e = ExecuteTo(out, dot)) return e;
  return out;
}

// Takes no limits from the caller, so the ExecLimits defaults apply.
Error Template::ExecuteTemplateTo(std::string& out, std::string_view name, const Value& dot) const {
  if (!compiled_) return Error::New("template: no template " + fmt::Quote(name) + " associated with template \"\"");
  const detail::Tree* tree = compiled_->set.Lookup(name);
  if (tree == nullptr) {
    return Error::New("template: no template " + fmt::Quote(name) + " associated with template " +
                      fmt::Quote(compiled_->name));
  }
  return detail::ExecuteTree(*compiled_, tree, out, dot, ExecLimits{});
}

Result<std::string> Template::ExecuteTemplate(std::string_view name, const Value& dot) const {
  std::string out;
  if (Error e = ExecuteTemplateTo(out, name, dot)) return e;
  return out;
}

// For a parsed template the reference points into the shared set and lasts as long as some copy of
// the Template holds it.
const std::string& Template::Name() const { return compiled_ ? compiled_->name : kNoName; }

Mode Template::GetMode() const { return compiled_ ? compiled_->mode : Mode::Text; }

std::vector<std::string> Template::TemplateNames() const {
  std::vector<std::string> names;
  if (!compiled_) return names;
  // The map is ordered by name, which gives the sorted result.
  for (const auto& [name, tree] : compiled_->set.trees) names.push_back(name);
  return names;
}

}  // namespace velmora::tmpl
