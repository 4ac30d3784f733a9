// osc.message.create: an OSC message whose address and arguments are
// rendered from templates.
#include <cctype>
#include <climits>
#include <memory>
#include <optional>

#include "codecs/osc/osc.hpp"
#include "internal/processor/osc/osc-message-encode.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "osc.message.create";

struct Params {
  tmpl::Template Address;
  std::optional<std::vector<std::string>> ArgTexts;
  std::string Types;  // one type character per argument
};

const config::ParamTable<Params> kParams(
    kType, config::String("address", &Params::Address, ParseTemplate("address")).Title("Address").Required(),
    config::StringList("args", &Params::ArgTexts).Title("Arguments"),
    // Without "args", "types" means nothing and is not read.
    config::String("types", &Params::Types).Title("Argument Types").RequiredUnlisted().When([](const Params& p) {
      return p.ArgTexts.has_value();
    }));

// Most templates of this processor only copy fields of the decoded message:
// "/relay{{.Payload.Address}}", "{{with index .Payload.Args 0}}{{.Value}}{{end}}".
// Such a template is read once into a Shortcut that takes the values
// straight from the envelope; rendering them to text and parsing the text
// back would give the same argument. Whatever the shortcut is not sure
// about (a missing field, a method, a kind whose text form it does not
// write, an index out of range) goes through the template as before, so
// values and errors stay those of the template.
class Shortcut {
 public:
  // Null when the text is not of the simple forms.
  static std::unique_ptr<Shortcut> Read(std::string_view text) {
    auto s = std::make_unique<Shortcut>();
    while (!text.empty()) {
      const size_t open = text.find("{{");
      if (open != 0) {
        const std::string_view lit = text.substr(0, open);
        if (lit.find("}}") != std::string_view::npos) return nullptr;
        s->pieces_.push_back(Piece{std::string(lit), {}, -1, {}});
        if (open == std::string_view::npos) break;
        text.remove_prefix(open);
        continue;
      }
      Piece p;
      if (!readRef(text, p)) return nullptr;
      s->pieces_.push_back(std::move(p));
    }
    return s;
  }

