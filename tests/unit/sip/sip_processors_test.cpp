// The SIP answer creators: records, their text and JSON forms, the checks
// of the rendered digits and the parameter errors.
#include <gtest/gtest.h>

#include "internal/processor/sip/sip-records.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using testing::Build;
using testing::RunType;

// Follows one record from its parameters to its text and JSON forms. The file name is rendered
// from the payload, and the negative postWait has to come through unchanged.
TEST(SipProcessors, AudioResponseFromTemplate) {
  auto out = RunType("sip.response.audio.create", R"({"preWait":100,"postWait":-5,"audioFile":"/snd/{{.Payload}}.wav"})",
                     Value::OfString("hello"));
  ASSERT_FALSE(out.error) << out.error.Message();
  const auto* r = out.payload.As<processor::SipAudioFileResponse>();
  // The cast gives null for a payload of another type, so the test must stop here before the
  // fields are read.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->PreWait, 100);
  EXPECT_EQ(r->PostWait, -5);
  EXPECT_EQ(r->AudioFile, "/snd/hello.wav");
  EXPECT_EQ(fmt::Format("%+v", out.payload), "{PreWait:100 PostWait:-5 AudioFile:/snd/hello.wav}");
  auto js = json::Encode(out.payload);
  ASSERT_TRUE(js);
  // The JSON keys are the field names of the record, such as PreWait, and not the parameter names,
  // such as preWait.
  EXPECT_EQ(*js, R"({"PreWait":100,"PostWait":-5,"AudioFile":"/snd/hello.wav"})");
}

// The check applies to the rendered digits, so a template that is fine by itself still fails when
// the payload brings in a bad character or leaves the result empty.
TEST(SipProcessors, DigitsAreChecked) {
  struct Case {
    std::string tmpl;
    Value payload;
    std::string want;  // Digits, or the error
  };
  const std::string bad = "sip.response.dtmf.create result of digits template contains invalid characters";
  // Lower-case a to d pass, but E does not. The trailing newline matters because a pattern ending
  // in $ can match just before it in some engines, and the accented letter arrives as two bytes
  // outside ASCII. The last row fails in the template itself, ahead of the digit check.
  const Case cases[] = {
      {"12#A", Value(), "12#A"},
      {"{{.Payload}}", Value::OfString("0123456789*#ABCDabcd"), "0123456789*#ABCDabcd"},
      {"12 5", Value(), bad},
      {"{{.Payload}}", Value::OfString(""), bad},
      {"{{.Payload}}", Value::OfString("1E"), bad},
      {"{{.Payload}}", Value::OfString("1\n"), bad},
      {"{{.Payload}}", Value::OfString("9\xc3\xa9"), bad},
      {"{{.Missing.Field}}", Value::OfInt(1), "template:"},
  };
  for (const auto& c : cases) {
    // The template is encoded as a JSON string before it is joined in, so quotes or control
    // characters in a new row cannot break the parameters.
    auto p = Build("sip.response.dtmf.create",
                   R"({"preWait":500,"postWait":1000,"digits":)" + *json::Encode(Value::OfString(c.tmpl)) + "}");
    ASSERT_TRUE(p) << c.tmpl;
    auto out = testing::Run(**p, c.payload);
    // One field serves both outcomes: an unexpected error is compared with the digits, and
    // unexpected digits with the error text, so either mix-up fails the row.
    if (out.error) {
      EXPECT_TRUE(out.end);
      // Compares as many characters as the expected text has. The row with "template:" thus checks
      // 9 characters and leaves the engine's wording open.
      EXPECT_EQ(out.error.Message().substr(0, c.want.size()), c.want) << c.tmpl;
      continue;
    }
    const auto* r = out.payload.As<processor::SipDTMFResponse>();
    ASSERT_NE(r, nullptr) << c.tmpl;
    EXPECT_EQ(r->Digits, c.want);
    EXPECT_EQ(r->PreWait, 500);
    EXPECT_EQ(r->PostWait, 1000);
    EXPECT_EQ(*json::Encode(out.payload), R"({"PreWait":500,"PostWait":1000,"Digits":")" + c.want + "\"}");
  }
}

TEST(SipProcessors, ParameterErrors) {
  struct Case {
    std::string type, params, want;
  };
  // A wait of 0 is a valid value and differs from a missing one: rows with "preWait":0 get past it
  // and fail on a later parameter. Broken templates such as "{{" are refused while building,
  // before a payload exists.
  const Case cases[] = {
      {"sip.response.audio.create", R"({"postWait":0,"audioFile":"a"})",
       "sip.response.audio.create preWait error: not found"},
      {"sip.response.audio.create", R"({"preWait":0,"postWait":"x","audioFile":"a"})",
       "sip.response.audio.create postWait error: not a number"},
      {"sip.response.audio.create", R"({"preWait":0,"postWait":0})",
       "sip.response.audio.create audioFile error: not found"},
      {"sip.response.audio.create", R"({"preWait":0,"postWait":0,"audioFile":"{{"})", "template: audioFile:"},
      {"sip.response.dtmf.create", R"({"postWait":0,"digits":"1"})", "sip.response.dtmf.create preWait error: not found"},
      {"sip.response.dtmf.create", R"({"preWait":1.5,"postWait":0,"digits":"1"})",
       "sip.response.dtmf.create preWait error: not a number"},
      {"sip.response.dtmf.create", R"({"preWait":0,"digits":"1"})", "sip.response.dtmf.create postWait error: not found"},
      {"sip.response.dtmf.create", R"({"preWait":0,"postWait":0,"digits":5})",
       "sip.response.dtmf.create digits error: not a string"},
      {"sip.response.dtmf.create", R"({"preWait":0,"postWait":0,"digits":"{{end}}"})", "template: digits:"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.type, c.params);
    ASSERT_FALSE(p) << c.params;
    EXPECT_EQ(p.error().Message().substr(0, c.want.size()), c.want) << c.params << " -> " << p.error().Message();
  }
}

}  // namespace
}  // namespace velmora
