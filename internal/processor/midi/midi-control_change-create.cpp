// midi.control_change.create: a control-change message whose fields are
// rendered from templates.
#include "internal/processor/midi/midi-create.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

using P = MIDICreateParams;

const config::ParamTable<P> kParams("midi.control_change.create", TemplateField("channel", &P::Channel, "Channel"),
                            TemplateField("control", &P::Data1, "Control"), TemplateField("value", &P::Data2, "Value"));

const bool registered = RegisterMIDICreate("Create MIDI Control Change Message", 0xB0, kParams);

}  // namespace
}  // namespace velmora::processor
