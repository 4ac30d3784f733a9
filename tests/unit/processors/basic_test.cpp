#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "internal/processor/http/http-records.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/log/log.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using testing::Build;
using testing::RunType;

Value S(const char* s) { return Value::OfString(s); }
Value I(int64_t i) { return Value::OfInt(i); }
Value F(double d) { return Value::OfFloat64(d); }
Value B(std::initializer_list<uint8_t> b) { return Value::OfBytes(Bytes(b)); }

struct Case {
  std::string type;
  std::string params;
  Value payload;
  std::string want;       // %v of the result, or the error text
  std::string wantType;   // printed type name of the result; empty for errors
};

TEST(Processors, PayloadTable) {
  const Case cases[] = {
      {"string.encode", "", S("hi"), "[104 105]", "[]uint8"},
      {"string.encode", "", B({1}), "string.encode processor only accepts a string", ""},
      {"string.decode", "", Value::OfList(List{I(104), I(105)}), "hi", "string"},
      {"string.decode", "", B({104, 0xFF}), "h\xff", "string"},
      {"string.decode", "", Value::OfList(List{F(1.5)}), "string.decode processor only accepts a []byte", ""},
      {"string.decode", "", S("hi"), "string.decode processor only accepts a []byte", ""},
      {"string.split", R"({"separator":","})", S("a,b,,c"), "[a b  c]", "[]string"},
      {"string.split", R"({"separator":","})", S(",a"), "[ a]", "[]string"},
      {"string.split", R"({"separator":","})", S(""), "[]", "[]string"},
      {"string.split", R"({"separator":""})", S("h\xc3\xa9llo"), "[h \xc3\xa9 l l o]", "[]string"},
      {"string.split", R"({"separator":""})", S(""), "[]", "[]string"},
      {"string.split", R"({"separator":","})", I(1), "string.split only accepts a string", ""},
      // json.encode results are compared as text (%s of the bytes).
      {"json.encode", "", Value::OfMap(Map{{"b", F(1)}, {"a", S("x<y")}}), R"({"a":"x\u003cy","b":1})", "[]uint8"},
      {"json.encode", "", B({104, 105}), R"("aGk=")", "[]uint8"},
      {"json.encode", "", F(1e21), "1e+21", "[]uint8"},
      {"json.encode", "", F(NAN), "json: unsupported value: NaN", ""},
      {"json.decode", "", S(R"({"n": 1})"), "map[n:1]", "map[string]interface {}"},
      {"json.decode", "", B({'n', 'u', 'l', 'l'}), "map[]", "map[string]interface {}"},
      {"json.decode", "", S("[1,2]"), "json: cannot unmarshal array into value of type map[string]interface {}", ""},
      {"json.decode", "", I(5), "json.decode can only process a string or []byte", ""},
      {"int.scale", R"({"inMin":0,"inMax":127,"outMin":0,"outMax":255})", I(64), "128", "int"},
      {"int.scale", R"({"inMin":0,"inMax":127,"outMin":0,"outMax":255})", I(127), "255", "int"},
      {"int.scale", R"({"inMin":0,"inMax":127,"outMin":0,"outMax":255})", I(-1), "-2", "int"},
      {"int.scale", R"({"inMin":0,"inMax":127,"outMin":0,"outMax":255})", I(200), "401", "int"},
      {"int.scale", R"({"inMin":0,"inMax":10,"outMin":3,"outMax":3})", I(7), "3", "int"},
      {"int.scale", R"({"inMin":0,"inMax":127,"outMin":0,"outMax":255})", Value::OfInt64(1),
       "int.scale can only process an int", ""},
      {"int.random", R"({"min":5,"max":5})", Value(), "5", "int"},
      {"float.random", R"({"min":2,"max":2})", Value(), "2", "float32"},
      {"float.random", R"({"min":2,"max":2,"bitSize":64})", Value(), "2", "float64"},
  };
  for (const auto& c : cases) {
    auto out = RunType(c.type, c.params, c.payload);
    if (c.wantType.empty()) {
      EXPECT_EQ(out.error.Message(), c.want) << c.type;
      EXPECT_TRUE(out.end) << c.type;
    } else {
      ASSERT_FALSE(out.error) << c.type << ": " << out.error.Message();
      std::string got = c.type == "json.encode" ? fmt::Format("%s", out.payload) : fmt::FormatValue(out.payload);
      EXPECT_EQ(got, c.want) << c.type;
      EXPECT_EQ(out.payload.TypeName(), c.wantType) << c.type;
      EXPECT_FALSE(out.end);
    }
  }
}

