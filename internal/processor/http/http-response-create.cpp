// http.response.create: the reply an http.server sends back to its client,
// with a configured status and a templated body.
#include "internal/config/param-table.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/http/http-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "http.response.create";

struct Params {
  int64_t Status = 0;
  std::string Body;
};

// Any integer is kept: the http.server that writes the answer reports a
// status it cannot put on the status line.
const config::ParamTable<Params> kParams(
    kType, config::Int("status", &Params::Status).Title("Status Code").Required(),
    config::String("body", &Params::Body).Title("Body").Required());

class HTTPResponseCreate : public ProcessorBase {
 public:
  HTTPResponseCreate(config::ProcessorConfig cfg, int64_t status, tmpl::Template body)
      : ProcessorBase(std::move(cfg)), Status(status), BodyTmpl(std::move(body)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto body = Render(BodyTmpl, wp);
    if (!body) return Fail(wp, body.error());
    wp.Payload = MakeHTTPResponse(Status, Bytes(body->begin(), body->end()));
    return Error();
  }

  const int64_t Status;
  const tmpl::Template BodyTmpl;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create HTTP Response",
      .ParamsSchema = kParams.Schema(),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = kParams.Read(cfg.Params);
        if (!p) return p.error();
        auto body = tmpl::Template::Parse("body", p->Body);
        if (!body) return body.error();
        return std::shared_ptr<Processor>(std::make_shared<HTTPResponseCreate>(cfg, p->Status, std::move(body).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
