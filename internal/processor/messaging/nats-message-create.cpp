// nats.message.create: a NATS message whose subject and payload are
// templates over the envelope.
#include "internal/config/spec.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/messaging/messaging-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "nats.message.create";

struct Params {
  std::string Subject;
  std::string Payload;
};

const config::Spec<Params> kSpec(kType, config::String("subject", &Params::Subject).Title("Subject").Required(),
                                 config::String("payload", &Params::Payload).Title("Payload").Required());

class NATSMessageCreate : public ProcessorBase {
 public:
  NATSMessageCreate(config::ProcessorConfig cfg, tmpl::Template subject, tmpl::Template payload)
      : ProcessorBase(std::move(cfg)), Subject(std::move(subject)), Payload(std::move(payload)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto payload = Render(Payload, wp);
    if (!payload) return Fail(wp, payload.error());
    auto subject = Render(Subject, wp);
    if (!subject) return Fail(wp, subject.error());
    wp.Payload = MakeNATSMessage(std::move(subject).value(), Bytes(payload->begin(), payload->end()));
    return Error();
  }

  const tmpl::Template Subject;
  const tmpl::Template Payload;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create NATS Message",
      .ParamsSchema = kSpec.Schema(),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        // Each key is read and parsed before the next is read.
        auto subjectText = config::RequireString(kType, cfg.Params, "subject");
        if (!subjectText) return subjectText.error();
        auto subject = tmpl::Template::Parse("subject", *subjectText);
        if (!subject) return subject.error();
        auto payloadText = config::RequireString(kType, cfg.Params, "payload");
        if (!payloadText) return payloadText.error();
        auto payload = tmpl::Template::Parse("payload", *payloadText);
        if (!payload) return payload.error();
        return std::shared_ptr<Processor>(
            std::make_shared<NATSMessageCreate>(cfg, std::move(subject).value(), std::move(payload).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
