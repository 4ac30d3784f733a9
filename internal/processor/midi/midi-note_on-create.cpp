// midi.note_on.create: a note-on message whose fields are rendered from
// templates.
#include "internal/processor/midi/midi-create.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

using P = MIDICreateParams;

const config::ParamTable<P> kParams("midi.note_on.create", TemplateField("channel", &P::Channel, "Channel"),
                            TemplateField("note", &P::Data1, "Note"), TemplateField("velocity", &P::Data2, "Velocity"));

const bool registered = RegisterMIDICreate("Create MIDI Note On Message", 0x90, kParams);

}  // namespace
}  // namespace velmora::processor
