// midi.program_change.create: a program-change message whose fields are rendered from
// templates.
#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "midi.program_change.create";
constexpr const char* kKeys[] = {"channel", "program"};
constexpr uint8_t kStatus = 0xC0;

class MIDIProgramChangeCreate : public ProcessorBase {
 public:
  MIDIProgramChangeCreate(config::ProcessorConfig cfg, std::vector<tmpl::Template> t)
      : ProcessorBase(std::move(cfg)), Channel(t[0]), Program(t[1]) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    auto channel = RenderUint8(Channel, wp);
    if (!channel) return Fail(wp, channel.error());
    auto program = RenderUint8(Program, wp);
    if (!program) return Fail(wp, program.error());
    wp.Payload = MIDIMessageValue(Bytes{static_cast<uint8_t>(kStatus | MIDIChannel(*channel)), MIDIData(*program)});
    return Error();
  }

  tmpl::Template Channel, Program;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create MIDI Prgoram Change Message",
      .ParamsSchema = config::ParamsSchema({config::Param("channel").String().Title("Channel").Required(),
                                            config::Param("program").String().Title("Program").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto t = ParseTemplateParams(kType, cfg.Params, kKeys);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<MIDIProgramChangeCreate>(cfg, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
