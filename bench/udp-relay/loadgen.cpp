// Load generator for the UDP relay benchmark: sends numbered, time-stamped
// datagrams to a relay on 127.0.0.1 and receives what comes out.
//
//   udp_loadgen --target PORT --listen PORT --mode max|window|rate
//               [--rate N] [--window N] [--seconds S] [--size BYTES]
//   udp_loadgen --free-port
//
// max: open loop as fast as one thread sends; window: at most N datagrams
// in flight (closed loop); rate: paced at N per second. Prints one line:
//   offered=<per s> delivered=<per s> sent=<n> received=<n> loss=<%> p50=<us> p99=<us>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 64 MiB, so that a burst can wait in the kernel; datagrams dropped at this socket would count as
// loss of the relay.
constexpr int kReceiveBuffer = 64 << 20;
// Also the smallest --size and the shortest datagram the receiver accepts.
constexpr size_t kHeader = 16;  // sequence number, send time
// How long the received count must stand still before the run is over.
constexpr auto kDrain = std::chrono::milliseconds(500);

struct Options {
  int target = 0;
  int listen = 0;
  std::string mode = "max";
  double rate = 20000;
  size_t window = 64;
  double seconds = 3;
  // Has no effect with --osc, where each datagram is 28 bytes.
  size_t size = 32;
  // OSC messages "/bench ,hh seq time" instead of raw bytes; what comes back
  // carries the two int64 arguments in its last 16 bytes.
  bool osc = false;
};

// Most significant byte first, the order OSC uses: 0x0102 puts 1 in p[6] and 2 in p[7]. Writing
// byte by byte needs no alignment.
void putBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t getBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Stamps are taken and compared within this one process, so the steady clock's arbitrary starting
// point cancels out.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads the arguments as pairs of name and value; an unknown name fails at once. A --size below
// the header is raised to 16.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--target") o.target = std::atoi(v);
    else if (k == "--listen") o.listen = std::atoi(v);
    else if (k == "--mode") o.mode = v;
    else if (k == "--rate") o.rate = std::atof(v);
    else if (k == "--window") o.window = static_cast<size_t>(std::atoll(v));
    else if (k == "--seconds") o.seconds = std::atof(v);
    else if (k == "--size") o.size = std::max<size_t>(kHeader, static_cast<size_t>(std::atoll(v)));
    else if (k == "--osc") o.osc = std::atoi(v) != 0;
    else return false;
  }
  // Ports start at 0, so leaving one out, or giving text that atoi reads as 0, is refused here.
  return o.target > 0 && o.listen > 0 && (o.mode == "max" || o.mode == "window" || o.mode == "rate");
}

