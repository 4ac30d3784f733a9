// nats.message.create: a NATS message whose subject and payload are
// templates over the envelope.
#include "internal/config/param-table.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/messaging/messaging-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "nats.message.create";

struct Params {
  tmpl::Template Subject;
  tmpl::Template Payload;
};

// Each key is read and parsed before the next is read.
const config::ParamTable<Params> kParams(kType, TemplateField("subject", &Params::Subject, "Subject"),
                                 TemplateField("payload", &Params::Payload, "Payload"));

class NATSMessageCreate : public ProcessorBase {
 public:
  NATSMessageCreate(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto payload = Render(P.Payload, wp);
    if (!payload) return Fail(wp, payload.error());
    auto subject = Render(P.Subject, wp);
    if (!subject) return Fail(wp, subject.error());
    wp.Payload = MakeNATSMessage(std::move(subject).value(), Bytes(payload->begin(), payload->end()));
    return Error();
  }

  const Params P;
};

const bool registered = RegisterProcessor<NATSMessageCreate>("Create NATS Message", kParams);

}  // namespace
}  // namespace velmora::processor
