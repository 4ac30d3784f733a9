// Per-payload cost of the OSC, Art-Net, free-d and MIDI processors, and of
// the decode → create → encode OSC chain of the UDP relay path.
#include <benchmark/benchmark.h>

#include <vector>

#include "codecs/artnet/artnet.hpp"
#include "codecs/freed/freed.hpp"
#include "codecs/osc/osc.hpp"
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"

namespace {

using namespace velmora;

// Times protocol processors alone and in chains. Make builds a processor from its type and
// optional JSON parameters and aborts the program if construction fails. RunChain passes one
// wrapper through the steps, so each step works on the payload its predecessor left, and the
// benchmarks differ in just their steps and starting payload. The processors are built before the
// timed loop.
std::shared_ptr<processor::Processor> Make(const std::string& type, const std::string& params = "") {
  config::ProcessorConfig cfg;
  cfg.Type = type;
  if (!params.empty()) cfg.Params = config::Params(json::Decode(params)->AsMap());
  auto p = processor::FindProcessor(type)->New(cfg);
  if (!p.ok()) std::abort();
  return *p;
}

// Runs the steps in order over one payload, as a route does; stops the
// benchmark on the first failure so that a broken chain never reads fast.
void RunChain(benchmark::State& state, const std::vector<std::shared_ptr<processor::Processor>>& steps,
              const Value& payload) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // The steps overwrite the payload, so each pass needs a new wrapper holding the original
    // input; otherwise a decoder would be handed the previous pass's output.
    WrappedPayload wp;
    wp.Payload = payload;
    // The OSC chain's template reads Source, so this text ends up in its encoded message.
    wp.Source = "in";
    for (const auto& step : steps) {
      if (Error err = step->Process(ctx, wp)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(wp.Payload);
  }
  state.SetItemsProcessed(state.iterations());
}

Value OscBytes() {
  osc::OSCMessage m("/mixer/channel/12/fader", {{Value::OfFloat32(0.75f), "f"}, {Value::OfString("main"), "s"}});
  return Value::OfBytes(*m.ToBytes());
}

// The create step turns the address into "/out/mixer/channel/12/fader" and takes 0.75 from the
// first decoded argument. Its second argument is the Source, so "main" becomes "in". The letters
// in types pair with args by position: f for 0.75, s for "in".
void BM_OscChain(benchmark::State& state) {
  RunChain(state,
           {Make("osc.message.decode"),
            Make("osc.message.create",
                 R"({"address":"/out{{.Payload.Address}}","args":["{{(index .Payload.Args 0).Value}}","{{.Source}}"],)"
                 R"("types":"fs"})"),
            Make("osc.message.encode")},
           OscBytes());
}
BENCHMARK(BM_OscChain);

void BM_OscDecode(benchmark::State& state) { RunChain(state, {Make("osc.message.decode")}, OscBytes()); }
BENCHMARK(BM_OscDecode);

// None of the templates refers to the payload, so an empty Value is enough. The texts "1" and
// "0.5" become an int and a float through the types "if".
void BM_OscCreateConstant(benchmark::State& state) {
  RunChain(state, {Make("osc.message.create", R"({"address":"/a","args":["1","0.5"],"types":"if"})")}, Value());
}
BENCHMARK(BM_OscCreateConstant);

Value DmxBytes(size_t channels) {
  artnet::ArtDmx dmx;
  dmx.ID = artnet::kArtNetID;
  dmx.OpCode = artnet::kOpDmx;
  dmx.ProtVerLo = 14;
  dmx.Data.assign(channels, 0x7F);
  return Value::OfBytes(*dmx.MarshalBinary());
}

void BM_ArtDmxDecode(benchmark::State& state) {
  RunChain(state, {Make("artnet.packet.decode")}, DmxBytes(static_cast<size_t>(state.range(0))));
}
// Running 2 and 512 channels separates the fixed cost per packet from the cost that grows with the
// data.
BENCHMARK(BM_ArtDmxDecode)->Arg(2)->Arg(512);

void BM_ArtDmxDecodeEncode(benchmark::State& state) {
  RunChain(state, {Make("artnet.packet.decode"), Make("artnet.packet.encode")},
           DmxBytes(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ArtDmxDecodeEncode)->Arg(2)->Arg(512);

// Fields not set here keep the defaults of FreeDPosition.
void BM_FreeDDecodeEncode(benchmark::State& state) {
  freeD::FreeDPosition p;
  p.ID = 1;
  p.Pan = 12.5f;
  p.Zoom = 1000;
  RunChain(state, {Make("freed.decode"), Make("freed.encode")}, Value::OfBytes(freeD::Encode(p)));
}
BENCHMARK(BM_FreeDDecodeEncode);

// Parameters are given as text because they may be templates: pan takes the payload "12.5" while
// the others are constants.
void BM_FreeDCreateEncode(benchmark::State& state) {
  RunChain(state,
           {Make("freed.create",
                 R"({"id":"1","pan":"{{.Payload}}","tilt":"0","roll":"0","posX":"100.5","posY":"0","posZ":"1500",)"
                 R"("zoom":"2000","focus":"300"})"),
            Make("freed.encode")},
           Value::OfString("12.5"));
}
BENCHMARK(BM_FreeDCreateEncode);

// The three bytes are a note-on for channel 0, note 60, velocity 100.
void BM_MidiDecodeEncode(benchmark::State& state) {
  RunChain(state, {Make("midi.message.decode"), Make("midi.message.encode")}, Value::OfBytes(Bytes{0x90, 0x3C, 0x64}));
}
BENCHMARK(BM_MidiDecodeEncode);

void BM_MidiDecodeUnpack(benchmark::State& state) {
  RunChain(state, {Make("midi.message.decode"), Make("midi.message.unpack")}, Value::OfBytes(Bytes{0x90, 0x3C, 0x64}));
}
BENCHMARK(BM_MidiDecodeUnpack);

// The payload "60" fills in the note, so the encoded message matches the bytes that the two
// decoding benchmarks start from.
void BM_MidiNoteOnCreateEncode(benchmark::State& state) {
  RunChain(state,
           {Make("midi.note_on.create", R"({"channel":"0","note":"{{.Payload}}","velocity":"100"})"),
            Make("midi.message.encode")},
           Value::OfString("60"));
}
BENCHMARK(BM_MidiNoteOnCreateEncode);

}  // namespace

BENCHMARK_MAIN();