// Takes nanoseconds, returns microseconds, and reorders v, so nothing else may be using the
// vector. The index is rounded down: 1000 values at p = 0.99 give 989.01, hence v[989].
double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--free-port") {
    // For scripts: a UDP port on 127.0.0.1 that was free a moment ago.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel choose; getsockname then reads the choice back.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 1;
    std::printf("%d\n", ntohs(a.sin_port));
    close(s);
    return 0;
  }
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s --target PORT --listen PORT [--mode max|window|rate] [--rate N] [--window N] "
                 "[--seconds S] [--size BYTES]\n", argv[0]);
    return 2;
  }
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  // The FORCE option may exceed the system's limit but needs a privilege. Without it the plain
  // option is used, which the kernel caps.
  if (setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  sockaddr_in la = loopback(o.listen);
  if (bind(rx, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
    std::perror("bind");
    return 1;
  }
  // Wakes recv every 100 ms even when nothing arrives, so the receiver notices stop and the join
  // can end.
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ta = loopback(o.target);
  // On UDP this sends nothing; it only fixes the destination for send().
  if (connect(tx, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) {
    std::perror("connect");
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  // Belongs to the receiver thread until it is joined; the sender watches the atomic count
  // instead.
  std::vector<int64_t> latencies;
  // Reserved up front so that the receiver does not pause to move the vector during the first four
  // million datagrams.
  latencies.reserve(4'000'000);
  std::thread receiver([&] {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      ssize_t n = recv(rx, buf.data(), buf.size(), 0);
      // Skips timeouts (-1) as well as short datagrams. The cast keeps the comparison signed;
      // unsigned, -1 would look like a huge length and pass.
      if (n < static_cast<ssize_t>(kHeader)) continue;
      int64_t sentAt;
      if (o.osc) {
        // Counted from the end, so the length of the address in front does not matter.
        sentAt = static_cast<int64_t>(getBE64(buf.data() + n - 8));
      } else {
        std::memcpy(&sentAt, buf.data() + 8, 8);
      }
      latencies.push_back(nowNs() - sentAt);
      received.fetch_add(1, std::memory_order_release);
    }
  });

  std::vector<uint8_t> d(o.size, 0x42);
  // "/bench" padded with zeros to 8 bytes and ",hh" to 4. With two 8-byte arguments the message is
  // 12 + 16 = 28 bytes.
  static const uint8_t kOscHead[12] = {'/', 'b', 'e', 'n', 'c', 'h', 0, 0, ',', 'h', 'h', 0};
  if (o.osc) {
    d.assign(28, 0);
    std::memcpy(d.data(), kOscHead, sizeof kOscHead);
  }
  uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Rates below 1 are treated as 1, which also avoids dividing by zero. A rate of 20000 gives 50
  // µs.
  const auto interval = std::chrono::duration<double>(1.0 / std::max(1.0, o.rate));
  while (true) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (o.mode == "rate") {
      // Due times count from the start and not from the previous send, so one late datagram does
      // not delay the rest: at 20000 per second, number 100 is due at 5 ms.
      auto due = start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(sent));
      if (due > now) {
        // Sleeps to about 100 µs before the due time and spins for the rest, because a sleep can
        // overrun.
        if (due - now > std::chrono::microseconds(200)) std::this_thread::sleep_for(due - now - std::chrono::microseconds(100));
        while (Clock::now() < due) {
        }
      }
    } else if (o.mode == "window") {
      // A datagram lost for good must not stop the run.
      auto until = Clock::now() + std::chrono::milliseconds(20);
      while (sent >= received.load(std::memory_order_acquire) + o.window && Clock::now() < until) std::this_thread::yield();
    }
    // Stamped after the pacing or window wait, so that wait is not part of the latency.
    int64_t t = nowNs();
    if (o.osc) {
      putBE64(d.data() + 12, sent);
      putBE64(d.data() + 20, static_cast<uint64_t>(t));
    } else {
      std::memcpy(d.data(), &sent, 8);
      std::memcpy(d.data() + 8, &t, 8);
    }
    // A failed send is not counted; its sequence number goes to the next attempt.
    if (send(tx, d.data(), d.size(), 0) >= 0) ++sent;
  }
  // Taken before the drain, so the quiet time at the end does not lower the rates.
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Whatever is still in the relay comes out now.
  auto last = received.load();
  auto quietSince = Clock::now();
  while (Clock::now() - quietSince < kDrain) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto r = received.load();
    if (r != last) {
      last = r;
      // Each new arrival restarts the quiet period.
      quietSince = Clock::now();
    }
  }
  stop = true;
  // Must come before the percentiles, which reorder the vector the receiver appends to.
  receiver.join();
  const uint64_t got = received.load();
  // The min keeps the unsigned difference from wrapping if more came back than was sent. With 1000
  // sent and 990 received the loss is 1.00.
  const double loss = sent ? 100.0 * static_cast<double>(sent - std::min(sent, got)) / static_cast<double>(sent) : 0;
  std::printf("offered=%.0f delivered=%.0f sent=%llu received=%llu loss=%.2f p50=%.1f p99=%.1f\n",
              static_cast<double>(sent) / sendSeconds, static_cast<double>(got) / sendSeconds,
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got), loss,
              percentile(latencies, 0.50), percentile(latencies, 0.99));
  close(rx);
  close(tx);
  return 0;
}
