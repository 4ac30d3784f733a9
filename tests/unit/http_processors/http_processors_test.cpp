// http.response.create and the constructors of http.request.do and
// websocket.client: the record they make and every error they word.
#include <gtest/gtest.h>

#include <thread>

#include "internal/module/module.hpp"
#include "internal/processor/http/http-records.hpp"
#include "lib/fmt/fmt.hpp"
#include "tests/unit/processors/harness.hpp"

namespace velmora {
namespace {

using testing::Build;
using Outcome = testing::Outcome;
Outcome run(const processor::Processor& p, Value payload) { return testing::Run(p, std::move(payload)); }

// One field serves both outcomes: the test compares it with the error text if the run failed,
// otherwise with the formatted record.
struct ResponseCase {
  std::string params;
  Value payload;
  std::string want;  // %+v of the result, or the error text
};

TEST(HTTPResponseCreate, RecordsAndErrors) {
  // Body bytes print as decimal numbers, so "ok" is [111 107]. A status of 200.0 counts as the
  // integer 200. The "{{.Source}}" case expects "src", which the test harness supplies as the
  // source.
  const ResponseCase cases[] = {
      {R"({"status":201,"body":"{{.Payload}}"})", Value::OfString("ok"), "{Status:201 Body:[111 107]}"},
      {R"({"status":404,"body":"no {{.Payload.name}} here"})",
       Value::OfMap(Map{{"name", Value::OfString("cue")}}), "{Status:404 Body:[110 111 32 99 117 101 32 104 101 114 101]}"},
      {R"({"status":200,"body":""})", Value(), "{Status:200 Body:[]}"},
      {R"({"status":100,"body":"{{.Source}}"})", Value(), "{Status:100 Body:[115 114 99]}"},
      {R"({"status":999,"body":"x"})", Value(), "{Status:999 Body:[120]}"},
      // Any integer: the http.server writing it refuses what it cannot send.
      {R"({"status":99,"body":"x"})", Value(), "{Status:99 Body:[120]}"},
      {R"({"status":1000,"body":"x"})", Value(), "{Status:1000 Body:[120]}"},
      {R"({"status":-200,"body":"x"})", Value(), "{Status:-200 Body:[120]}"},
      {R"({"status":200.0,"body":"x"})", Value(), "{Status:200 Body:[120]}"},
      // Execution errors come back as the engine words them.
      {R"({"status":200,"body":"{{.Payload.x.y}}"})", Value(),
       "template: body:1:10: executing \"body\" at <.Payload.x.y>: nil pointer evaluating interface {}.x"},
  };
  for (const auto& c : cases) {
    // Construction has to succeed for every case, the last one too: its template parses and fails
    // only when it is executed against the null payload.
    auto p = Build("http.response.create", c.params);
    ASSERT_TRUE(p.ok()) << c.params << ": " << p.error().Message();
    auto out = run(**p, c.payload);
    if (out.error) {
      EXPECT_EQ(out.error.Message(), c.want) << c.params;
      // A failed run must also end processing, not just carry an error.
      EXPECT_TRUE(out.end);
      continue;
    }
    // The true asks for field names, as in "{Status:200 Body:[]}"; without it the same record
    // prints as "{200 []}".
    EXPECT_EQ(fmt::FormatValue(out.payload, true), c.want) << c.params;
    EXPECT_EQ(out.payload.TypeName(), "processor.HTTPResponse");
    ASSERT_NE(processor::AsHTTPResponse(out.payload), nullptr);
  }
}

// The same record read in three ways: as plain text without field names, as JSON with the body in
// base64 ("hi" is the bytes 68 69, hence "aGk="), and through AsHTTPResponse, which goes by the
// type of the value and not by its keys.
TEST(HTTPResponseCreate, ReadsAsOneRecordEverywhere) {
  auto p = Build("http.response.create", R"({"status":200,"body":"hi"})");
  ASSERT_TRUE(p.ok());
  Value r = run(**p, Value()).payload;
  EXPECT_EQ(fmt::FormatValue(r), "{200 [104 105]}");
  auto encoded = json::Encode(r);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"Status":200,"Body":"aGk="})");
  // A map with the same keys is no response.
  EXPECT_EQ(processor::AsHTTPResponse(Value::OfMap(Map{{"Status", Value::OfInt(200)}})), nullptr);
  EXPECT_EQ(processor::AsHTTPResponse(Value::OfInt(200)), nullptr);
}

