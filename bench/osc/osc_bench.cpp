// ns per message for the OSC codec: a one-int message and a five-argument
// one, decoded and encoded (fresh bytes, and into a reused buffer).
#include <benchmark/benchmark.h>

#include "codecs/osc/osc.hpp"

namespace {

using velmora::Value;

// Times the OSC codec on two fixed messages, whose arguments each pair a value with its type tag.
// Decode serializes its message once and parses those bytes on each pass. Encode returns fresh
// bytes per call, while EncodeReused appends to one buffer, so comparing the two shows what the
// new buffer costs.
osc::OSCMessage OneInt() { return osc::OSCMessage("/ch/1/fader", {{Value::OfInt32(42), "i"}}); }

// The argument data takes 4 + 4 + 12 + 8 = 28 bytes: "lead vocal" is padded from 10 to 12, and the
// T tag carries its value without data.
osc::OSCMessage FiveArgs() {
  return osc::OSCMessage("/mixer/ch/12/eq", {{Value::OfInt32(3), "i"},
                                              {Value::OfFloat32(0.75f), "f"},
                                              {Value::OfString("lead vocal"), "s"},
                                              {Value::OfFloat64(1234.5), "d"},
                                              {Value::OfBool(true), "T"}});
}

void Decode(benchmark::State& state, const osc::OSCMessage& m) {
  const velmora::Bytes wire = m.ToBytes().value();
  for (auto _ : state) {
    auto msg = osc::MessageFromBytes(wire);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

void Encode(benchmark::State& state, const osc::OSCMessage& m) {
  for (auto _ : state) {
    auto bytes = m.ToBytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

void EncodeReused(benchmark::State& state, const osc::OSCMessage& m) {
  velmora::Bytes buffer;
  for (auto _ : state) {
    // AppendBytes adds to what is there, so without the clear the buffer would grow by one message
    // per pass.
    buffer.clear();
    auto err = m.AppendBytes(buffer);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Decode, one_int, OneInt());
BENCHMARK_CAPTURE(Decode, five_args, FiveArgs());
BENCHMARK_CAPTURE(Encode, one_int, OneInt());
BENCHMARK_CAPTURE(Encode, five_args, FiveArgs());
BENCHMARK_CAPTURE(EncodeReused, one_int, OneInt());
BENCHMARK_CAPTURE(EncodeReused, five_args, FiveArgs());

}  // namespace

BENCHMARK_MAIN();
