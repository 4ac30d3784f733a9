/*
 * Builds MIDI channel messages from templates, with one processor class serving several message
 * kinds. RegisterMIDICreate ties a status byte to a parameter table, and the factory it registers
 * passes both the status and the parsed parameters to a new MIDICreate. Process then renders the
 * channel and data bytes against the envelope and replaces its payload once they have all
 * succeeded.
 */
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
    // An absent Data2 becomes a null pointer that ends the loop, so a program change on channel 2
    // with program 5 is just 0xC2, 0x05.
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

bool RegisterMIDICreate(std::string title, uint8_t status, const config::ParamTable<MIDICreateParams>& table) {
  return RegisterProcessor(
      std::move(title), table,
      [status](const config::ProcessorConfig& cfg, MIDICreateParams p) -> Result<std::shared_ptr<Processor>> {
        return std::shared_ptr<Processor>(std::make_shared<MIDICreate>(cfg, status, std::move(p)));
      });
}

}  // namespace velmora::processor
