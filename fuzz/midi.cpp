// MIDI messages: any bytes as a message, described, printed, encoded and
// unpacked by the processors that read them.
#include "internal/config/config.hpp"
#include "internal/processor/midi/midi-records.hpp"
#include "internal/processor/processor.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"

using namespace velmora;

namespace {
// Gives null when the type is not registered or its constructor fails, so callers test the pointer
// before use.
std::shared_ptr<processor::Processor> Build(const char* type) {
  config::ProcessorConfig cfg;
  cfg.Type = type;
  auto reg = processor::FindProcessor(type);
  if (!reg) return nullptr;
  auto p = reg->New(cfg);
  return p ? *p : nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The three processors are built on the first call and then shared by all later inputs.
  static const auto decode = Build("midi.message.decode");
  static const auto unpack = Build("midi.message.unpack");
  static const auto encode = Build("midi.message.encode");
  Bytes bytes(data, data + size);
  (void)processor::MIDIKindName(bytes);
  (void)processor::MIDIText(bytes);
  WrappedPayload wp;
  // The move empties bytes, so the calls that read them directly have to come first.
  wp.Payload = Value::OfBytes(std::move(bytes));
  // Process returns an error that tests true on failure; only a decoded message goes on to the
  // steps below.
  if (!decode || decode->Process(Context::Background(), wp)) return 0;
  (void)fmt::FormatValue(wp.Payload, true);
  (void)json::Encode(wp.Payload);
  for (const auto& p : {unpack, encode}) {
    if (!p) continue;
    // Each processor gets its own wrapper, since Process replaces the payload in place and encode
    // must start from the decoded message, not from what unpack left.
    WrappedPayload next;
    next.Payload = wp.Payload;
    if (!p->Process(Context::Background(), next)) (void)fmt::FormatValue(next.Payload, true);
  }
  return 0;
}