// The flag is set for absent keys. It is checked only when true; a case that leaves it false does
// not prove that the error is something else.
struct ErrorCase {
  std::string type;
  std::string params;
  std::string want;
  bool wrapsNotFound = false;
};

TEST(HTTPProcessors, ConstructorErrors) {
  // A key of the wrong kind is worded differently from an absent one, and 200.5 is "not a number"
  // because the status must be whole. Template syntax errors already surface here, at
  // construction, and carry the template engine's own wording without the "body error:" or "url
  // error:" prefix.
  const ErrorCase cases[] = {
      {"http.response.create", R"({"body":"x"})", "http.response.create status error: not found", true},
      {"http.response.create", R"({"status":"200","body":"x"})", "http.response.create status error: not a number"},
      {"http.response.create", R"({"status":200})", "http.response.create body error: not found", true},
      {"http.response.create", R"({"status":200,"body":7})", "http.response.create body error: not a string"},
      {"http.response.create", R"({"status":200.5,"body":"x"})", "http.response.create status error: not a number"},
      {"http.response.create", R"({"status":200,"body":"{{.Payload"})", "template: body:1: unclosed action"},
      {"http.request.do", R"({"url":"http://x"})", "http.request.do method error: not found", true},
      {"http.request.do", R"({"method":1,"url":"http://x"})", "http.request.do method error: not a string"},
      {"http.request.do", R"({"method":"GET"})", "http.request.do url error: not found", true},
      {"http.request.do", R"({"method":"GET","url":true})", "http.request.do url error: not a string"},
      {"http.request.do", R"({"method":"GET","url":"http://x/{{.Payload"})", "template: url:1: unclosed action"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.type, c.params);
    ASSERT_FALSE(p.ok()) << c.type << " " << c.params;
    EXPECT_EQ(p.error().Message(), c.want) << c.params;
    if (c.wrapsNotFound) {
      // The message gains a prefix naming the processor and key, yet the underlying error must
      // still be recognisable, so that callers need not compare text.
      EXPECT_TRUE(p.error().Is(config::ErrNotFound())) << c.params;
    }
  }
}

// The encoded schemas are compared as text, so the order matters. Object keys come out sorted,
// body before status, while the required array keeps its own order, status before body. Renaming a
// parameter means changing the constructor, the schema and this text together.
TEST(HTTPProcessors, SchemasUseTheKeysTheConstructorsRead) {
  for (const char* type : {"http.request.do", "http.response.create"}) {
    auto reg = processor::FindProcessor(type);
    ASSERT_TRUE(reg && reg->ParamsSchema) << type;
    auto text = json::Encode(*reg->ParamsSchema);
    ASSERT_TRUE(text);
    if (std::string(type) == "http.response.create") {
      EXPECT_EQ(*text,
                R"({"additionalProperties":false,"properties":{"body":{"title":"Body","type":"string"},)"
                R"("status":{"title":"Status Code","type":"integer"}},)"
                R"("required":["status","body"],"type":"object"})");
    } else {
      EXPECT_EQ(*text,
                R"({"additionalProperties":false,"properties":{"method":{"enum":["GET","POST","PUT","PATCH","DELETE"],)"
                R"("title":"HTTP Method","type":"string"},"url":{"title":"URL","type":"string"}},)"
                R"("required":["method","url"],"type":"object"})");
    }
  }
}

// Goes through the registry, as a configured module would. A missing registration, malformed JSON
// and a constructor's refusal all come back as the same kind of error, so a typing mistake in a
// test's JSON shows up as an unexpected message. The JSON must be an object.
Result<std::shared_ptr<Module>> websocketClient(const std::string& paramsJson) {
  auto reg = module::FindModule("websocket.client");
  if (!reg) return Error::New("websocket.client is not registered");
  config::ModuleConfig cfg;
  cfg.Id = "ws";
  cfg.Type = "websocket.client";
  auto v = json::Decode(paramsJson);
  if (!v) return v.error();
  cfg.Params = config::Params(v->AsMap());
  return reg->New(cfg);
}

TEST(WebSocketClient, URLs) {
  // An empty second string means the address is accepted. An empty url is a scheme error, not "not
  // found", and so is a host and port without a scheme. The scheme's case is ignored, as "WSS"
  // shows, and port 99999 is refused for lying above 65535. An IPv6 host needs its closing
  // bracket.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "websocket.client url error: not found"},
      {R"({"url":5})", "websocket.client url error: not a string"},
      {R"({"url":"http://127.0.0.1:9000/"})", "websocket.client url error: scheme must be ws or wss"},
      {R"({"url":"127.0.0.1:9000"})", "websocket.client url error: scheme must be ws or wss"},
      {R"({"url":""})", "websocket.client url error: scheme must be ws or wss"},
      {R"({"url":"ws://[::1/x"})", "websocket.client url error: parse \"ws://[::1/x\": missing ']' in host"},
      {R"({"url":"ws://host:99999/"})", "websocket.client url error: parse \"ws://host:99999/\": invalid port \":99999\" after host"},
      {R"({"url":"ws://host:x/"})", "websocket.client url error: parse \"ws://host:x/\": invalid port \":x\" after host"},
      {R"({"url":"ws:///path"})", "websocket.client url error: parse \"ws:///path\": missing host"},
      {R"({"url":"ws://a b/"})", "websocket.client url error: parse \"ws://a b/\": invalid character in URL"},
      {R"({"url":"ws://127.0.0.1:9000/show?cue=1"})", ""},
      {R"({"url":"WSS://example.org"})", ""},
      {R"({"url":"ws://[::1]:9000"})", ""},
      {R"({"url":"ws://user:secret@example.org/"})", ""},
  };
  for (const auto& [params, want] : cases) {
    auto m = websocketClient(params);
    EXPECT_EQ(m.ok() ? "" : m.error().Message(), want) << params;
  }
  // The table compares only text; this checks that the absent url can also be told by the error's
  // identity.
  auto missing = websocketClient("{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(config::ErrNotFound()));
}

// The kind of payload is checked before the connection: a wrong kind gets the payload error even
// though there is no client either. Strings, bytes and the list of integers pass that check and
// fail on the missing client, whereas a list holding a string is refused as a payload.
TEST(WebSocketClient, OutputByKindBeforeAnyConnection) {
  auto m = websocketClient(R"({"url":"ws://127.0.0.1:1/"})");
  ASSERT_TRUE(m.ok());
  // The registry hands out the general Module, and Output belongs to OutputModule, so the cast
  // also proves that this module can send.
  auto* out = dynamic_cast<OutputModule*>(m->get());
  ASSERT_NE(out, nullptr);
  const std::pair<Value, std::string> cases[] = {
      {Value::OfString("hi"), "websocket.client client is not setup"},
      {Value::OfBytes(Bytes{1, 2}), "websocket.client client is not setup"},
      {Value::OfList(List{Value::OfInt(1), Value::OfInt(2)}), "websocket.client client is not setup"},
      {Value::OfInt(7), "websocket.client payload must be string or []byte"},
      {Value::OfFloat64(1.5), "websocket.client payload must be string or []byte"},
      {Value(), "websocket.client payload must be string or []byte"},
      {Value::OfList(List{Value::OfString("a")}), "websocket.client payload must be string or []byte"},
  };
  for (const auto& [payload, want] : cases) {
    Error err = out->Output(Context::Background(), payload);
    EXPECT_EQ(err ? err.Message() : "", want) << payload.TypeName();
  }
}

// Stop before Start, and Stop while dialling a port nobody answers on,
// both let Start return.
TEST(WebSocketClient, StartReturnsAfterStop) {
  // The stop must be remembered. If Start forgot an earlier Stop it would keep dialling, and this
  // call on the test's own thread would hang.
  auto m = websocketClient(R"({"url":"ws://127.0.0.1:1/"})");
  ASSERT_TRUE(m.ok());
  (*m)->Stop();
  EXPECT_FALSE((*m)->Start(Context::Background(), nullptr));

  auto again = websocketClient(R"({"url":"ws://127.0.0.1:1/"})");
  ASSERT_TRUE(again.ok());
  // Start blocks its caller, so Stop has to come from another thread. The 300 ms give Start time
  // to fail its first dial and enter the pause before the next one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*again)->Stop();
  });
  auto since = std::chrono::steady_clock::now();
  EXPECT_FALSE((*again)->Start(Context::Background(), nullptr));
  // Joining before the test returns is required: the thread uses the module by reference, and
  // destroying a joinable std::thread terminates the program.
  stopper.join();
  // The 300 ms before Stop count towards the two seconds, leaving about 1.7 s for Start to notice.
  // Stop must therefore interrupt the wait between attempts rather than let it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(2)) << "Start outlived the retry pause";
}

}  // namespace
}  // namespace velmora
