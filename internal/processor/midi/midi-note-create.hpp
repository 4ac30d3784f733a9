// The note-on and note-off creators differ only in their status byte.
#pragma once

#include <cstdint>

namespace velmora::processor {

// Registers a creator of three-byte note messages (channel, note, velocity
// rendered from templates) under type with the given status byte.
void RegisterNoteCreate(const char* type, const char* title, uint8_t status);

}  // namespace velmora::processor
