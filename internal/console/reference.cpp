#include "internal/console/reference.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/module/module.hpp"
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"

namespace velmora::console {

namespace {

struct TypeDoc {
  std::string type, title, description;
  std::optional<Value> params;
};

std::string Json(const Value& v) {
  auto t = json::Encode(v);
  return t ? *t : std::string("?");
}

// Table cells hold one line and no bare pipe.
std::string Cell(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Text(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v && v->Is(Kind::String) ? v->AsString() : std::string();
}

std::string KindOf(const Map& p) {
  std::string kind = "any";
  if (const Value* t = p.Find("type"); t && t->Is(Kind::String)) kind = t->AsString();
  if (kind == "array") {
    if (const Value* items = p.Find("items"); items && items->Is(Kind::Map)) kind = "list of " + KindOf(items->AsMap());
  }
  std::string bounds;
  const Value* min = p.Find("minimum");
  const Value* max = p.Find("maximum");
  if (min && max) {
    bounds = Json(*min) + " to " + Json(*max);
  } else if (min) {
    bounds = "at least " + Json(*min);
  } else if (max) {
    bounds = "at most " + Json(*max);
  }
  if (const Value* ml = p.Find("minLength"); ml && kind == "string") bounds = "at least " + Json(*ml) + " characters";
  if (!bounds.empty()) kind += ", " + bounds;
  if (const Value* e = p.Find("enum"); e && e->IsListLike()) {
    std::string choices;
    for (size_t i = 0; i < e->ListSize(); ++i) choices += (i ? ", `" : "`") + Json(e->ListAt(i)) + "`";
    kind += "; one of " + choices;
  }
  return kind;
}

std::string Page(const TypeDoc& d, bool module) {
  std::string out = "# " + d.type + "\n\n";
  if (!d.title.empty()) out += "**" + d.title + "** — ";
  out += module ? "module type.\n\n" : "processor type.\n\n";
  if (!d.description.empty()) out += d.description + "\n\n";
  std::vector<std::string> required;
  const Map* props = nullptr;
  if (d.params && d.params->Is(Kind::Map)) {
    const Map& schema = d.params->AsMap();
    if (const Value* p = schema.Find("properties"); p && p->Is(Kind::Map)) props = &p->AsMap();
    if (const Value* r = schema.Find("required"); r && r->IsListLike()) {
      for (size_t i = 0; i < r->ListSize(); ++i) {
        Value item = r->ListAt(i);
        if (item.Is(Kind::String)) required.push_back(item.AsString());
      }
    }
  }
  out += "```yaml\n";
  out += module ? "- id: my-" + d.type.substr(d.type.rfind('.') + 1) + "\n  type: " + d.type + "\n"
                : "- type: " + d.type + "\n";
  const std::string indent = module ? "  " : "  ";
  if (d.params) {
    out += indent + "params:";
    bool any = false;
    if (props) {
      for (const auto& [key, v] : *props) {
        if (std::find(required.begin(), required.end(), key) == required.end()) continue;
        const Value* def = v.Is(Kind::Map) ? v.AsMap().Find("default") : nullptr;
        out += "\n" + indent + "  " + key + ": " + (def ? Json(*def) : std::string("...")) + "  # required";
        any = true;
      }
    }
    out += any ? "\n" : " {}\n";
  }
  out += "```\n\n";
  if (!d.params) {
    out += "Takes no parameters: an entry of this type has no `params` key.\n";
    return out;
  }
  if (!props || props->empty()) {
    out += "Takes no parameters, but its entry needs `params: {}`.\n";
    return out;
  }
  out += "An entry of this type needs a `params` object, even when every parameter is optional.\n\n";
  out += "| Parameter | Kind | Required | Default | Description |\n|---|---|---|---|---|\n";
  for (const auto& [key, v] : *props) {
    if (!v.Is(Kind::Map)) continue;
    const Map& p = v.AsMap();
    const bool req = std::find(required.begin(), required.end(), key) != required.end();
    const Value* def = p.Find("default");
    std::string desc = Text(p, "title");
    std::string more = Text(p, "description");
    if (!more.empty()) desc += desc.empty() ? more : ": " + more;
    out += "| `" + key + "` | " + Cell(KindOf(p)) + " | " + (req ? "yes" : "no") + " | " +
           (def ? "`" + Cell(Json(*def)) + "`" : std::string()) + " | " + Cell(desc) + " |\n";
  }
  return out;
}

template <typename Registration>
std::vector<TypeDoc> Docs(const std::vector<Registration>& regs) {
  std::vector<TypeDoc> docs;
  for (const auto& r : regs) docs.push_back({r.Type, r.Title, r.Description, r.ParamsSchema});
  std::sort(docs.begin(), docs.end(), [](const TypeDoc& a, const TypeDoc& b) { return a.type < b.type; });
  return docs;
}

}  // namespace

std::vector<ReferencePage> ReferencePages() {
  const auto modules = Docs(module::ListModules());
  const auto processors = Docs(processor::ListProcessors());
  std::vector<ReferencePage> pages;
  std::string index =
      "# Reference\n\nGenerated from the registrations by `velmora --describe docs/reference`; do not edit by "
      "hand.\n\n## Modules\n\n";
  for (const auto& d : modules) {
    pages.push_back({"modules/" + d.type + ".md", Page(d, true)});
    index += "- [" + d.type + "](modules/" + d.type + ".md)" + (d.title.empty() ? "" : " — " + d.title) + "\n";
  }
  index += "\n## Processors\n\n";
  for (const auto& d : processors) {
    pages.push_back({"processors/" + d.type + ".md", Page(d, false)});
    index += "- [" + d.type + "](processors/" + d.type + ".md)" + (d.title.empty() ? "" : " — " + d.title) + "\n";
  }
  pages.insert(pages.begin(), ReferencePage{"README.md", index});
  return pages;
}

Error WriteReference(const std::string& dir) {
  namespace fs = std::filesystem;
  for (const auto& page : ReferencePages()) {
    fs::path path = fs::path(dir) / page.path;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error::New("create " + path.parent_path().string() + ": " + ec.message());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << page.text;
    f.close();
    if (!f) return Error::New("write " + path.string() + ": failed");
  }
  return Error();
}

}  // namespace velmora::console
