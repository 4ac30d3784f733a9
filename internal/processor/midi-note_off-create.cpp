// midi.note_off.create: a note-off message whose fields are rendered from
// templates.
#include "internal/processor/midi-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "midi.note_off.create";
// The order matters: the constructor takes the parsed templates by index, so channel must stay
// first, note second and velocity third.
constexpr const char* kKeys[] = {"channel", "note", "velocity"};
// The low four bits are zero, leaving room to OR in the channel: channel 3 gives 0x83.
constexpr uint8_t kStatus = 0x80;

class MIDINoteOffCreate : public ProcessorBase {
 public:
  // Needs at least three templates in t, since the indexes are not checked; kKeys supplies that
  // count.
  MIDINoteOffCreate(config::ProcessorConfig cfg, std::vector<tmpl::Template> t)
      : ProcessorBase(std::move(cfg)), Channel(t[0]), Note(t[1]), Velocity(t[2]) {}

  // Renders all three fields before it assigns wp.Payload, so each template sees the incoming
  // payload and a failed render returns before the assignment. Values too high are clamped:
  // channel 20, note 200 and velocity 64 give the bytes 0x8F, 0x7F, 0x40.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto channel = RenderUint8(Channel, wp);
    if (!channel) return Fail(wp, channel.error());
    auto note = RenderUint8(Note, wp);
    if (!note) return Fail(wp, note.error());
    auto velocity = RenderUint8(Velocity, wp);
    if (!velocity) return Fail(wp, velocity.error());
    // Always its own status byte, never a note-on of velocity 0.
    wp.Payload = MIDIMessageValue(
        Bytes{static_cast<uint8_t>(kStatus | MIDIChannel(*channel)), MIDIData(*note), MIDIData(*velocity)});
    return Error();
  }

  tmpl::Template Channel, Note, Velocity;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create MIDI Note Off Message",
      .ParamsSchema = config::ParamsSchema({config::Param("channel").String().Title("Channel").Required(),
                                            config::Param("note").String().Title("Note").Required(),
                                            config::Param("velocity").String().Title("Velocity").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        // Templates are parsed when the processor is created, so a parse error stops its creation
        // rather than surfacing with the first envelope.
        auto t = ParseTemplateParams(kType, cfg.Params, kKeys);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<MIDINoteOffCreate>(cfg, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
