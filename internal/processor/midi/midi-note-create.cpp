/*
 * Creates three-byte note messages from channel, note and velocity templates. RegisterNoteCreate
 * registers a factory that parses the templates and hands them, with the captured status byte, to
 * a MIDINoteCreate. For each envelope that processor renders the fields, clamps them to the MIDI
 * limits and replaces the payload.
 */
#include "internal/processor/midi/midi-note-create.hpp"

#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {

namespace {

// This order fixes which template the constructor finds at t[0], t[1] and t[2].
constexpr const char* kKeys[] = {"channel", "note", "velocity"};

class MIDINoteCreate : public ProcessorBase {
 public:
  MIDINoteCreate(config::ProcessorConfig cfg, uint8_t status, std::vector<tmpl::Template> t)
      : ProcessorBase(std::move(cfg)), Channel(t[0]), Note(t[1]), Velocity(t[2]), status_(status) {}

  // Stops at the first field that fails to render, with the payload not yet assigned. With status
  // 0x90, channel 1, note 60 and velocity 130 the message is 0x91, 0x3C, 0x7F.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto channel = RenderUint8(Channel, wp);
    if (!channel) return Fail(wp, channel.error());
    auto note = RenderUint8(Note, wp);
    if (!note) return Fail(wp, note.error());
    auto velocity = RenderUint8(Velocity, wp);
    if (!velocity) return Fail(wp, velocity.error());
    // Always its own status byte: a note-off is never a note-on of velocity 0.
    wp.Payload = MIDIMessageValue(
        Bytes{static_cast<uint8_t>(status_ | MIDIChannel(*channel)), MIDIData(*note), MIDIData(*velocity)});
    return Error();
  }

  tmpl::Template Channel, Note, Velocity;

 private:
  // Its low four bits must be zero, or the OR with the channel would give a wrong channel.
  uint8_t status_;
};

}  // namespace

// The factory keeps the type pointer itself, not a copy of the text, so type must outlive the
// registration; a string literal does.
void RegisterNoteCreate(const char* type, const char* title, uint8_t status) {
  RegisterProcessor(ProcessorRegistration{
      .Type = type,
      .Title = title,
      .ParamsSchema = config::ParamsSchema({config::Param("channel").String().Title("Channel").Required(),
                                            config::Param("note").String().Title("Note").Required(),
                                            config::Param("velocity").String().Title("Velocity").Required()}),
      .New = [type, status](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto t = ParseTemplateParams(type, cfg.Params, kKeys);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<MIDINoteCreate>(cfg, status, std::move(t).value()));
      }});
}

}  // namespace velmora::processor
