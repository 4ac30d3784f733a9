// osc.message.create: an OSC message whose address and arguments are
// rendered from templates.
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

const config::Spec<Params> kSpec(
    kType, config::String("address", &Params::Address, ParseTemplate("address")).Title("Address").Required(),
    config::StringList("args", &Params::ArgTexts).Title("Arguments"),
    // Without "args", "types" means nothing and is not read.
    config::String("types", &Params::Types).Title("Argument Types").RequiredUnlisted().When([](const Params& p) {
      return p.ArgTexts.has_value();
    }));

class OSCMessageCreate : public ProcessorBase {
 public:
  OSCMessageCreate(config::ProcessorConfig cfg, tmpl::Template address, std::vector<tmpl::Template> args,
                   std::string types)
      : ProcessorBase(std::move(cfg)), Address(std::move(address)), Args(std::move(args)), Types(std::move(types)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto address = Render(Address, wp);
    if (!address) return Fail(wp, address.error());
    if (address->empty()) return Fail(wp, Error::New("osc.message.create address must not be empty"));
    if ((*address)[0] != '/') return Fail(wp, Error::New("osc.message.create address must start with '/'"));
    std::vector<osc::OSCArg> args;
    args.reserve(Args.size());
    for (size_t i = 0; i < Args.size(); ++i) {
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
  return std::shared_ptr<Processor>(
      std::make_shared<OSCMessageCreate>(cfg, std::move(p.Address), std::move(args), std::move(p.Types)));
}

const bool registered = RegisterProcessor("Create OSC Message", kSpec, New);

}  // namespace
}  // namespace velmora::processor
