// midi.program_change.create: a program-change message whose fields are
// rendered from templates.
#include "internal/processor/midi/midi-create.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

using P = MIDICreateParams;

const bool registered = [] {
  // The title's spelling is what clients have always been served.
  RegisterMIDICreate("Create MIDI Prgoram Change Message", 0xC0,
                     config::Spec<P>("midi.program_change.create", TemplateField("channel", &P::Channel, "Channel"),
                                     TemplateField("program", &P::Data1, "Program")));
  return true;
}();

}  // namespace
}  // namespace velmora::processor
