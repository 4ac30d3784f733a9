// Receives RTP on 127.0.0.1:PORT for SECONDS and prints, over all streams
// (by SSRC), the packets and the pacing: how far each packet arrives from
// where a perfect 20 ms clock started at the stream's first packet would
// put it, and the spread of the gaps between packets.
//
//   sip_rtp_probe PORT SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT SECONDS\n", argv[0]);
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
  std::map<uint32_t, std::vector<double>> arrivals;  // ms
  auto t0 = Clock::now();
  uint8_t pkt[2048];
  while (Clock::now() < until) {
    ssize_t n = ::recv(fd, pkt, sizeof pkt, 0);
    if (n < 12) continue;
    uint32_t ssrc = static_cast<uint32_t>(pkt[8]) << 24 | static_cast<uint32_t>(pkt[9]) << 16 |
                    static_cast<uint32_t>(pkt[10]) << 8 | pkt[11];
    arrivals[ssrc].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::vector<double> offsets, gaps;
  size_t packets = 0;
  for (auto& [ssrc, at] : arrivals) {
    packets += at.size();
    for (size_t i = 0; i < at.size(); i++) {
      offsets.push_back(std::abs(at[i] - (at[0] + 20.0 * static_cast<double>(i))));
      if (i > 0) gaps.push_back(at[i] - at[i - 1]);
    }
  }
  auto pct = [](std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  std::printf("streams=%zu packets=%zu offset_p50_ms=%.2f offset_p99_ms=%.2f offset_max_ms=%.2f gap_p1_ms=%.2f gap_p50_ms=%.2f gap_p99_ms=%.2f\n",
              arrivals.size(), packets, pct(offsets, 0.5), pct(offsets, 0.99), pct(offsets, 1.0), pct(gaps, 0.01),
              pct(gaps, 0.5), pct(gaps, 0.99));
  return 0;
}