TEST(Processors, ConstructorErrors) {
  const std::tuple<std::string, std::string, std::string> table[] = {
      {"string.split", "{}", "string.split separator error: not found"},
      {"string.split", R"({"separator":1})", "string.split separator error: not a string"},
      {"int.random", R"({"max":1})", "int.random min error: not found"},
      {"int.random", R"({"min":5,"max":4})", "int.random max must be greater than min"},
      {"int.random", R"({"min":-9223372036854775808,"max":9223372036854775807})",
       "int.random range from min to max is too large"},
      {"int.scale", R"({"inMin":1,"inMax":1,"outMin":0,"outMax":1})", "int.scale inMax must be greater than inMin"},
      {"int.scale", R"({"inMin":0,"inMax":1,"outMin":2,"outMax":1})", "int.scale outMax must be greater than outMin"},
      {"int.scale", R"({"inMin":0,"inMax":1.5,"outMin":2,"outMax":1})", "int.scale inMax error: not a number"},
      {"float.random", R"({"min":0,"max":1,"bitSize":16})", "float.random bitSize error: must be 32 or 64"},
      {"float.random", R"({"min":0,"max":1,"bitSize":"32"})", "float.random bitSize error: not a number"},
      {"float.random", R"({"min":2,"max":1})", "float.random max must be greater than min"},
      {"router.output", "{}", "router.output module error: not found"},
      {"router.input", R"({"source":3})", "router.input source error: not a string"},
  };
  for (const auto& [type, params, want] : table) {
    auto p = Build(type, params);
    ASSERT_FALSE(p.ok()) << type << " " << params;
    EXPECT_EQ(p.error().Message(), want);
  }
}

TEST(Processors, RandomStaysInRange) {
  auto ints = Build("int.random", R"({"min":-3,"max":3})");
  auto floats = Build("float.random", R"({"min":-1,"max":1,"bitSize":64})");
  ASSERT_TRUE(ints.ok() && floats.ok());
  bool sawMin = false, sawMax = false;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = testing::Run(**ints, Value()).payload.AsInt();
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    sawMin |= v == -3;
    sawMax |= v == 3;
    double f = testing::Run(**floats, Value()).payload.AsFloat64();
    ASSERT_GE(f, -1.0);
    ASSERT_LE(f, 1.0);
  }
  EXPECT_TRUE(sawMin && sawMax);
}

