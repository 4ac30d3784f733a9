// midi.note_off.create: a note-off message whose fields are rendered from
// templates.
#include "internal/processor/midi/midi-create.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

using P = MIDICreateParams;

const config::ParamTable<P> kParams("midi.note_off.create", TemplateField("channel", &P::Channel, "Channel"),
                            TemplateField("note", &P::Data1, "Note"), TemplateField("velocity", &P::Data2, "Velocity"));

const bool registered = RegisterMIDICreate("Create MIDI Note Off Message", 0x80, kParams);

}  // namespace
}  // namespace velmora::processor
