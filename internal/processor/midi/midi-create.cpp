#include "internal/processor/midi/midi-create.hpp"

#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {

namespace {

class MIDICreate : public ProcessorBase {
 public:
  MIDICreate(config::ProcessorConfig cfg, uint8_t status, MIDICreateParams p)
      : ProcessorBase(std::move(cfg)), P(std::move(p)), status_(status) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto channel = RenderUint8(P.Channel, wp);
    if (!channel) return Fail(wp, channel.error());
    // Always its own status byte: a note-off is never a note-on of velocity 0.
    Bytes message{static_cast<uint8_t>(status_ | MIDIChannel(*channel))};
    for (const tmpl::Template* t : {&P.Data1, P.Data2 ? &*P.Data2 : nullptr}) {
      if (!t) break;
      auto data = RenderUint8(*t, wp);
      if (!data) return Fail(wp, data.error());
      message.push_back(MIDIData(*data));
    }
    wp.Payload = MIDIMessageValue(std::move(message));
    return Error();
  }

  const MIDICreateParams P;

 private:
  uint8_t status_;
};

}  // namespace

void RegisterMIDICreate(std::string title, uint8_t status, config::Spec<MIDICreateParams> spec) {
  auto shared = std::make_shared<const config::Spec<MIDICreateParams>>(std::move(spec));
  RegisterProcessor(ProcessorRegistration{
      .Type = shared->Type(),
      .Title = std::move(title),
      .ParamsSchema = shared->Schema(),
      .New = [shared, status](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = shared->Read(cfg.Params);
        if (!p) return p.error();
        return std::shared_ptr<Processor>(std::make_shared<MIDICreate>(cfg, status, std::move(p).value()));
      }});
}

}  // namespace velmora::processor
