// Time per message of the Art-Net, PosiStageNet and free-d codecs.
#include <benchmark/benchmark.h>

#include "codecs/artnet/artnet.hpp"
#include "codecs/freed/freed.hpp"
#include "codecs/psn/psn.hpp"

namespace {

// Times encoding and decoding for three wire codecs on fixed inputs. Each benchmark builds its
// input once ahead of the timed loop, so the loop holds little besides the codec call, and
// DoNotOptimize stops the compiler from dropping a result nobody reads. Iterations are reported as
// items, and the PosiStageNet run reports bytes as well.
artnet::ArtDmx Universe() {
  artnet::ArtDmx dmx;
  dmx.ID = artnet::kArtNetID;
  dmx.OpCode = artnet::kOpDmx;
  dmx.ProtVerLo = 14;
  dmx.SubUni = 1;
  dmx.Data.resize(512);
  // The cast wraps at 256, so the 512 slots hold 0 to 255 twice: slot 256 is 0 again.
  for (std::size_t i = 0; i < dmx.Data.size(); ++i) dmx.Data[i] = static_cast<std::uint8_t>(i);
  return dmx;
}

void BM_ArtDmxEncode512(benchmark::State& state) {
  artnet::ArtDmx dmx = Universe();
  for (auto _ : state) {
    auto bytes = dmx.MarshalBinary();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArtDmxEncode512);

void BM_ArtDmxDecode512(benchmark::State& state) {
  auto bytes = Universe().MarshalBinary().value();
  for (auto _ : state) {
    auto packet = artnet::Decode(bytes);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArtDmxDecode512);

// One data packet, one frame, ten trackers with position, speed,
// orientation, status and timestamp each: a typical stage feed.
std::vector<std::uint8_t> TenTrackerPacket(std::uint8_t frameId) {
  namespace enc = psn::encoders;
  std::vector<std::uint8_t> list;
  for (std::uint16_t id = 1; id <= 10; ++id) {
    psn::Tracker t;
    t.Id = id;
    t.SetPos(id * 1.0f, 2.0f, 3.0f);
    t.SetSpeed(0.1f, 0.2f, 0.3f);
    t.SetOri(0, 90, 0);
    t.SetStatus(1);
    t.SetTimestamp(123456789);
    auto chunk = t.GetDataChunk();
    list.insert(list.end(), chunk.begin(), chunk.end());
  }
  std::vector<std::uint8_t> header(12, 0);
  header[8] = 2;
  // Byte 10 carries the frame id and byte 11 the number of packets in the frame, here one.
  header[10] = frameId;
  header[11] = 1;
  auto headerChunk = enc::EncodeChunk({psn::kPacketHeaderId, 12, false}, header);
  // The length is narrowed to 16 bits, so a list past 65535 bytes would announce a wrong size; ten
  // trackers stay far below that.
  auto listChunk = enc::EncodeChunk({psn::kDataTrackerListId, static_cast<std::uint16_t>(list.size()), true}, list);
  std::vector<std::uint8_t> body = headerChunk;
  body.insert(body.end(), listChunk.begin(), listChunk.end());
  // The outer chunk comes last because its length has to count both inner chunks, headers
  // included.
  return enc::EncodeChunk({psn::kDataPacketId, static_cast<std::uint16_t>(body.size()), true}, body);
}

void BM_PsnDecodeTenTrackers(benchmark::State& state) {
  auto packet = TenTrackerPacket(1);
  // One decoder serves the whole loop and sees the same frame id each time, so whatever it keeps
  // between packets carries over.
  auto decoder = psn::NewDecoder();
  for (auto _ : state) {
    auto err = decoder->Decode(packet);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_PsnDecodeTenTrackers);

// The values are positional and must follow the field order of FreeDPosition.
freeD::FreeDPosition Camera() { return {3, 90, -12.5f, 0.25f, 1500, -250.5f, 1800, 4096, 2048}; }

void BM_FreeDEncode(benchmark::State& state) {
  auto position = Camera();
  for (auto _ : state) {
    auto bytes = freeD::Encode(position);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreeDEncode);

void BM_FreeDDecode(benchmark::State& state) {
  auto bytes = freeD::Encode(Camera());
  for (auto _ : state) {
    auto position = freeD::Decode(bytes);
    benchmark::DoNotOptimize(position);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreeDDecode);

}  // namespace

BENCHMARK_MAIN();
