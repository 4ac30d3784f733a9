// osc.message.create reads simple templates without rendering them; what it
// builds must be exactly what rendering and parsing the text gives, errors
// included. Differential: each case against the template engine.
#include <gtest/gtest.h>

#include "codecs/osc/osc.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/osc/osc-message-encode.hpp"
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

// The processor's steps with every template rendered.
Result<Value> Rendered(const std::string& address, const std::vector<std::string>& args, const std::string& types,
                       const WrappedPayload& wp) {
  // Parse results are used without a check, so each template in the table must be valid.
  auto a = processor::Render(*tmpl::Template::Parse("address", address), wp);
  if (!a) return a.error();
  // The test compares error texts, so this wording and the order of the checks have to stay the
  // same as the processor's.
  if (a->empty()) return Error::New("osc.message.create address must not be empty");
  if ((*a)[0] != '/') return Error::New("osc.message.create address must start with '/'");
  std::vector<osc::OSCArg> out;
  // Each argument is rendered and converted before the next one is touched. With several bad
  // arguments the first one decides the error. types needs at least one character for each
  // argument.
  for (size_t i = 0; i < args.size(); ++i) {
    auto text = processor::Render(*tmpl::Template::Parse("arg", args[i]), wp);
    if (!text) return text.error();
    auto arg = processor::argToTypedArg(*text, types[i]);
    if (!arg) return arg.error();
    out.push_back(*arg);
  }
  // Has to be read before out is moved from. A template without arguments gives a message whose
  // list counts as absent.
  const bool present = !out.empty();
  return Value::OfRecord(std::make_shared<const osc::OSCMessage>(*a, std::move(out), present));
}

Value Message(std::vector<osc::OSCArg> args, std::string address = "/cue/1") {
  return Value::OfRecord(std::make_shared<const osc::OSCMessage>(std::move(address), std::move(args)));
}

TEST(OscMessageCreate, SimpleTemplatesBuildWhatRenderingBuilds) {
  // Chosen to meet the templates in different ways: messages with arguments at the limits of their
  // types or with none, a map that has fields of its own, and plain bytes without any fields.
  const std::vector<std::pair<std::string, Value>> payloads = {
      {"ints and text", Message({{Value::OfInt32(7), "i"}, {Value::OfInt64(-9000000000), "h"}, {Value::OfString("go"), "s"}})},
      {"float and bool", Message({{Value::OfFloat32(0.5f), "f"}, {Value::OfBool(true), "T"}, {Value(), "N"}})},
      {"extremes", Message({{Value::OfInt32(INT32_MIN), "i"}, {Value::OfInt64(INT64_MAX), "h"}, {Value::OfString(""), "s"}})},
      {"no arguments", Message({}, "/x")},
      {"a map", *json::Decode(R"({"Address":"/m","n":42,"s":"text","big":1e30,"list":[1,"two"]})")},
      {"bytes", Value::OfBytes(Bytes{'/', 'a'})},
  };
  // Many of these succeed with one payload and fail with another, and both results are compared.
  // With the first payload, "/relay{{.Payload.Address}}" becomes "/relay/cue/1"; with the map,
  // "/a{{.Payload.n}}/{{.Source}}" becomes "/a42/src". In the last case the text after the action
  // turns 7 into "7x", which is no integer for "h".
  const struct {
    std::string address;
    std::vector<std::string> args;
    std::string types;
  } cases[] = {
      {"/relay{{.Payload.Address}}",
       {"{{with index .Payload.Args 0}}{{.Value}}{{end}}", "{{with index .Payload.Args 1}}{{.Value}}{{end}}"},
       "hh"},
      {"{{.Payload.Address}}", {"{{with index .Payload.Args 0}}{{.Value}}{{end}}"}, "i"},
      {"/a", {"{{with index .Payload.Args 1}}{{.Value}}{{end}}"}, "i"},  // out of int32 range, or no such arg
      {"/a", {"{{with index .Payload.Args 2}}{{.Value}}{{end}}", "{{ with index .Payload.Args 2 }}{{ .Type }}{{ end }}"}, "ss"},
      {"/a", {"{{index .Payload.Args 0}}"}, "s"},
      {"/a", {"{{with index .Payload.Args 0}}{{.Value}}{{end}}"}, "f"},
      {"/a", {"{{with index .Payload.Args 0}}{{.Value}}{{end}}"}, "d"},
      {"/a{{.Payload.n}}/{{.Source}}", {"{{.Payload.n}}", "{{.Payload.s}}", "{{.Payload.big}}"}, "ihh"},
      {"/a", {"{{.Payload.missing}}", "{{with index .Payload.list 1}}{{.x}}{{end}}"}, "hs"},
      {"/a", {"{{index .Payload.list 0}}", "{{index .Payload.list 1}}"}, "hs"},
      {"{{.Payload}}", {"{{.Payload}}"}, "s"},
      {"/{{.Payload.ToBytes}}", {}, ""},
      {"/b", {"{{.Source}}", "{{.Source}}"}, "sh"},
      {"/c", {"{{with index .Payload.Args 0}}{{.Value}}{{end}}x"}, "h"},
  };
  // Every payload meets every template, so a new entry in either table is tested against the whole
  // of the other.
  for (const auto& [name, payload] : payloads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.address + " " + c.types);
      // The parameters are written as JSON text and decoded again. Encoding each string escapes
      // the quotes and backslashes a template may contain.
      std::string params = R"({"address":)" + *json::Encode(Value::OfString(c.address)) + R"(,"types":)" +
                           *json::Encode(Value::OfString(c.types)) + R"(,"args":[)";
      for (size_t i = 0; i < c.args.size(); ++i) params += (i ? "," : "") + *json::Encode(Value::OfString(c.args[i]));
      params += "]}";
      config::ProcessorConfig pc{"osc.message.create", config::Params(json::Decode(params)->AsMap())};
      auto p = processor::FindProcessor("osc.message.create")->New(pc);
      ASSERT_TRUE(p.ok()) << p.error().Message();
      WrappedPayload wp;
      wp.Payload = payload;
      wp.Source = "src";
      // The expected result must be computed first, because Process replaces wp.Payload with the
      // message it builds.
      auto want = Rendered(c.address, c.args, c.types, wp);
      Error err = (*p)->Process(Context::Background(), wp);
      // When rendering fails, the processor must fail with the same text, and there is no message
      // to compare.
      if (!want) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), want.error().Message());
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      const auto* got = wp.Payload.As<osc::OSCMessage>();
      const auto* exp = want->As<osc::OSCMessage>();
      // Both pointers are null if the value is not an OSC message, so this has to hold before they
      // are used below.
      ASSERT_TRUE(got && exp);
      EXPECT_EQ(got->Address, exp->Address);
      EXPECT_EQ(got->ArgsPresent, exp->ArgsPresent);
      ASSERT_EQ(got->Args.size(), exp->Args.size());
      for (size_t i = 0; i < got->Args.size(); ++i) {
        EXPECT_EQ(got->Args[i].Type, exp->Args[i].Type);
        // Checked apart from the value, so a number of the wrong width is reported as such, with
        // the argument's index.
        EXPECT_EQ(got->Args[i].Value.kind(), exp->Args[i].Value.kind()) << i;
        EXPECT_TRUE(DeepEqual(got->Args[i].Value, exp->Args[i].Value)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
