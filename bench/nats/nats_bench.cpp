// Load for a NATS server over the raw protocol: one publisher and N
// subscribers on 127.0.0.1:PORT. Prints "MODE SUBS MSGS msgs/s p50_us p99_us"
// for an unpaced run (throughput) and a paced one (latency).
//   nats_bench PORT SUBS MESSAGES RATE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Loads a NATS server over plain sockets and measures publish rate and delivery latency. run
// connects the subscribers, then the publisher, waiting for a PONG on each connection, and starts
// one consume thread per subscriber before publishing from its own thread. Each payload carries
// its send time; sender and readers share one process and one steady clock, so subtraction gives
// the latency. Each reader fills its own vector and counter, which run merges after joining.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Without TCP_NODELAY a small paced message could be held back until earlier data is
  // acknowledged, which would inflate the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may accept part of the data, so the loop resumes at off. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    off += static_cast<size_t>(n);
  }
}

// Reads until the text appears (used for the PONG after setting up).
void waitFor(int fd, const char* text) {
  // Input accumulates here so that a text split across two reads is still found.
  std::string buf;
  char tmp[4096];
  while (buf.find(text) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) std::exit(1);
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Counts MSG deliveries; the payload starts with the send time in ns.
void consume(int fd, size_t expect, std::vector<int64_t>& lat, std::atomic<size_t>& got) {
  std::string buf;
  std::vector<char> tmp(1 << 20);
  size_t count = 0, pos = 0;
  while (count < expect) {
    ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (n <= 0) break;
    // One timestamp covers all messages completed by this read, so parsing time doesn't count as
    // latency.
    const int64_t t = nowNs();
    buf.append(tmp.data(), static_cast<size_t>(n));
    for (;;) {
      size_t eol = buf.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Lines other than MSG are skipped, including a line end left over from the PONG.
      if (buf.compare(pos, 4, "MSG ") != 0) {
        pos = eol + 2;
        continue;
      }
      // The payload length is the last field: "MSG bench 1 64" gives len 64.
      size_t sp = buf.rfind(' ', eol);
      size_t len = 0;
      std::from_chars(buf.data() + sp + 1, buf.data() + eol, len);
      // The payload and its closing CRLF must both be in the buffer. If not, pos stays on the MSG
      // line, which is parsed again after the next read.
      if (buf.size() < eol + 2 + len + 2) break;
      int64_t sent = 0;
      // from_chars stops at the first padding dot, so just the digits are read.
      std::from_chars(buf.data() + eol + 2, buf.data() + eol + 2 + len, sent);
      lat.push_back(t - sent);
      ++count;
      pos = eol + 2 + len + 2;
    }
    buf.erase(0, pos);
    pos = 0;
    got.store(count, std::memory_order_relaxed);
  }
}

void run(int port, int subs, size_t messages, double rate, const char* mode) {
  std::vector<int> sfds;
  for (int i = 0; i < subs; ++i) {
    int fd = dial(port);
    // The server handles commands in order, so the PONG shows that the subscription is in place
    // before publishing begins.
    sendAll(fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB bench 1\r\nPING\r\n");
    waitFor(fd, "PONG");
    sfds.push_back(fd);
  }
  int pfd = dial(port);
  sendAll(pfd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n");
  waitFor(pfd, "PONG");
  std::vector<std::vector<int64_t>> lats(static_cast<size_t>(subs));
  // Atomics can't be moved, so the vector gets its final size at once; the readers hold references
  // into it.
  std::vector<std::atomic<size_t>> got(static_cast<size_t>(subs));
  std::vector<std::thread> readers;
  for (int i = 0; i < subs; ++i) {
    lats[static_cast<size_t>(i)].reserve(messages);
    readers.emplace_back(consume, sfds[static_cast<size_t>(i)], messages, std::ref(lats[static_cast<size_t>(i)]),
                         std::ref(got[static_cast<size_t>(i)]));
  }
  const int64_t start = nowNs();
  std::string batch;
  for (size_t i = 0; i < messages; ++i) {
    if (rate > 0) {
      // Due times count from start, so one late send doesn't shift the rest: at rate 1000, message
      // 5 is due 5,000,000 ns after start.
      const int64_t due = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
      while (nowNs() < due) {
      }
    }
    // 64-byte payload: the send time, padded.
    char payload[65];
    int n = std::snprintf(payload, sizeof payload, "%lld", static_cast<long long>(nowNs()));
    std::memset(payload + n, '.', 64 - static_cast<size_t>(n));
    batch += "PUB bench 64\r\n";
    batch.append(payload, 64);
    batch += "\r\n";
    // A message takes 14 + 64 + 2 = 80 bytes, so an unpaced batch goes out on its 410th message.
    // The wait in the batch counts towards that mode's latency.
    if (rate > 0 || batch.size() > 32 * 1024) {
      sendAll(pfd, batch);
      batch.clear();
    }
  }
  sendAll(pfd, batch);
  for (auto& t : readers) t.join();
  const int64_t end = nowNs();
  std::vector<int64_t> all;
  size_t delivered = 0;
  for (int i = 0; i < subs; ++i) {
    delivered += got[static_cast<size_t>(i)].load();
    all.insert(all.end(), lats[static_cast<size_t>(i)].begin(), lats[static_cast<size_t>(i)].end());
  }
  std::sort(all.begin(), all.end());
  // Nearest lower rank, from ns to µs: with 1000 samples, p99 reads index 989.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))] / 1000.0; };
  const double secs = static_cast<double>(end - start) / 1e9;
  // The rate counts published messages once, however many subscribers receive them.
  std::printf("%s %d %zu %.0f %.1f %.1f\n", mode, subs, delivered, static_cast<double>(messages) / secs, pct(0.5),
              pct(0.99));
  for (int fd : sfds) ::close(fd);
  ::close(pfd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT SUBS MESSAGES RATE\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int subs = std::atoi(argv[2]);
  const size_t messages = static_cast<size_t>(std::atoll(argv[3]));
  const double rate = std::atof(argv[4]);
  run(port, subs, messages, 0, "throughput");
  // The cap at rate messages keeps the paced run to about one second: 100000 messages at rate 5000
  // become 5000.
  run(port, subs, std::min<size_t>(messages, static_cast<size_t>(rate)), rate, "latency");
  return 0;
}
