// Building the SIP modules: defaults, the parameter errors and the checks
// of the separator.
#include <gtest/gtest.h>

#include "internal/module/module.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

// Takes a module through lookup, JSON decoding and construction, and returns the first error met.
// Start is not called, so the results concern construction alone.
Result<std::shared_ptr<Module>> build(const std::string& type, const std::string& params) {
  auto reg = module::FindModule(type);
  if (!reg) return Error::New("unregistered " + type);
  config::ModuleConfig cfg;
  cfg.Id = "m";
  cfg.Type = type;
  auto v = json::Decode(params);
  if (!v) return v.error();
  // The parameters are expected to be a JSON object, since the decoded value is handed on as a
  // map.
  cfg.Params = config::Params(v->AsMap());
  return reg->New(cfg);
}

TEST(SipParams, NewErrors) {
  struct Case {
    std::string type, params, want;  // want empty: built
  };
  // Values are not converted: the string "5060" is no port, and 1.5 is refused with the same text
  // as a non-number. Length and character set of the separator have separate errors, so "##" and
  // "E" differ, and lower-case "d" is outside the set.
  const Case cases[] = {
      {"sip.call.server", "{}", ""},
      {"sip.call.server", R"({"port":"5060"})", "sip.call.server port error: not a number"},
      {"sip.call.server", R"({"ip":1})", "sip.call.server ip error: not a string"},
      {"sip.call.server", R"({"transport":true})", "sip.call.server transport error: not a string"},
      {"sip.call.server", R"({"userAgent":[]})", "sip.call.server userAgent error: not a string"},
      {"sip.dtmf.server", R"({"separator":"#"})", ""},
      {"sip.dtmf.server", R"({"separator":"D","transport":"tcp4","port":5070})", ""},
      {"sip.dtmf.server", "{}", "sip.dtmf.server separator error: not found"},
      {"sip.dtmf.server", R"({"separator":5})", "sip.dtmf.server separator error: not a string"},
      {"sip.dtmf.server", R"({"separator":"E"})", "sip.dtmf.server separator must be a valid DTMF character"},
      {"sip.dtmf.server", R"({"separator":"d"})", "sip.dtmf.server separator must be a valid DTMF character"},
      {"sip.dtmf.server", R"({"separator":"##"})", "sip.dtmf.server separator must be a single character"},
      {"sip.dtmf.server", R"({"separator":""})", "sip.dtmf.server separator must be a single character"},
      {"sip.dtmf.server", R"({"separator":"#","port":1.5})", "sip.dtmf.server port error: not a number"},
      {"sip.dtmf.server", R"({"separator":"#","userAgent":2})", "sip.dtmf.server userAgent error: not a string"},
  };
  for (const auto& c : cases) {
    auto m = build(c.type, c.params);
    if (c.want.empty()) {
      // The error is read just when there is one; a built module has none to show.
      EXPECT_TRUE(m) << c.params << ": " << (m ? "" : m.error().Message());
      continue;
    }
    // ASSERT leaves the whole test, so the rows after an unexpected success do not run, whereas a
    // wrong message below lets the loop go on.
    ASSERT_FALSE(m) << c.params;
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

TEST(SipParams, SchemaCarriesDefaultsAndBounds) {
  auto reg = module::FindModule("sip.dtmf.server");
  ASSERT_TRUE(reg && reg->ParamsSchema);
  // The fragments are searched in the encoded text, so they depend on its form: no spaces, and
  // keys in alphabetical order, as in default, maximum, minimum, title, type. A new schema key
  // inside one of these objects breaks the match even if the bounds are unchanged.
  auto text = json::Encode(*reg->ParamsSchema);
  ASSERT_TRUE(text);
  for (const char* want : {R"("separator":{"maxLength":1,"minLength":1,"title":"DTMF Separator","type":"string"})",
                           R"("port":{"default":5060,"maximum":65535,"minimum":1024,"title":"Port","type":"integer"})",
                           R"("enum":["udp","tcp","ws","udp4","tcp4"])", R"("required":["separator"])",
                           R"("additionalProperties":false)"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << " in " << *text;
  }
  EXPECT_EQ(module::FindModule("sip.call.server")->Title, "SIP Call Server");
  EXPECT_EQ(reg->Title, "SIP DTMF Server");
}

}  // namespace
}  // namespace velmora
