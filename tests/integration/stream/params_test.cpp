// Registration and parameter checks of the stream module types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.hpp"
#include "tests/integration/stream/stream_helpers.hpp"

namespace velmora {
namespace {

using namespace streamtest;

// Checks what the three stream module types register and how construction judges their parameters,
// with nothing started. Schema looks a type up and gives its parameter schema as JSON text, or a
// plain word when the type or schema is absent, so a mismatch prints something readable. The other
// tests run tables of JSON parameters through NewModule: one for the exact error and its kind, one
// for sets that must be accepted.
std::string Schema(const std::string& type) {
  auto reg = module::FindModule(type);
  if (!reg) return "unregistered";
  if (!reg->ParamsSchema) return "none";
  auto text = json::Encode(*reg->ParamsSchema);
  return text ? *text : text.error().Message();
}

// The schema is compared as text, so order counts as well as content. Object keys are expected
// alphabetically (baudRate, framing, port), while the required array keeps an order of its own
// (port, baudRate, framing). A reordered required list fails here even though it means the same to
// a validator.
TEST(StreamRegistration, TitlesAndParameterSchemas) {
  const char* framing = R"("framing":{"enum":["LF","CR","CRLF","SLIP","RAW"],"title":"Framing Method","type":"string"})";
  struct Case {
    const char* type;
    const char* title;
    // A std::string, unlike its neighbours, because each row joins its text around the shared
    // framing fragment at run time.
    std::string schema;
  };
  const Case cases[] = {
      {"net.tcp.server", "TCP Server",
       std::string(R"({"additionalProperties":false,"properties":{)") + framing +
           R"(,"ip":{"default":"0.0.0.0","title":"IP","type":"string"},)"
           R"("port":{"maximum":65535,"minimum":1024,"title":"Port","type":"integer"}},)"
           R"("required":["port","framing"],"type":"object"})"},
      {"net.tcp.client", "TCP Client",
       std::string(R"({"additionalProperties":false,"properties":{)") + framing +
           R"(,"host":{"title":"Host","type":"string"},)"
           R"("port":{"maximum":65535,"minimum":1,"title":"Port","type":"integer"}},)"
           R"("required":["host","port","framing"],"type":"object"})"},
      {"serial.client", "Serial Client",
       std::string(R"({"additionalProperties":false,"properties":{"baudRate":{"title":"Baud Rate","type":"integer"},)") +
           framing + R"(,"port":{"title":"Port","type":"string"}},)"
           R"("required":["port","baudRate","framing"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    auto reg = module::FindModule(c.type);
    // Has to end the test on failure, since the next lines dereference reg.
    ASSERT_TRUE(reg) << c.type;
    EXPECT_EQ(reg->Title, c.title);
    EXPECT_EQ(reg->Description, "");
    EXPECT_EQ(Schema(c.type), c.schema) << c.type;
  }
}

// Only the first problem is reported, so many rows leave a later parameter missing or wrong to pin
// the order of the checks. The server looks at port, framing, then ip; the client at host, port,
// address, then framing; the serial client at port, framing, then baudRate. For example, port
// "9000" with framing "nope" must complain about the port alone.
TEST(StreamNew, ParameterErrorsInTheirOrder) {
  struct Case {
    const char* type;
    const char* params;
    const char* error;
    // True for the rows where the parameter is absent; a wrong type, a bad value or a failed
    // address must not match ErrNotFound.
    bool notFound;
  };
  const Case cases[] = {
      {"net.tcp.server", "{}", "net.tcp.server port error: not found", true},
      {"net.tcp.server", R"({"port":"9000","framing":"nope"})", "net.tcp.server port error: not a number", false},
      {"net.tcp.server", R"({"port":9000})", "net.tcp.server framing error: not found", true},
      {"net.tcp.server", R"({"port":9000,"framing":1})", "net.tcp.server framing error: not a string", false},
      {"net.tcp.server", R"({"port":9000,"framing":"lf","ip":1})", "net.tcp.server unknown framing method: lf", false},
      {"net.tcp.server", R"({"port":9000,"framing":"LF","ip":1})", "net.tcp.server ip error: not a string", false},
      // Resolution errors come back as they are.
      {"net.tcp.server", R"({"port":9000,"framing":"LF","ip":"a:b"})", "address a:b:9000: too many colons in address",
       false},
      {"net.tcp.client", "{}", "net.tcp.client host error: not found", true},
      {"net.tcp.client", R"({"host":7})", "net.tcp.client host error: not a string", false},
      {"net.tcp.client", R"({"host":"127.0.0.1"})", "net.tcp.client port error: not found", true},
      // The address is resolved before the framing is looked at.
      {"net.tcp.client", R"({"host":"a:b","port":1,"framing":"bad"})", "address a:b:1: too many colons in address", false},
      {"net.tcp.client", R"({"host":"127.0.0.1","port":1})", "net.tcp.client framing error: not found", true},
      {"net.tcp.client", R"({"host":"127.0.0.1","port":1,"framing":"SLIP "})", "net.tcp.client unknown framing method: SLIP ",
       false},
      {"serial.client", "{}", "serial.client port error: not found", true},
      {"serial.client", R"({"port":3})", "serial.client port error: not a string", false},
      {"serial.client", R"({"port":"/dev/null"})", "serial.client framing error: not found", true},
      {"serial.client", R"({"port":"/dev/null","framing":"lf"})", "serial.client unknown framing method: lf", false},
      {"serial.client", R"({"port":"/dev/null","framing":"LF"})", "serial.client baudRate error: not found", true},
      {"serial.client", R"({"port":"/dev/null","framing":"LF","baudRate":"fast"})",
       "serial.client baudRate error: not a number", false},
      {"serial.client", R"({"port":"/dev/null","framing":"LF","baudRate":-1})",
       "serial.client baudRate must be between 0 and 4294967295", false},
  };
  for (const auto& c : cases) {
    auto m = NewModule(c.type, c.params);
    // Stops at the first set that is wrongly accepted, because there would be no error to read
    // below.
    ASSERT_FALSE(m.ok()) << c.type << " " << c.params;
    EXPECT_EQ(m.error().Message(), c.error) << c.type << " " << c.params;
    // Checked apart from the text: the error has to keep its identity under the added prefix, so
    // callers can test for it without parsing the message.
    EXPECT_EQ(m.error().Is(config::ErrNotFound()), c.notFound) << c.type << " " << c.params;
  }
}

// Construction does not apply the schema's limits: port 74536 is above the registered maximum of
// 65535 and still passes, leaving 74536 - 65536 = 9000. The serial rows need no such device, and a
// baudRate of 0 is valid, the lower end of the accepted range.
TEST(StreamNew, AcceptedParameters) {
  const std::pair<const char*, const char*> cases[] = {
      {"net.tcp.server", R"({"port":9000,"framing":"LF"})"},
      {"net.tcp.server", R"({"port":9000,"framing":"RAW","ip":"localhost"})"},
      {"net.tcp.client", R"({"host":"localhost","port":9000,"framing":"CRLF"})"},
      // Only the low 16 bits of a port count.
      {"net.tcp.client", R"({"host":"127.0.0.1","port":74536,"framing":"CR"})"},
      {"serial.client", R"({"port":"/dev/ttyUSB0","baudRate":0,"framing":"SLIP"})"},
      {"serial.client", R"({"port":"/dev/ttyUSB0","baudRate":250000,"framing":"RAW"})"},
  };
  for (const auto& [type, params] : cases) {
    auto m = NewModule(type, params, "id1");
    // The streamed message is evaluated only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(m.ok()) << type << " " << params << ": " << m.error().Message();
    EXPECT_EQ((*m)->Id(), "id1");
    EXPECT_EQ((*m)->Type(), type);
    // New opens nothing: a module that never starts stops at once.
    (*m)->Stop();
  }
}

}  // namespace
}  // namespace velmora
