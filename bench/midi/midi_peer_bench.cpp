// The far end of the MIDI benchmark: a virtual output port that sends
// note-ons and a virtual input port that times their way back through
// velmora (midi.input -> router.output -> midi.output).
//
//   midi_peer_bench CLIENT latency N      one note-on at a time, N times
//   midi_peer_bench CLIENT rate SECONDS   as fast as the routes take them
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex mu;
std::condition_variable cv;
std::atomic<uint64_t> received{0};
Clock::time_point lastArrival;

void onMessage(double, std::vector<unsigned char>*, void*) {
  std::lock_guard lock(mu);
  received++;
  lastArrival = Clock::now();
  cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CLIENT latency N | rate SECONDS\n", argv[0]);
    return 2;
  }
  const std::string client = argv[1], mode = argv[2];
  RtMidiOut out(RtMidi::UNIX_JACK, client);
  out.openVirtualPort("bench-out");
  RtMidiIn in(RtMidi::UNIX_JACK, client);
  in.setCallback(&onMessage, nullptr);
  in.openVirtualPort("bench-in");
  std::fprintf(stderr, "ports open\n");
  // Wait for velmora to connect: the first note that comes back.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (received == 0 && Clock::now() < deadline) {
    std::vector<unsigned char> m{0x90, 1, 1};
    out.sendMessage(&m);
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(100), [] { return received > 0; });
  }
  if (received == 0) {
    std::fprintf(stderr, "nothing came back\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (mode == "latency") {
    const int n = std::atoi(argv[3]);
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
      const uint64_t before = received;
      std::vector<unsigned char> m{0x90, static_cast<unsigned char>(i % 128), 100};
      const auto t0 = Clock::now();
      out.sendMessage(&m);
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return received > before; })) continue;
      us.push_back(std::chrono::duration<double, std::micro>(lastArrival - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (us.empty()) return 1;
    std::printf("latency n=%zu p50_us=%.0f p99_us=%.0f\n", us.size(), us[us.size() / 2], us[us.size() * 99 / 100]);
  } else {
    const double seconds = std::atof(argv[3]);
    const uint64_t before = received;
    const auto t0 = Clock::now();
    uint64_t sent = 0;
    // Keep at most a window of notes in flight so JACK's ring buffers
    // never overflow: what is measured is velmora's rate.
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      while (sent - (received - before) < 64) {
        std::vector<unsigned char> m{0x90, static_cast<unsigned char>(sent % 128), 100};
        out.sendMessage(&m);
        sent++;
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("rate sent=%llu received=%llu msg_per_s=%.0f\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(received - before), static_cast<double>(received - before) / elapsed);
  }
  return 0;
}
