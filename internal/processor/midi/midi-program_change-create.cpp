// midi.program_change.create: a program-change message whose fields are
// rendered from templates.
#include "internal/processor/midi/midi-create.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

using P = MIDICreateParams;

const config::ParamTable<P> kParams("midi.program_change.create", TemplateField("channel", &P::Channel, "Channel"),
                            TemplateField("program", &P::Data1, "Program"));

// The title's spelling is what clients have always been served.
const bool registered = RegisterMIDICreate("Create MIDI Prgoram Change Message", 0xC0, kParams);

}  // namespace
}  // namespace velmora::processor
