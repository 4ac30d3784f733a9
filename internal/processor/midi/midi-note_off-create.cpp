// midi.note_off.create: a note-off message whose fields are rendered from
// templates.
#include "internal/processor/midi/midi-note-create.hpp"

namespace velmora::processor {
namespace {
const bool registered = [] {
  RegisterNoteCreate("midi.note_off.create", "Create MIDI Note Off Message", 0x80);
  return true;
}();
}  // namespace
}  // namespace velmora::processor