TEST(Processors, RouterStepsWithoutARouter) {
  EXPECT_EQ(RunType("router.output", R"({"module":"m"})", I(1)).error.Message(), "router.output no router found");
  EXPECT_EQ(RunType("router.input", R"({"source":"s"})", I(1)).error.Message(), "router.input no router found");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using testing::Build;
using testing::Run;

TEST(RecordAccess, FieldsAndMethods) {
  Value resp = processor::MakeHTTPResponse(200, Bytes{'h', 'i'});
  auto status = testing::RunType("struct.field.get", R"({"name":"Status"})", resp);
  ASSERT_FALSE(status.error);
  EXPECT_EQ(status.payload.kind(), Kind::Int);
  EXPECT_EQ(status.payload.AsInt(), 200);
  EXPECT_EQ(testing::RunType("struct.field.get", R"({"name":"status"})", resp).error.Message(),
            "struct.field.get field 'status' does not exist");
  EXPECT_EQ(testing::RunType("struct.field.get", R"({"name":"Status"})", Value::OfMap(Map{{"Status", Value()}}))
                .error.Message(),
            "struct.field.get processor only accepts a struct payload");
  EXPECT_EQ(testing::RunType("struct.method.get", R"({"name":"Nope"})", resp).error.Message(),
            "struct.method.get method 'Nope' does not exist");
  EXPECT_EQ(testing::RunType("struct.method.get", R"({"name":"X"})", Value::OfInt(1)).error.Message(),
            "struct.method.get processor only accepts a struct payload");
  auto json = testing::RunType("json.encode", "", resp);
  EXPECT_EQ(fmt::Format("%s", json.payload), R"({"Status":200,"Body":"aGk="})");
}

// A record with a private field and methods of every result shape.
struct Probe : Record {
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "*test.Probe",
        .byReference = true,
        .fields = {{.name = "hidden", .exported = false, .get = [](const Record&) { return Value::OfInt(1); }}},
        .methods = {
            {.name = "Ack", .results = 0, .call = [](const Record&, std::span<const Value>) -> Result<Value> {
               return Value();
             }},
            {.name = "Pair", .results = 2, .call = [](const Record&, std::span<const Value>) -> Result<Value> {
               return Error::New("nope");
             }},
            {.name = "Needs", .numArgs = 1, .call = [](const Record&, std::span<const Value>) -> Result<Value> {
               return Value();
             }},
        }};
    return t;
  }
};

TEST(RecordAccess, ResultShapesAndOrderlyFailures) {
  Value probe = Value::OfRecord(std::make_shared<Probe>());
  auto ack = testing::RunType("struct.method.get", R"({"name":"Ack"})", probe);
  EXPECT_FALSE(ack.error);
  EXPECT_TRUE(ack.end);
  EXPECT_TRUE(ack.payload.IsNil());
  auto pair = testing::RunType("struct.method.get", R"({"name":"Pair"})", probe);
  ASSERT_FALSE(pair.error);
  EXPECT_FALSE(pair.end);
  EXPECT_EQ(fmt::FormatValue(pair.payload), "[<nil> nope]");
  EXPECT_EQ(testing::RunType("struct.method.get", R"({"name":"Needs"})", probe).error.Message(),
            "struct.method.get method 'Needs' needs 1 arguments");
  EXPECT_EQ(testing::RunType("struct.field.get", R"({"name":"hidden"})", probe).error.Message(),
            "struct.field.get field 'hidden' is not exported");
}

TEST(TimeSleep, DelaysAndNegativeDoesNot) {
  auto slow = Build("time.sleep", R"({"duration":250})");
  auto none = Build("time.sleep", R"({"duration":-5})");
  ASSERT_TRUE(slow.ok() && none.ok());
  auto t0 = std::chrono::steady_clock::now();
  testing::Run(**none, Value());
  auto t1 = std::chrono::steady_clock::now();
  auto out = testing::Run(**slow, Value::OfString("x"));
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_LT(t1 - t0, std::chrono::milliseconds(100));
  EXPECT_GE(t2 - t1, std::chrono::milliseconds(250));
  EXPECT_EQ(out.payload.AsString(), "x");
  EXPECT_EQ(Build("time.sleep", "{}").error().Message(), "time.sleep duration error: not found");
}

