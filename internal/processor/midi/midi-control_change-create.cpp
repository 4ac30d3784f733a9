// midi.control_change.create: a control-change message whose fields are rendered from
// templates.
#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "midi.control_change.create";
constexpr const char* kKeys[] = {"channel", "control", "value"};
constexpr uint8_t kStatus = 0xB0;

class MIDIControlChangeCreate : public ProcessorBase {
 public:
  MIDIControlChangeCreate(config::ProcessorConfig cfg, std::vector<tmpl::Template> t)
      : ProcessorBase(std::move(cfg)), Channel(t[0]), Control(t[1]), Value(t[2]) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto channel = RenderUint8(Channel, wp);
    if (!channel) return Fail(wp, channel.error());
    auto control = RenderUint8(Control, wp);
    if (!control) return Fail(wp, control.error());
    auto value = RenderUint8(Value, wp);
    if (!value) return Fail(wp, value.error());
    wp.Payload = MIDIMessageValue(
        Bytes{static_cast<uint8_t>(kStatus | MIDIChannel(*channel)), MIDIData(*control), MIDIData(*value)});
    return Error();
  }

  tmpl::Template Channel, Control, Value;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create MIDI Control Change Message",
      .ParamsSchema = config::ParamsSchema({config::Param("channel").String().Title("Channel").Required(),
                                            config::Param("control").String().Title("Control").Required(),
                                            config::Param("value").String().Title("Value").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto t = ParseTemplateParams(kType, cfg.Params, kKeys);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<MIDIControlChangeCreate>(cfg, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
