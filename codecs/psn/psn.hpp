// PosiStageNet: chunk records, readers, writers, trackers and the decoder.
#pragma once

#include "codecs/psn/chunks.hpp"
#include "codecs/psn/decoder.hpp"
#include "codecs/psn/decoders.hpp"
#include "codecs/psn/encoders.hpp"
#include "codecs/psn/log.hpp"
#include "codecs/psn/tracker.hpp"
