// sip.response.dtmf.create: the answer that sends DTMF digits into a call.
#include "internal/config/param-table.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/sip/sip-records.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "sip.response.dtmf.create";

struct Params {
  int64_t PreWait = 0;
  int64_t PostWait = 0;
  std::string Digits;
};

const config::ParamTable<Params> kParams(kType, config::Int("preWait", &Params::PreWait).Title("Pre Wait (ms)").Required(),
                                 config::Int("postWait", &Params::PostWait).Title("Post Wait (ms)").Required(),
                                 config::String("digits", &Params::Digits).Required());

// Holds the parsed template and the two pauses, all const, so Process keeps nothing from one
// payload to the next.
class SipResponseDTMFCreate : public ProcessorBase {
 public:
  SipResponseDTMFCreate(config::ProcessorConfig cfg, const Params& p, tmpl::Template digits)
      : ProcessorBase(std::move(cfg)), PreWait(p.PreWait), PostWait(p.PostWait), Digits(std::move(digits)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto digits = Render(Digits, wp);
    if (!digits) return Fail(wp, digits.error());
    // The check has to wait for the rendered text, because the template itself may hold characters
    // that are no digits. With the template "{{.Payload}}", a payload "12#" passes, while "1 2"
    // fails at the space and an empty text fails too.
    if (!ValidDTMFDigits(*digits)) {
      return Fail(wp, Error::New("sip.response.dtmf.create result of digits template contains invalid characters"));
    }
    // Reached with checked digits only; the earlier returns leave before the payload is replaced.
    wp.Payload = MakeSipDTMFResponse(PreWait, PostWait, std::move(digits).value());
    return Error();
  }

  const int64_t PreWait;
  const int64_t PostWait;
  const tmpl::Template Digits;
};

// The initialiser does the registering; the constant itself just gives it a place to run. It uses
// kParams, which therefore has to be defined earlier in the file.
const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create SIP DTMF Response",
      .ParamsSchema = kParams.Schema(),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = kParams.Read(cfg.Params);
        if (!p) return p.error();
        // The template is parsed once per processor, so its syntax errors surface at creation and
        // its bad digits at Process.
        auto t = tmpl::Template::Parse("digits", p->Digits);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<SipResponseDTMFCreate>(cfg, *p, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
