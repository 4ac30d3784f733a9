// midi.note_on.create: a note-on message whose fields are rendered from
// templates.
#include "internal/processor/midi/midi-note-create.hpp"

namespace velmora::processor {
namespace {
const bool registered = [] {
  RegisterNoteCreate("midi.note_on.create", "Create MIDI Note On Message", 0x90);
  return true;
}();
}  // namespace
}  // namespace velmora::processor