TEST(DebugLog, WritesPayloadAndTypeAtDebug) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::Configure(log::Level::Debug, log::Format::Text);
  auto out = testing::RunType("debug.log", "", Value::OfString("hi"));
  log::Configure(log::Level::Info, log::Format::Text);
  testing::RunType("debug.log", "", Value::OfString("quiet"));
  log::SetSink(nullptr);
  EXPECT_FALSE(out.error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"\" component=processor type=debug.log payload=hi payloadType=string"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(Templates, StringCreateRendersTheEnvelope) {
  const std::tuple<std::string, Value, std::string> cases[] = {
      {"{{.Payload}}", Value::OfString("abc"), "abc"},
      {"{{.Payload}}", Value::OfBytes(Bytes{104, 105}), "[104 105]"},
      {"{{.Payload}}", Value::OfInt(7), "7"},
      {"{{.Payload}}", Value::OfFloat64(1000000), "1e+06"},
      {"{{.Payload}}", Value::OfFloat64(2.5), "2.5"},
      {"{{.Payload}}", Value(), "<nil>"},
      {"{{.Payload}}", Value::OfMap(Map{{"b", Value::OfFloat64(2)}, {"a", Value::OfFloat64(1)}}), "map[a:1 b:2]"},
      {"{{.Payload.x}}", Value::OfMap({}), "<no value>"},
      {"{{.Source}}-{{.End}}", Value(), "src-false"},
      {"{{printf \"%s-%d\" .Source 5}}", Value(), "src-5"},
  };
  for (const auto& [text, payload, want] : cases) {
    auto params = Map{{"template", Value::OfString(text)}};
    auto out = testing::RunType("string.create", *json::Encode(Value::OfMap(params)), payload);
    ASSERT_FALSE(out.error) << text << ": " << out.error.Message();
    EXPECT_EQ(out.payload.AsString(), want) << text;
  }
  auto nilField = testing::RunType("string.create", R"({"template":"{{.Payload.x}}"})", Value());
  EXPECT_TRUE(nilField.error);
  EXPECT_TRUE(nilField.end);
  auto bad = testing::Build("string.create", R"({"template":"{{.Payload"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("template: template:", 0), 0u) << bad.error().Message();
  EXPECT_EQ(testing::Build("string.create", R"({"template":5})").error().Message(),
            "string.create template error: not a string");
}

TEST(Numbers, IntAndFloatParse) {
  const std::tuple<std::string, std::string, std::string> ints[] = {
      {R"({"base":0})", "0x1F", "31"},   {R"({"base":0})", "0b1_0", "2"}, {R"({"bitSize":8})", "-128", "-128"},
      {"{}", "+42", "42"},
  };
  for (const auto& [params, text, want] : ints) {
    auto out = testing::RunType("int.parse", params, Value::OfString(text));
    ASSERT_FALSE(out.error) << text << ": " << out.error.Message();
    EXPECT_EQ(out.payload.kind(), Kind::Int64);
    EXPECT_EQ(fmt::FormatValue(out.payload), want);
  }
  for (const auto& [params, text] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "0x1F"}, {R"({"bitSize":8})", "128"}, {"{}", ""}, {"{}", " 5"}}) {
    auto out = testing::RunType("int.parse", params, Value::OfString(text));
    EXPECT_TRUE(out.error) << text;
    EXPECT_NE(out.error.Message().find(fmt::Quote(text)), std::string::npos) << out.error.Message();
  }
  EXPECT_EQ(testing::RunType("int.parse", "{}", Value::OfInt(1)).error.Message(),
            "int.parse processor only accepts a string");
  auto f32 = testing::RunType("float.parse", R"({"bitSize":32})", Value::OfString("0.1"));
  ASSERT_FALSE(f32.error);
  EXPECT_EQ(f32.payload.kind(), Kind::Float64);
  EXPECT_EQ(f32.payload.AsFloat64(), 0.10000000149011612);
  EXPECT_EQ(testing::RunType("float.parse", "{}", Value::OfString("-Inf")).payload.AsFloat64(), -INFINITY);
  EXPECT_TRUE(testing::RunType("float.parse", "{}", Value::OfString("abc")).error);
  // int64 is not int: the next step refuses it.
  auto r = testing::RunType("int.scale", R"({"inMin":0,"inMax":1,"outMin":0,"outMax":1})",
                            testing::RunType("int.parse", "{}", Value::OfString("1")).payload);
  EXPECT_EQ(r.error.Message(), "int.scale can only process an int");
}

}  // namespace
}  // namespace velmora
