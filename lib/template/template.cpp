#include "lib/template/template.hpp"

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

const std::string kNoName;

// HTML mode: html and urlquery may only end an action, where the contextual
// escaper can stand in for them.
Error checkEscapers(detail::Compiled& c, Node* n) {
  switch (n->type) {
    case NodeType::List:
      for (auto& child : static_cast<ListNode*>(n)->nodes) {
        if (Error e = checkEscapers(c, child.get())) return e;
      }
      return Error();
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      auto* b = static_cast<BranchNode*>(n);
      if (Error e = checkEscapers(c, b->list.get())) return e;
      if (b->elseList) return checkEscapers(c, b->elseList.get());
      return Error();
    }
    case NodeType::Action: {
      auto* a = static_cast<ActionNode*>(n);
      const auto& cmds = a->pipe->cmds;
      for (size_t i = 0; i < cmds.size(); ++i) {
        const Node* first = cmds[i]->args[0].get();
        if (first->type != NodeType::Identifier) continue;
        const auto* id = static_cast<const IdentifierNode*>(first);
        if (id->fn != Builtin::Html && id->fn != Builtin::Urlquery) continue;
        if (i + 1 < cmds.size()) {
          int line;
          size_t col;
          detail::Location(c.set.text, a->pos, line, col);
          return Error::New("html/template:" + c.set.parseName + ":" + std::to_string(line) + ":" +
                            std::to_string(col) + ": predefined escaper " + fmt::Quote(id->name) +
                            " disallowed in template");
        }
        a->trailingEscaper = true;
      }
      return Error();
    }
    default:
      return Error();
  }
}

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text, Mode mode) {
  auto c = std::make_shared<detail::Compiled>();
  c->name = std::string(name);
  c->mode = mode;
  c->set.text = std::string(text);
  c->set.parseName = c->name;
  if (Error e = detail::ParseInto(c->set, c->name)) return e;
  if (mode == Mode::Html) {
    for (auto& [treeName, tree] : c->set.trees) {
      if (Error e = checkEscapers(*c, tree->root.get())) return e;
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
  if (Error e = ExecuteTo(out, dot)) return e;
  return out;
}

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

const std::string& Template::Name() const { return compiled_ ? compiled_->name : kNoName; }

Mode Template::GetMode() const { return compiled_ ? compiled_->mode : Mode::Text; }

std::vector<std::string> Template::TemplateNames() const {
  std::vector<std::string> names;
  if (!compiled_) return names;
  for (const auto& [name, tree] : compiled_->set.trees) names.push_back(name);
  return names;
}

}  // namespace velmora::tmpl
