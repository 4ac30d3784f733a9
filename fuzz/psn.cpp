// PosiStageNet: one decoder fed datagram after datagram (the input split at
// a 0xFF 0xFE marker), so frame reassembly is exercised too.
#include <cstdlib>

#include "codecs/psn/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoder = psn::NewDecoder();
  size_t start = 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xFE) {
      (void)decoder->Decode({data + start, i - start});
      start = i + 2;
      ++i;
    }
  }
  (void)decoder->Decode({data + start, size - start});
  for (const auto& [id, tracker] : decoder->Trackers) {
    (void)tracker->GetDataChunk();
    (void)tracker->GetInfoChunk();
  }
  if (decoder->PendingInfoFrames() > psn::kMaxPendingFrames || decoder->PendingDataFrames() > psn::kMaxPendingFrames) {
    __builtin_trap();
  }
  return 0;
}
