/*
 * Compiles JSON Schema documents into a linked graph of nodes, in two stages. First each document
 * is indexed: every subschema found gets a position key with its base URI and dialect, and its
 * identifiers go into lookup tables held in CompilerState. Then a Builder turns the positions
 * reachable from the wanted root into nodes, queues the references it meets and links them once
 * the subtree is built. Resolving a reference can load and index another document, so the two
 * stages interleave. The index outlives a compilation and is shared by later ones, while each
 * compilation gets a graph of its own.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "lib/jsonschema/jsonschema.hpp"
#include "lib/jsonschema/node.hpp"
#include "lib/jsonschema/uri.hpp"

namespace velmora::jsonschema {

using detail::Node;
using detail::TypeOf;
using JT = detail::JsonType;

namespace {

constexpr std::string_view kDraft7Meta = "http://json-schema.org/draft-07/schema";
constexpr std::string_view kDraft2020Meta = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kVocabPrefix = "https://json-schema.org/draft/2020-12/vocab/";

// Keyword groups a meta-schema may switch off through "$vocabulary"; the
// core and the annotation-only vocabularies are always on.
enum Vocab : uint8_t {
  // Bits, so that a dialect can hold a set of groups. Fill tests them one by one, and a keyword
  // whose group is off is skipped like an unknown keyword.
  kVocabApplicator = 1,
  kVocabUnevaluated = 2,
  kVocabValidation = 4,
  kVocabAll = 0xff,
};

// The rules a subschema is read by. Index passes it down from parent to child, and a "$schema" at
// a document root or beside an "$id" can change it for that subtree.
struct Dialect {
  Draft draft = Draft::Draft2020_12;
  uint8_t vocab = kVocabAll;
};

// Everything known about one subschema position inside a document.
struct PosInfo {
  // The subschema itself; usually a map or a boolean, but a document root or the target of a
  // pointer may be some other value, which Build then refuses.
  Value value;
  size_t doc = 0;
  std::string pointer;     // from the document root
  std::string base;        // URI of the enclosing resource
  std::string relPointer;  // from the enclosing resource
  Dialect dialect;
};

// The document number keeps equal pointers of different documents apart: pointer /properties/a in
// document 0 gives "0:/properties/a", and the root of document 2 gives "2:". Pointer tokens must
// already be escaped, as Index and Fill both do, or the lookups miss.
std::string Key(size_t doc, std::string_view pointer) {
  std::string k = std::to_string(doc);
  k.push_back(':');
  k.append(pointer);
  return k;
}

// How a keyword's value holds subschemas: not at all, as the value itself, as the items of a list,
// or as the values of a map.
enum class Holds : uint8_t { None, One, Many, Named };

// Which keywords hold subschemas, so that identifiers are only looked for
// where schemas are (never inside "const", "enum" or unknown keywords).
Holds SubschemaShape(std::string_view kw, const Value& v) {
  // The table covers the keywords of both drafts whatever the dialect. Each keyword that Fill
  // builds children for must be listed here too: Build finds children only by the positions Index
  // recorded, and fails with "no schema at position" for one that was never indexed. "$defs",
  // "definitions" and "contentSchema" are indexed only so that references and identifiers inside
  // them can be found.
  static const std::unordered_map<std::string_view, Holds> kShapes = {
      {"additionalProperties", Holds::One}, {"unevaluatedProperties", Holds::One},
      {"unevaluatedItems", Holds::One},     {"additionalItems", Holds::One},
      {"contains", Holds::One},             {"propertyNames", Holds::One},
      {"not", Holds::One},                  {"if", Holds::One},
      {"then", Holds::One},                 {"else", Holds::One},
      {"contentSchema", Holds::One},        {"items", Holds::One},
      {"allOf", Holds::Many},               {"anyOf", Holds::Many},
      {"oneOf", Holds::Many},               {"prefixItems", Holds::Many},
      {"properties", Holds::Named},         {"patternProperties", Holds::Named},
      {"$defs", Holds::Named},              {"definitions", Holds::Named},
      {"dependentSchemas", Holds::Named},   {"dependencies", Holds::Named},
  };
  auto it = kShapes.find(kw);
  if (it == kShapes.end()) return Holds::None;
  // A list under "items" is the Draft 7 tuple form, with one schema for each index; otherwise the
  // value is a single schema.
  if (kw == "items" && v.Is(Kind::List)) return Holds::Many;
  return it->second;
}

bool IsSchemaValue(const Value& v) { return v.Is(Kind::Map) || v.Is(Kind::Bool); }

std::string_view TypeWord(const Value& v) {
  switch (TypeOf(v)) {
    case JT::Null: return "null";
    case JT::Boolean: return "boolean";
    case JT::Object: return "object";
    case JT::Array: return "array";
    case JT::Number: return "number";
    case JT::String: return "string";
    case JT::Other: break;
  }
  // Values with no JSON type are named by their own kind in the error text.
  return v.TypeName();
}

// Gives null both for an absent key and for a value that is not a string, so a numeric "$id" or
// "$anchor" is passed over as if it were not there. The pointer refers into the map and is valid
// only as long as the map's entry.
const std::string* StringAt(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v && v->Is(Kind::String) ? &v->AsString() : nullptr;
}

// Schemas are written with ECMA-262 patterns, which name Unicode
// properties in long form (\p{Letter}, \p{Script=Greek}); RE2 knows
// the short general categories and bare script names.
std::string TranslatePattern(std::string_view source) {
  // The Cased_Letter entry holds inner closing braces on purpose: once a leading \p{ and a final }
  // are put around it, it reads \p{Lu}\p{Ll}\p{Lt}. The test for } further down recognises such
  // unions.
  static const std::unordered_map<std::string_view, std::string_view> kCategories = {
      {"Letter", "L"}, {"Cased_Letter", "Lu}\\p{Ll}\\p{Lt"}, {"Uppercase_Letter", "Lu"},
      {"Lowercase_Letter", "Ll"}, {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"}, {"Mark", "M"}, {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"},
      {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"}, {"Number", "N"}, {"Decimal_Number", "Nd"},
      {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"}, {"Punctuation", "P"},
      {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
      {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
      {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"},
      {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"},
      {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
      {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
  };
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    // Ordinary characters are copied, and so is a lone backslash at the very end, which RE2 then
    // rejects as a bad pattern.
    if (source[i] != '\\' || i + 1 >= source.size()) {
      out.push_back(source[i]);
      continue;
    }
    char next = source[i + 1];
    size_t close = source.find('}', i);
    if ((next != 'p' && next != 'P') || i + 2 >= source.size() || source[i + 2] != '{' ||
        close == std::string_view::npos) {
      // Any other escape is copied as a pair and both characters are skipped. That matters for an
      // escaped backslash: in \\p{Letter} the second backslash must not be taken as the start of a
      // property.
      out.append(source.substr(i, 2));
      ++i;
      continue;
    }
    std::string_view name = source.substr(i + 3, close - i - 3);
    // With General_Category= or gc= only the prefix is dropped and the rest goes through the
    // table, so \p{gc=Letter} becomes \p{L}. With another prefix the value is passed on as it is,
    // so \p{Script=Greek} becomes \p{Greek}.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      std::string_view prop = name.substr(0, eq);
      name.remove_prefix(eq + 1);
      if (prop != "General_Category" && prop != "gc") {
        // Script=, sc=, Script_Extensions=, scx=: RE2 takes the bare name.
        out.append("\\").push_back(next);
        out.append("{").append(name).append("}");
        i = close;
        continue;
      }
    }
    auto it = kCategories.find(name);
    // A name not in the table goes to RE2 unchanged, which lets short forms such as \p{Lu} and
    // bare script names through; RE2 reports the ones it does not know.
    std::string_view mapped = it == kCategories.end() ? name : it->second;
    if (it != kCategories.end() && mapped.find('}') != std::string_view::npos) {
      // A union of categories: wrap it in a class (negated for \P).
      out.append(next == 'P' ? "[^" : "[").append("\\p{").append(mapped).append("}]");
    } else {
      out.append("\\").push_back(next);
      out.append("{").append(mapped).append("}");
    }
    i = close;
  }
  return out;
}

}  // namespace

// The index built up over the life of a Compiler. Position keys tie the tables together: resources
// and anchors lead from a URI to a key, and positions leads from the key to the subschema. Builder
// reads these tables and extends them only through Locate.
struct detail::CompilerState {
  CompileOptions options;
  // A document's number in this list is the first part of its position keys. Documents are only
  // appended, so keys stay unique and keep their meaning.
  std::vector<Value> docs;
  std::unordered_map<std::string, std::string> resources;  // absolute URI -> position key
  std::unordered_map<std::string, std::string> anchors;    // "uri#name" -> position key
  // resource URI -> its dynamic anchors (name, position key)
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> dynamicAnchors;
  // Locate keeps a pointer to an entry while it walks; entries of an unordered_map stay in place
  // when others are added.
  std::unordered_map<std::string, PosInfo> positions;
  // The dialect found for each meta-schema URI other than the two built-in ones, which are
  // answered before this table is looked at.
  std::unordered_map<std::string, Dialect> metaDialects;

  Dialect DefaultDialect() const { return {options.defaultDraft, kVocabAll}; }

  // Binds name to key in table. Binding the same pair again is harmless, which Index needs because
  // AddDocument has already registered the root. Both keys must be in positions when two different
  // ones meet under a non-empty name, since their values are compared.
  Error Register(std::unordered_map<std::string, std::string>& table, const std::string& name,
                 const std::string& key) {
    auto [it, inserted] = table.emplace(name, key);
    if (inserted || it->second == key) return {};
    // An anonymous document is replaced by the next one.
    if (name.empty()) {
      it->second = key;
      return {};
    }
    // One schema object reachable from two documents is one schema.
    const Value& a = positions.at(it->second).value;
    // This compares the addresses of the maps, not their contents: two equal schemas that were
    // parsed separately still clash. When the maps are the same object the first key stays in the
    // table.
    const Value& b = positions.at(key).value;
    if (a.Is(Kind::Map) && b.Is(Kind::Map) && &a.AsMap() == &b.AsMap()) return {};
    return Error::New("duplicate schema identifier: " + name);
  }

  // Stores, registers and indexes a document, and returns the position key of its root. The
  // fragment of uri is dropped, and dialect holds unless the document's own "$schema" changes it.
  Result<std::string> AddDocument(std::string_view uri, const Value& doc, Dialect dialect) {
    size_t index = docs.size();
    docs.push_back(doc);
    std::string key = Key(index, "");
    std::string base(SplitFragment(uri).absolute);
    // Register compares the values of clashing positions: the root stands
    // in until indexing records it for good.
    positions.emplace(key, PosInfo{doc, index, "", base, "", dialect});
    Error clash = Register(resources, base, key);
    positions.erase(key);
    if (clash) return clash;
    if (Error err = Index(index, doc, "", base, "", dialect, 0)) return err;
    return key;
  }

  // Finds the dialect a "$schema" URI stands for, loading the meta-schema if need be. It falls
  // back to inherited instead of failing, so an unreachable meta-schema does not stop a
  // compilation.
  Dialect DialectOf(const std::string& metaURI, Dialect inherited, size_t depth) {
    std::string uri(SplitFragment(metaURI).absolute);
    if (uri == kDraft7Meta) return {Draft::Draft7, kVocabAll};
    if (uri == kDraft2020Meta) return {Draft::Draft2020_12, kVocabAll};
    if (auto it = metaDialects.find(uri); it != metaDialects.end()) return it->second;
    // Unknown meta-schemas are read for their "$vocabulary"; one that
    // cannot be had leaves the inherited dialect, as for no "$schema".
    metaDialects[uri] = inherited;
    // The entry just made is provisional and ends cycles: if meta-schemas A and B name each other
    // in "$schema", indexing B asks for A again and gets this entry instead of loading A once
    // more. The depth limit bounds a long chain of parents.
    if (depth > 4) return inherited;
    auto root = LocateResource(uri, inherited);
    if (!root) return inherited;
    const Value& meta = positions.at(*root).value;
    if (!meta.Is(Kind::Map)) return inherited;
    Dialect d = inherited;
    if (const Value* vocab = meta.AsMap().Find("$vocabulary"); vocab && vocab->Is(Kind::Map)) {
      // Starts with every group off and switches on the ones listed, whether their value is true
      // or false. A meta-schema that lists only core and applicator ends with vocab 1, so Fill
      // acts on "properties" but skips "type" and "minimum".
      d = {Draft::Draft2020_12, 0};
      for (const auto& [name, required] : vocab->AsMap()) {
        std::string_view n = name;
        if (!n.starts_with(kVocabPrefix)) continue;
        n.remove_prefix(kVocabPrefix.size());
        if (n == "applicator") d.vocab |= kVocabApplicator;
        if (n == "unevaluated") d.vocab |= kVocabUnevaluated;
        if (n == "validation") d.vocab |= kVocabValidation;
      }
    } else if (const std::string* parent = StringAt(meta.AsMap(), "$schema"); parent && *parent != uri) {
      // Without a "$vocabulary" the meta-schema follows the rules of its own meta-schema. The test
      // against uri stops one that names itself.
      d = DialectOf(*parent, inherited, depth + 1);
    }
    metaDialects[uri] = d;
    return d;
  }

  // Records v and the subschemas below it in positions, and registers their identifiers. pointer
  // runs from the document root and forms the key, while rel restarts at each embedded resource
  // and serves for locations. For a schema at /$defs/a with an "$id" of its own, the child under
  // "properties" named b has pointer /$defs/a/properties/b and rel /properties/b.
  Error Index(size_t doc, const Value& v, const std::string& pointer, std::string base, std::string rel,
              Dialect dialect, size_t depth) {
    if (depth > kMaxSchemaDepth) {
      return Error::New("schema nesting deeper than " + std::to_string(kMaxSchemaDepth) + " levels at " + base +
                        "#" + rel);
    }
    std::string key = Key(doc, pointer);
    // A position keeps its first record. Locate can index a part of a document on its own, and a
    // later call that reaches the same place must not register its identifiers twice.
    if (positions.contains(key)) return {};
    // Booleans have nothing below them. A value that is no schema is recorded too, so that Build
    // can refuse it with its location.
    if (!v.Is(Kind::Map)) {
      positions.emplace(key, PosInfo{v, doc, pointer, base, rel, dialect});
      return {};
    }
    const Map& m = v.AsMap();
    const std::string* id = StringAt(m, "$id");
    // "$schema" counts only where a resource can start, at the document root or beside an "$id";
    // elsewhere it is ignored. It is read before "$id" because the draft decides how "$id" is
    // treated.
    if (const std::string* meta = StringAt(m, "$schema"); meta && (pointer.empty() || id)) {
      dialect = DialectOf(*meta, dialect, 0);
    }
    bool draft7 = dialect.draft == Draft::Draft7;
    // Draft 7 ignores every sibling of "$ref", "$id" included.
    if (id && !(draft7 && m.Contains("$ref"))) {
      std::string resolved = ResolveURI(base, *id);
      SplitURI split = SplitFragment(resolved);
      std::string abs(split.absolute);
      // A new URI starts a resource inside the document. A root whose "$id" differs from the URI
      // it was added under stays reachable by both. The position is recorded before the Register
      // call, which may have to look it up.
      if (abs != base) {
        base = abs;
        rel.clear();
        positions.emplace(key, PosInfo{v, doc, pointer, base, rel, dialect});
        if (Error err = Register(resources, base, key)) return err;
      }
      if (draft7 && !split.fragment.empty()) {
        positions.emplace(key, PosInfo{v, doc, pointer, base, rel, dialect});
        if (Error err = Register(anchors, base + "#" + PercentDecode(split.fragment), key)) return err;
      }
    }
    // Does nothing if one of the branches above has already recorded the position.
    positions.emplace(key, PosInfo{v, doc, pointer, base, rel, dialect});
    if (!draft7) {
      if (const std::string* anchor = StringAt(m, "$anchor")) {
        if (Error err = Register(anchors, base + "#" + *anchor, key)) return err;
      }
      if (const std::string* anchor = StringAt(m, "$dynamicAnchor")) {
        // Entered among the plain anchors too, so that an ordinary "$ref" can reach it by name and
        // a "$dynamicRef" has its static target.
        anchors.emplace(base + "#" + *anchor, key);
        dynamicAnchors[base].emplace_back(*anchor, key);
      }
    }
    for (const auto& [kw, child] : m) {
      std::string childPointer = pointer + "/" + EscapePointerToken(kw);
      std::string childRel = rel + "/" + EscapePointerToken(kw);
      switch (SubschemaShape(kw, child)) {
        case Holds::None:
          break;
        case Holds::One:
          // A value of the wrong type is passed over without an error here. Fill reports it if the
          // keyword is in force for the dialect, and a keyword that is switched off may hold
          // anything.
          if (IsSchemaValue(child)) {
            if (Error err = Index(doc, child, childPointer, base, childRel, dialect, depth + 1)) return err;
          }
          break;
        case Holds::Many:
          if (!child.Is(Kind::List)) break;
          for (size_t i = 0; i < child.AsList().size(); ++i) {
            const Value& item = child.AsList()[i];
            if (!IsSchemaValue(item)) continue;
            std::string index = "/" + std::to_string(i);
            if (Error err = Index(doc, item, childPointer + index, base, childRel + index, dialect, depth + 1)) {
              return err;
            }
          }
          break;
        case Holds::Named:
          if (!child.Is(Kind::Map)) break;
          for (const auto& [name, sub] : child.AsMap()) {
            if (!IsSchemaValue(sub)) continue;
            std::string token = "/" + EscapePointerToken(name);
            if (Error err = Index(doc, sub, childPointer + token, base, childRel + token, dialect, depth + 1)) {
              return err;
            }
          }
          break;
      }
    }
    return {};
  }

  // The position key of the resource root an absolute URI names, loading
  // the document when no one has it yet.
  Result<std::string> LocateResource(const std::string& abs, Dialect referrer) {
    // Resources already known win over the loader, so a document added beforehand is never
    // fetched.
    if (auto it = resources.find(abs); it != resources.end()) return it->second;
    if (!options.loader) return Error::New("unknown schema reference: " + abs);
    Result<Value> doc = options.loader(abs);
    if (!doc) return doc.error();
    // The loaded document takes the referrer's dialect unless it has a "$schema" that says
    // otherwise.
    return AddDocument(abs, *doc, referrer);
  }

  // The position key of a full URI: a resource, plus a JSON pointer or an
  // anchor in its fragment.
  Result<std::string> Locate(const std::string& uri, Dialect referrer) {
    SplitURI split = SplitFragment(uri);
    std::string abs(split.absolute);
    Result<std::string> rootKey = LocateResource(abs, referrer);
    if (!rootKey) return rootKey.error();
    if (split.fragment.empty()) return rootKey;
    std::string fragment = PercentDecode(split.fragment);
    Error unknown = Error::New("unknown schema reference: " + uri);
    if (fragment[0] != '/') {
      auto it = anchors.find(abs + "#" + fragment);
      if (it == anchors.end()) return unknown;
      return it->second;
    }
    auto tokens = SplitPointer(fragment);
    if (!tokens) return unknown;
    // The resource may be embedded in a larger document, so the walk starts from that resource's
    // own pointer. nearest follows the deepest recorded schema passed on the way; its base and
    // dialect apply to a target that has no record yet.
    const PosInfo* nearest = &positions.at(*rootKey);
    size_t doc = nearest->doc;
    std::string pointer = nearest->pointer;
    Value current = nearest->value;
    for (const std::string& token : *tokens) {
      if (current.Is(Kind::Map)) {
        const Value* next = current.AsMap().Find(token);
        if (!next) return unknown;
        current = *next;
      } else if (current.Is(Kind::List)) {
        size_t index = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
        // The token must be a number from end to end and within the list: "1x" stops early and
        // "-1" is not read as an unsigned number, so both make the reference unknown.
        if (ec != std::errc() || end != token.data() + token.size() || index >= current.AsList().size()) {
          return unknown;
        }
        current = current.AsList()[index];
      } else {
        return unknown;
      }
      pointer += "/" + EscapePointerToken(token);
      if (auto it = positions.find(Key(doc, pointer)); it != positions.end()) nearest = &it->second;
    }
    std::string key = Key(doc, pointer);
    if (!positions.contains(key)) {
      // A schema in a place no keyword declares (an unknown keyword): it
      // takes the base of the nearest schema above it.
      std::string rel = nearest->relPointer + pointer.substr(nearest->pointer.size());
      // The relative pointer is the nearest schema's own plus the part of the walk below it. With
      // nearest at /$defs/a, whose relPointer is empty, and the target at /$defs/a/extra/b, rel is
      // /extra/b. The nesting depth counts from 0 again.
      if (Error err = Index(doc, current, pointer, nearest->base, rel, nearest->dialect, 0)) return err;
    }
    return key;
  }
};

namespace {

// Builds the nodes of one compilation. References are queued and resolved
// after the subtree that holds them, so reference chains never deepen the
// stack.
class Builder {
 public:
  explicit Builder(detail::CompilerState& st) : st_(st), graph_(std::make_shared<detail::Graph>()) {}

  Result<Schema> Run(const std::string& rootKey, std::string id);

 private:
  // A reference waiting for Drain: the node to link, the reference as written, and the base URI
  // and dialect of the schema that holds it, by which it is resolved.
  struct Pending {
    Node* node;
    bool dynamic;
    std::string ref;
    std::string base;
    Dialect dialect;
  };

  Result<Node*> Build(const std::string& key);
  Error Fill(Node& n, const PosInfo& info);
  Error Drain();
  bool Fills(const Node* n, std::unordered_map<const Node*, bool>& memo);
  detail::Resource* ResourceFor(const std::string& uri);

  detail::CompilerState& st_;
  std::shared_ptr<detail::Graph> graph_;
  // One node for each position key. A recursive reference therefore leads back to the existing
  // node, and the graph may contain cycles.
  std::unordered_map<std::string, Node*> built_;
  std::unordered_map<std::string, detail::Resource*> resources_;
  std::deque<Pending> pending_;
};

// Gives the one Resource of this graph for a URI, making it on first use. The graph owns it
// through a unique_ptr, so the raw pointer stays good when the vector grows.
detail::Resource* Builder::ResourceFor(const std::string& uri) {
  auto [it, inserted] = resources_.emplace(uri, nullptr);
  if (inserted) {
    graph_->resources.push_back(std::make_unique<detail::Resource>());
    graph_->resources.back()->uri = uri;
    it->second = graph_->resources.back().get();
  }
  return it->second;
}

// Returns the node for a position, building it and its subschemas if it is new. The key must have
// been indexed. After an error the graph is incomplete and must not be used; Run gives up at the
// first one.
Result<Node*> Builder::Build(const std::string& key) {
  if (auto it = built_.find(key); it != built_.end()) return it->second;
  auto pos = st_.positions.find(key);
  if (pos == st_.positions.end()) return Error::New("jsonschema: no schema at position " + key);
  const PosInfo& info = pos->second;
  graph_->nodes.push_back(std::make_unique<Node>());
  Node* n = graph_->nodes.back().get();
  // Entered before the node is filled, so a node found through this table may still lack its
  // references; those are set in Drain.
  built_.emplace(key, n);
  n->location = info.base + "#" + info.relPointer;
  n->resource = ResourceFor(info.base);
  if (info.value.Is(Kind::Bool)) {
    n->isBool = true;
    n->boolValue = info.value.AsBool();
    return n;
  }
  if (!info.value.Is(Kind::Map)) {
    return Error::New("invalid schema at " + n->location + ": want an object or a boolean, got " +
                      std::string(TypeWord(info.value)));
  }
  if (Error err = Fill(*n, info)) return err;
  return n;
}

// Reads the keywords of one schema object into n and builds its child schemas by recursion.
// Keywords that are unknown, belong to the other draft or fall in a switched-off group match no
// branch and are ignored. The first malformed value ends the compilation with its location.
Error Builder::Fill(Node& n, const PosInfo& info) {
  const Map& m = info.value.AsMap();
  const bool draft7 = info.dialect.draft == Draft::Draft7;
  const bool applicator = info.dialect.vocab & kVocabApplicator;
  const bool validation = info.dialect.vocab & kVocabValidation;
  const bool unevaluated = (info.dialect.vocab & kVocabUnevaluated) && !draft7;

  auto bad = [&](std::string_view kw, std::string_view want, const Value& got) {
    return Error::New("invalid schema at " + n.location + "/" + EscapePointerToken(kw) + ": want " +
                      std::string(want) + ", got " + std::string(TypeWord(got)));
  };
  // Uses the pointer from the document root, as Index does, and not the relative one shown in
  // error messages.
  auto childKey = [&](std::string_view kw) { return Key(info.doc, info.pointer + "/" + EscapePointerToken(kw)); };
  // One subschema under kw (and under token within kw when not empty).
  auto sub = [&](std::string_view kw, const Value& v, std::string_view token, bool useToken) -> Result<Node*> {
    if (!IsSchemaValue(v)) {
      return Error::New("invalid schema at " + n.location + "/" + EscapePointerToken(kw) +
                        (useToken ? "/" + EscapePointerToken(token) : std::string()) +
                        ": want an object or a boolean, got " + std::string(TypeWord(v)));
    }
    std::string key = childKey(kw);
    if (useToken) key += "/" + EscapePointerToken(token);
    return Build(key);
  };
  auto one = [&](std::string_view kw, const Value& v, const Node*& out) -> Error {
    Result<Node*> r = sub(kw, v, {}, false);
    if (!r) return r.error();
    out = *r;
    return {};
  };
  auto many = [&](std::string_view kw, const Value& v, std::vector<const Node*>& out, bool nonEmpty) -> Error {
    if (!v.Is(Kind::List) || (nonEmpty && v.AsList().empty())) {
      return bad(kw, nonEmpty ? "a non-empty array of schemas" : "an array of schemas", v);
    }
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      Result<Node*> r = sub(kw, v.AsList()[i], std::to_string(i), true);
      if (!r) return r.error();
      out.push_back(*r);
    }
    return {};
  };
  auto named = [&](std::string_view kw, const Value& v,
                   std::vector<std::pair<std::string, const Node*>>& out) -> Error {
    if (!v.Is(Kind::Map)) return bad(kw, "an object of schemas", v);
    for (const auto& [name, s] : v.AsMap()) {
      Result<Node*> r = sub(kw, s, name, true);
      if (!r) return r.error();
      out.emplace_back(name, *r);
    }
    return {};
  };
  auto count = [&](std::string_view kw, const Value& v, std::optional<uint64_t>& out) -> Error {
    if (TypeOf(v) != JT::Number || !detail::IsIntegral(v) || detail::NumberOf(v) < 0) {
      return bad(kw, "a non-negative integer", v);
    }
    // Capped at 1.8e19, just under 2^64 (about 1.845e19), since converting a floating-point number
    // beyond the range of the integer type is undefined. A limit given as 2e19 is stored as
    // 18000000000000000000.
    out = static_cast<uint64_t>(std::min<long double>(detail::NumberOf(v), 1.8e19L));
    return {};
  };
  auto bound = [&](std::string_view kw, const Value& v, std::optional<detail::Bound>& out) -> Error {
    if (TypeOf(v) != JT::Number) return bad(kw, "a number", v);
    out = detail::Bound{detail::NumberOf(v), v};
    return {};
  };
  auto strings = [&](std::string_view kw, const Value& v, std::vector<std::string>& out) -> Error {
    if (!v.Is(Kind::List)) return bad(kw, "an array of strings", v);
    for (const Value& s : v.AsList()) {
      if (!s.Is(Kind::String)) return bad(kw, "an array of strings", s);
      out.push_back(s.AsString());
    }
    return {};
  };
  auto pattern = [&](std::string_view kw, const std::string& source) -> Result<detail::Pattern> {
    RE2::Options opts;
    opts.set_log_errors(false);
    // Only RE2 sees the translated pattern. The node and the error message keep the source as the
    // schema has it.
    auto re = std::make_unique<RE2>(TranslatePattern(source), opts);
    if (!re->ok()) {
      return Error::New("invalid schema at " + n.location + "/" + EscapePointerToken(kw) + ": bad pattern \"" +
                        source + "\": " + re->error());
    }
    return detail::Pattern{source, std::move(re)};
  };
  auto queueRef = [&](const Value& v, bool dynamic) -> Error {
    if (!v.Is(Kind::String)) return bad(dynamic ? "$dynamicRef" : "$ref", "a string", v);
    // info.base already takes the schema's own "$id" into account, where the dialect honours it
    // beside "$ref".
    pending_.push_back(Pending{&n, dynamic, v.AsString(), info.base, info.dialect});
    return {};
  };

  if (const Value* ref = m.Find("$ref")) {
    if (Error err = queueRef(*ref, false)) return err;
    // Draft 7: "$ref" stands alone.
    if (draft7) return {};
  }
  if (const Value* d = m.Find("default")) n.defaultValue = *d;

  // "items" and "additionalItems" are set aside until the loop is done: what the second means
  // depends on the form of the first, and the map may yield them in either order.
  const Value* itemsValue = nullptr;
  const Value* additionalItems = nullptr;
  for (const auto& [kwName, v] : m) {
    std::string_view kw = kwName;
    Error err;
    if (kw == "$dynamicRef" && !draft7) {
      err = queueRef(v, true);
    } else if (validation && kw == "type") {
      auto bit = [](std::string_view t) -> uint8_t {
        if (t == "null") return detail::kNull;
        if (t == "boolean") return detail::kBoolean;
        if (t == "object") return detail::kObject;
        if (t == "array") return detail::kArray;
        if (t == "number") return detail::kNumber;
        if (t == "string") return detail::kString;
        if (t == "integer") return detail::kInteger;
        return 0;
      };
      // A single name is treated as a list of one. The names are joined into one mask, so
      // ["string", "null"] sets the kString and kNull bits.
      std::vector<Value> names = v.Is(Kind::List) ? v.AsList() : std::vector<Value>{v};
      for (const Value& t : names) {
        if (!t.Is(Kind::String)) return bad(kw, "a type name or an array of them", t);
        uint8_t b = bit(t.AsString());
        if (!b) return Error::New("invalid schema at " + n.location + "/type: unknown type \"" + t.AsString() + "\"");
        n.types |= b;
      }
    } else if (validation && kw == "const") {
      n.constValue = v;
    } else if (validation && kw == "enum") {
      if (!v.Is(Kind::List)) return bad(kw, "an array", v);
      n.enumValues = v.AsList();
    } else if (validation && kw == "minimum") {
      err = bound(kw, v, n.minimum);
    } else if (validation && kw == "maximum") {
      err = bound(kw, v, n.maximum);
    } else if (validation && kw == "exclusiveMinimum") {
      err = bound(kw, v, n.exclusiveMinimum);
    } else if (validation && kw == "exclusiveMaximum") {
      err = bound(kw, v, n.exclusiveMaximum);
    } else if (validation && kw == "multipleOf") {
      err = bound(kw, v, n.multipleOf);
      // Zero and negative divisors are refused here, so a finished node has only a positive
      // multipleOf.
      if (!err && n.multipleOf->value <= 0) return bad(kw, "a number above 0", v);
    } else if (validation && kw == "minLength") {
      err = count(kw, v, n.minLength);
    } else if (validation && kw == "maxLength") {
      err = count(kw, v, n.maxLength);
    } else if (validation && kw == "pattern") {
      if (!v.Is(Kind::String)) return bad(kw, "a string", v);
      auto p = pattern(kw, v.AsString());
      if (!p) return p.error();
      n.pattern = std::move(p.value());
    } else if (validation && kw == "minItems") {
      err = count(kw, v, n.minItems);
    } else if (validation && kw == "maxItems") {
      err = count(kw, v, n.maxItems);
    } else if (validation && kw == "minContains" && !draft7) {
      err = count(kw, v, n.minContains);
    } else if (validation && kw == "maxContains" && !draft7) {
      err = count(kw, v, n.maxContains);
    } else if (validation && kw == "uniqueItems") {
      if (!v.Is(Kind::Bool)) return bad(kw, "a boolean", v);
      n.uniqueItems = v.AsBool();
    } else if (validation && kw == "minProperties") {
      err = count(kw, v, n.minProperties);
    } else if (validation && kw == "maxProperties") {
      err = count(kw, v, n.maxProperties);
    } else if (validation && kw == "required") {
      err = strings(kw, v, n.required);
    } else if (validation && kw == "dependentRequired" && !draft7) {
      if (!v.Is(Kind::Map)) return bad(kw, "an object of string arrays", v);
      for (const auto& [name, list] : v.AsMap()) {
        std::vector<std::string> names;
        if (Error e = strings(kw, list, names)) return e;
        n.dependentRequired.emplace_back(name, std::move(names));
      }
    } else if (kw == "dependencies") {
      // Draft 7's merged form of dependentRequired and dependentSchemas.
      if (!v.Is(Kind::Map)) return bad(kw, "an object", v);
      // Both lists come from one keyword here, so the node notes the name under which the schema
      // wrote them.
      n.dependentRequiredKeyword = "dependencies";
      n.dependentSchemasKeyword = "dependencies";
      for (const auto& [name, dep] : v.AsMap()) {
        // Each entry is sorted by its form: in {"a": ["b"], "c": {"type": "object"}} the list
        // under a belongs to the validation group and the schema under c to the applicator group,
        // and either is skipped if its group is off.
        if (dep.Is(Kind::List)) {
          if (!validation) continue;
          std::vector<std::string> names;
          if (Error e = strings(kw, dep, names)) return e;
          n.dependentRequired.emplace_back(name, std::move(names));
        } else if (applicator) {
          Result<Node*> r = sub(kw, dep, name, true);
          if (!r) return r.error();
          n.dependentSchemas.emplace_back(name, *r);
        }
      }
    } else if (applicator && kw == "properties") {
      err = named(kw, v, n.properties);
    } else if (applicator && kw == "patternProperties") {
      if (!v.Is(Kind::Map)) return bad(kw, "an object of schemas", v);
      for (const auto& [source, s] : v.AsMap()) {
        // The key of the child uses the untranslated source as its token, because Index built the
        // pointer from the name in the document.
        auto p = pattern(kw, source);
        if (!p) return p.error();
        Result<Node*> r = sub(kw, s, source, true);
        if (!r) return r.error();
        n.patternProperties.emplace_back(std::move(p.value()), *r);
      }
    } else if (applicator && kw == "additionalProperties") {
      err = one(kw, v, n.additionalProperties);
    } else if (applicator && kw == "propertyNames") {
      err = one(kw, v, n.propertyNames);
    } else if (applicator && kw == "dependentSchemas" && !draft7) {
      err = named(kw, v, n.dependentSchemas);
    } else if (applicator && kw == "items") {
      itemsValue = &v;
    } else if (applicator && kw == "additionalItems" && draft7) {
      additionalItems = &v;
    } else if (applicator && kw == "prefixItems" && !draft7) {
      err = many(kw, v, n.prefixItems, true);
    } else if (applicator && kw == "contains") {
      err = one(kw, v, n.contains);
    } else if (applicator && kw == "allOf") {
      err = many(kw, v, n.allOf, true);
    } else if (applicator && kw == "anyOf") {
      err = many(kw, v, n.anyOf, true);
    } else if (applicator && kw == "oneOf") {
      err = many(kw, v, n.oneOf, true);
    } else if (applicator && kw == "not") {
      err = one(kw, v, n.notSchema);
    } else if (applicator && kw == "if") {
      err = one(kw, v, n.ifSchema);
    } else if (applicator && kw == "then") {
      err = one(kw, v, n.thenSchema);
    } else if (applicator && kw == "else") {
      err = one(kw, v, n.elseSchema);
    } else if (unevaluated && kw == "unevaluatedProperties") {
      err = one(kw, v, n.unevaluatedProperties);
    } else if (unevaluated && kw == "unevaluatedItems") {
      err = one(kw, v, n.unevaluatedItems);
    }
    if (err) return err;
  }
  if (itemsValue) {
    // The Draft 7 tuple form is turned into the newer layout: {"items": [A, B], "additionalItems":
    // false} gives prefixItems A and B with the false schema in items, just as {"prefixItems": [A,
    // B], "items": false} does in 2020-12. itemsKeyword keeps the name the schema used. Without a
    // list under "items", "additionalItems" has no effect.
    if (itemsValue->Is(Kind::List)) {
      if (!draft7) return bad("items", "a schema", *itemsValue);
      if (Error err = many("items", *itemsValue, n.prefixItems, false)) return err;
      if (additionalItems) {
        if (Error err = one("additionalItems", *additionalItems, n.items)) return err;
        n.itemsKeyword = "additionalItems";
      }
    } else if (Error err = one("items", *itemsValue, n.items)) {
      return err;
    }
  }
  return {};
}

// Links the queued references and the dynamic anchors until neither brings anything new. Building
// a target can queue more references and add more resources, so both steps repeat. It ends because
// each position is built once.
Error Builder::Drain() {
  while (true) {
    while (!pending_.empty()) {
      // Taken out of the queue before Build is called, since Build may add to the queue.
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      std::string uri = ResolveURI(p.base, p.ref);
      Result<std::string> key = st_.Locate(uri, p.dialect);
      if (!key) return key.error();
      Result<Node*> target = Build(*key);
      if (!target) return target.error();
      if (!p.dynamic) {
        p.node->ref = *target;
        continue;
      }
      p.node->dynamicRef = *target;
      // Dynamic only when the static target itself declares the anchor.
      SplitURI split = SplitFragment(uri);
      std::string name = PercentDecode(split.fragment);
      const Value& tv = st_.positions.at(*key).value;
      // A "$dynamicRef" of "#node" that lands on a schema with "$dynamicAnchor": "node" gets the
      // name node. One that lands on a plain "$anchor", or uses a pointer such as #/$defs/x, gets
      // no name and keeps only its static target.
      if (!name.empty() && name[0] != '/' && tv.Is(Kind::Map)) {
        const std::string* declared = StringAt(tv.AsMap(), "$dynamicAnchor");
        if (declared && *declared == name) p.node->dynamicName = name;
      }
    }
    // Each resource a node lives in offers its dynamic anchors to the
    // dynamic scope.
    bool added = false;
    // Goes by index because Build can append resources to this vector during the loop; the new
    // ones are then visited in the same pass.
    for (size_t i = 0; i < graph_->resources.size(); ++i) {
      detail::Resource* r = graph_->resources[i].get();
      auto it = st_.dynamicAnchors.find(r->uri);
      // Equal sizes mean the resource is up to date, as the lists in the state only grow. A list
      // that grew when a later reference indexed more schemas is rebuilt from the start; Build
      // returns the existing nodes for the anchors it has seen.
      if (it == st_.dynamicAnchors.end() || r->dynamicAnchors.size() == it->second.size()) continue;
      r->dynamicAnchors.clear();
      auto anchors = it->second;
      for (const auto& [name, key] : anchors) {
        Result<Node*> target = Build(key);
        if (!target) return target.error();
        r = graph_->resources[i].get();
        r->dynamicAnchors.emplace_back(name, *target);
      }
      added = true;
    }
    if (!added && pending_.empty()) return {};
  }
}

// Tells whether a default can be filled in somewhere below n through optional properties. If the
// root has an optional property a, and a has an optional b with a default, then a and the root
// both fill; if a is required, a still does but the root does not on its account. Only
// "properties" is followed, not references.
bool Builder::Fills(const Node* n, std::unordered_map<const Node*, bool>& memo) {
  if (auto it = memo.find(n); it != memo.end()) return it->second;
  bool fills = false;
  for (const auto& [name, child] : n->properties) {
    // Children first, each once: "properties" nest strictly, so no cycles.
    bool below = Fills(child, memo);
    if (!n->IsRequired(name) && (child->defaultValue || below)) fills = true;
  }
  memo.emplace(n, fills);
  return fills;
}

// The order matters: references must be linked before a default can be validated against its
// schema, and the fill marks need the finished set of nodes.
Result<Schema> Builder::Run(const std::string& rootKey, std::string id) {
  Result<Node*> root = Build(rootKey);
  if (!root) return root.error();
  if (Error err = Drain()) return err;
  std::unordered_map<const Node*, bool> fills;
  // The memo is shared by all the calls, so each node is worked out once however many parents lead
  // to it.
  for (auto& n : graph_->nodes) n->fillsDefaults = Fills(n.get(), fills);
  if (st_.options.validateDefaults) {
    // Checks the default of each node in the graph, not only the root's. Nodes exist just for
    // schemas that were reached, so a bad default in a definition nobody refers to goes unnoticed.
    for (const auto& n : graph_->nodes) {
      if (!n->defaultValue) continue;
      std::vector<ValidationError> errors;
      detail::Validate(n.get(), *n->defaultValue, ValidateOptions{1}, &errors);
      if (!errors.empty()) {
        const ValidationError& e = errors[0];
        return Error::New("default at " + n->location + " does not satisfy its schema: " +
                          (e.instanceLocation.empty() ? "" : e.instanceLocation + ": ") + e.keyword + ": " + e.message);
      }
    }
  }
  graph_->id = std::move(id);
  return detail::MakeSchema(graph_, *root);
}

}  // namespace

Compiler::Compiler(CompileOptions options) : state_(std::make_unique<detail::CompilerState>()) {
  state_->options = std::move(options);
}
// Defined here, where CompilerState is complete, because unique_ptr needs the full type to delete
// it.
Compiler::~Compiler() = default;
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;

// Resolves uri against the base URI and indexes the document. Clashing identifiers and excessive
// nesting are reported now, but malformed keywords only when a compilation builds the schema that
// holds them.
Error Compiler::AddResource(std::string_view uri, const Value& document) {
  Result<std::string> key = state_->AddDocument(ResolveURI(state_->options.baseURI, uri), document,
                                                state_->DefaultDialect());
  return key ? Error() : key.error();
}

Result<Schema> Compiler::Compile(std::string_view uri) {
  std::string full = ResolveURI(state_->options.baseURI, uri);
  Result<std::string> key = state_->Locate(full, state_->DefaultDialect());
  if (!key) return key.error();
  Builder builder(*state_);
  return builder.Run(*key, std::string(SplitFragment(full).absolute));
}

// Adds the document to the compiler's index and compiles it from its root. It stays registered
// afterwards, so compiling another document with the same absolute "$id" on this compiler fails as
// a duplicate unless both are the same map object.
Result<Schema> Compiler::Compile(const Value& document) {
  std::string uri = state_->options.baseURI;
  if (document.Is(Kind::Map)) {
    if (const std::string* id = StringAt(document.AsMap(), "$id")) {
      uri = std::string(SplitFragment(ResolveURI(uri, *id)).absolute);
    }
  }
  Result<std::string> key = state_->AddDocument(uri, document, state_->DefaultDialect());
  if (!key) return key.error();
  Builder builder(*state_);
  return builder.Run(*key, uri);
}

// A one-off compilation: the index goes away with the compiler, and the returned schema lives on
// through the graph it shares.
Result<Schema> Compile(const Value& document, CompileOptions options) {
  Compiler compiler(std::move(options));
  return compiler.Compile(document);
}

namespace detail {
// root must be a node of graph. The schema holds it as a raw pointer, which stays valid because
// the schema also shares ownership of the graph.
Schema MakeSchema(std::shared_ptr<const Graph> graph, const Node* root) {
  Schema s;
  s.graph_ = std::move(graph);
  s.root_ = root;
  return s;
}
}  // namespace detail

const std::string& Schema::ID() const {
  // A schema without a graph returns this static string, so the reference handed out is valid in
  // that case too.
  static const std::string kNone;
  return graph_ ? graph_->id : kNone;
}

}  // namespace velmora::jsonschema