  // The text, when every piece is a text or a string or integer field.
  std::optional<std::string> Text(const WrappedPayload& wp) const {
    std::string out;
    for (const auto& p : pieces_) {
      if (p.path.empty()) {
        out += p.text;
        continue;
      }
      auto v = eval(p, wp);
      if (!v) return std::nullopt;
      if (v->Is(Kind::String)) {
        out += v->AsString();
      } else if (auto n = integer(*v)) {
        out += std::to_string(*n);
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // The argument of type when the template is one field whose value is of
  // that type already.
  std::optional<osc::OSCArg> Arg(const WrappedPayload& wp, char type) const {
    if (pieces_.size() != 1 || pieces_[0].path.empty()) return std::nullopt;
    auto v = eval(pieces_[0], wp);
    if (!v) return std::nullopt;
    switch (type) {
      case 'h':
        if (auto n = integer(*v)) return osc::OSCArg{Value::OfInt64(*n), "h"};
        break;
      case 'i':
        if (auto n = integer(*v); n && *n >= INT32_MIN && *n <= INT32_MAX) {
          return osc::OSCArg{Value::OfInt32(static_cast<int32_t>(*n)), "i"};
        }
        break;
      case 's':
        if (v->Is(Kind::String)) return osc::OSCArg{*v, "s"};
        break;
      default:
        break;
    }
    return std::nullopt;
  }

 private:
  // Text, or {{.Path}}, {{index .Path N}}, {{with index .Path N}}{{.After}}{{end}}.
  struct Piece {
    std::string text;
    std::vector<std::string> path;  // from the envelope
    int64_t index = -1;             // -1: none
    std::vector<std::string> after;  // from the element, inside with
  };

  static void skipSpaces(std::string_view& t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  }
  static bool readWord(std::string_view& t, std::string_view word) {
    if (t.substr(0, word.size()) != word) return false;
    t.remove_prefix(word.size());
    return true;
  }
  static bool readPath(std::string_view& t, std::vector<std::string>& path) {
    while (!t.empty() && t.front() == '.') {
      t.remove_prefix(1);
      size_t n = 0;
      while (n < t.size() && (std::isalnum(static_cast<unsigned char>(t[n])) || t[n] == '_')) ++n;
      if (n == 0 || std::isdigit(static_cast<unsigned char>(t[0]))) return false;
      path.emplace_back(t.substr(0, n));
      t.remove_prefix(n);
    }
    return !path.empty();
  }
  static bool readIndex(std::string_view& t, int64_t& index) {
    size_t n = 0;
    while (n < t.size() && n < 9 && std::isdigit(static_cast<unsigned char>(t[n]))) ++n;
    if (n == 0 || (n > 1 && t[0] == '0')) return false;
    index = std::stoll(std::string(t.substr(0, n)));
    t.remove_prefix(n);
    return true;
  }
  // One action (or the with form) at the start of t.
  static bool readRef(std::string_view& t, Piece& p) {
    if (!readWord(t, "{{")) return false;
    skipSpaces(t);
    const bool with = readWord(t, "with ");
    if (with) skipSpaces(t);
    const bool index = readWord(t, "index ");
    if (with && !index) return false;
    if (index) skipSpaces(t);
    if (!readPath(t, p.path)) return false;
    if (index) {
      if (!readWord(t, " ")) return false;
      skipSpaces(t);
      if (!readIndex(t, p.index)) return false;
    }
    skipSpaces(t);
    if (!readWord(t, "}}")) return false;
    if (with) {
      if (!readWord(t, "{{")) return false;
      skipSpaces(t);
      if (!readPath(t, p.after)) return false;
      skipSpaces(t);
      if (!readWord(t, "}}{{")) return false;
      skipSpaces(t);
      if (!readWord(t, "end")) return false;
      skipSpaces(t);
      if (!readWord(t, "}}")) return false;
    }
    return p.path[0] == "Payload" || (p.path[0] == "Source" && p.path.size() == 1 && p.index < 0);
  }

  static std::optional<int64_t> integer(const Value& v) {
    switch (v.kind()) {
      case Kind::Int:
      case Kind::Int32:
      case Kind::Int64:
        return v.AsInt();
      case Kind::Uint:
      case Kind::Uint8:
        if (v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.AsUint());
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // A field as the template reads it, when plain: an exported field of a
  // record without a method of that name, or a key present in a map.
  static std::optional<Value> field(const Value& v, const std::string& name) {
    if (v.Is(Kind::Record)) {
      const RecordType& t = v.AsRecord().Type();
      if (t.Method(name)) return std::nullopt;
      const FieldDesc* f = t.Field(name);
      if (!f || !f->exported) return std::nullopt;
      return f->get(v.AsRecord());
    }
    if (v.Is(Kind::Map)) {
      if (const Value* e = v.AsMap().Find(name)) return *e;
    }
    return std::nullopt;
  }

  static std::optional<Value> path(Value v, const std::vector<std::string>& names, size_t from) {
    for (size_t i = from; i < names.size(); ++i) {
      auto next = field(v, names[i]);
      if (!next) return std::nullopt;
      v = std::move(*next);
    }
    return v;
  }

  static std::optional<Value> eval(const Piece& p, const WrappedPayload& wp) {
    if (p.path[0] == "Source") return Value::OfString(wp.Source);
    const auto& names = p.path;
    // A decoded message's arguments, read in place: the template would
    // build the whole list of argument records to pick one.
    const auto* msg = wp.Payload.As<osc::OSCMessage>();
    if (msg && p.index >= 0 && names.size() == 3 && names[1] == "Args") {
      if (static_cast<uint64_t>(p.index) >= msg->Args.size()) return std::nullopt;
      const osc::OSCArg& a = msg->Args[static_cast<size_t>(p.index)];
      if (p.after.size() != 1) return std::nullopt;
      if (p.after[0] == "Value") return a.Value;
      if (p.after[0] == "Type") return Value::OfString(a.Type);
      return std::nullopt;
    }
    auto v = path(wp.Payload, names, 1);
    if (!v || p.index < 0) return v;
    if (!v->Is(Kind::List) || static_cast<uint64_t>(p.index) >= v->AsList().size()) return std::nullopt;
    Value element = v->AsList()[static_cast<size_t>(p.index)];
    if (p.after.empty()) return element;
    // with: only records, which are never empty.
    if (!element.Is(Kind::Record)) return std::nullopt;
    return path(std::move(element), p.after, 0);
  }

  std::vector<Piece> pieces_;
};

class OSCMessageCreate : public ProcessorBase {
 public:
  OSCMessageCreate(config::ProcessorConfig cfg, tmpl::Template address, std::vector<tmpl::Template> args,
                   std::string types, std::unique_ptr<Shortcut> addressShortcut,
                   std::vector<std::unique_ptr<Shortcut>> argShortcuts)
      : ProcessorBase(std::move(cfg)),
        Address(std::move(address)),
        Args(std::move(args)),
        Types(std::move(types)),
        addressShortcut_(std::move(addressShortcut)),
        argShortcuts_(std::move(argShortcuts)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    std::optional<std::string> quick = addressShortcut_ ? addressShortcut_->Text(wp) : std::nullopt;
    auto address = quick ? Result<std::string>(std::move(*quick)) : Render(Address, wp);
    if (!address) return Fail(wp, address.error());
    if (address->empty()) return Fail(wp, Error::New("osc.message.create address must not be empty"));
    if ((*address)[0] != '/') return Fail(wp, Error::New("osc.message.create address must start with '/'"));
    std::vector<osc::OSCArg> args;
    args.reserve(Args.size());
    for (size_t i = 0; i < Args.size(); ++i) {
      if (argShortcuts_[i]) {
        if (auto arg = argShortcuts_[i]->Arg(wp, Types[i])) {
          args.push_back(std::move(*arg));
          continue;
        }
      }
      auto text = Render(Args[i], wp);
      if (!text) return Fail(wp, text.error());
      auto arg = argToTypedArg(*text, Types[i]);
      if (!arg) return Fail(wp, arg.error());
      args.push_back(std::move(arg).value());
    }
    // Without arguments the list is absent, which JSON shows as null.
    const bool argsPresent = !args.empty();
    wp.Payload = Value::OfRecord(
        std::make_shared<const osc::OSCMessage>(std::move(address).value(), std::move(args), argsPresent));
    return Error();
  }

  tmpl::Template Address;
  std::vector<tmpl::Template> Args;
  std::string Types;  // one type character per argument

 private:
  std::unique_ptr<Shortcut> addressShortcut_;
  std::vector<std::unique_ptr<Shortcut>> argShortcuts_;  // one per argument, maybe null
};

Result<std::shared_ptr<Processor>> New(const config::ProcessorConfig& cfg, Params p) {
  const std::vector<std::string> argTexts = p.ArgTexts.value_or(std::vector<std::string>{});
  if (argTexts.size() != p.Types.size()) return Error::New("osc.message.create args and types must be the same length");
  std::vector<tmpl::Template> args;
  args.reserve(argTexts.size());
  for (const auto& text : argTexts) {
    auto t = tmpl::Template::Parse("arg", text);
    if (!t) return t.error();
    args.push_back(std::move(t).value());
  }
  std::vector<std::unique_ptr<Shortcut>> argShortcuts;
  for (const auto& text : argTexts) argShortcuts.push_back(Shortcut::Read(text));
  std::unique_ptr<Shortcut> addressShortcut;
  if (auto text = cfg.Params.GetString("address")) addressShortcut = Shortcut::Read(*text);
  return std::shared_ptr<Processor>(std::make_shared<OSCMessageCreate>(cfg, std::move(p.Address), std::move(args),
                                                                       std::move(p.Types), std::move(addressShortcut),
                                                                       std::move(argShortcuts)));
}

const bool registered = RegisterProcessor("Create OSC Message", kParams, New);

}  // namespace
}  // namespace velmora::processor
