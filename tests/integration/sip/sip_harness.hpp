// What the SIP tests share: the velmora binary with a configuration, sipp
// as the caller with our scenarios, a receiver for the RTP the callee
// sends, and WAV files made on the spot.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace velmora::siptest {

using Clock = std::chrono::steady_clock;

inline std::string FixturePath(const std::string& name) {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/sip/" + name;
}

using testing::CountOf;
using testing::FindTool;

// A port free for UDP and TCP on 127.0.0.1 at the time of asking.
inline int FreePort() { return testing::FreeUdpTcpPort(); }

inline void put16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A 16-bit PCM WAV file of a sine.
inline std::string WriteSineWav(const std::string& path, int rate, int channels, double seconds, double freq = 440) {
  std::string data;
  auto frames = static_cast<size_t>(rate * seconds);
  for (size_t i = 0; i < frames; i++) {
    auto v = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate)));
    for (int c = 0; c < channels; c++) put16(data, static_cast<uint16_t>(v));
  }
  std::string out = "RIFF";
  put32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<uint32_t>(channels));
  put32(out, static_cast<uint32_t>(rate));
  put32(out, static_cast<uint32_t>(rate * channels * 2));
  put16(out, static_cast<uint32_t>(channels * 2));
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(data.size()));
  out += data;
  testing::WriteFile(path, out);
  return path;
}

struct RtpPacket {
  Clock::time_point at;
  uint16_t fromPort = 0;
  bool marker = false;
  int pt = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  std::string payload;
};

// Receives the RTP the callee sends to the media address of our offers.
class RtpSink {
 public:
  RtpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int buf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    thread_ = std::thread([this] { run(); });
  }
  ~RtpSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Everything received so far, including what the kernel holds but the
  // reading thread has not taken yet: a call's last packets leave just
  // before its BYE, and a loaded machine may not have run the reader since.
  std::vector<RtpPacket> Packets() {
    std::lock_guard lock(mu_);
    drainLocked();
    return packets_;
  }
  // Waits until pred holds over the packets so far.
  template <typename P>
  bool WaitFor(P pred, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (pred(Packets())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred(Packets());
  }
  // Packets grouped by SSRC, in arrival order.
  std::map<uint32_t, std::vector<RtpPacket>> Streams() {
    std::map<uint32_t, std::vector<RtpPacket>> out;
    for (auto& p : Packets()) out[p.ssrc].push_back(p);
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      std::lock_guard lock(mu_);
      drainLocked();
    }
  }
  // When the kernel took the datagram, on the steady clock: pacing is
  // judged by arrival, not by when this thread got to run.
  static Clock::time_point arrival(msghdr& msg) {
    auto now = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts{}, wall{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      ::clock_gettime(CLOCK_REALTIME, &wall);
      auto age = std::chrono::seconds(wall.tv_sec - ts.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - ts.tv_nsec);
      if (age.count() > 0) return now - std::chrono::duration_cast<Clock::duration>(age);
    }
    return now;
  }
  // Takes every queued datagram; receiving and recording happen under one
  // lock so no packet is ever between the two for a reader.
  void drainLocked() {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) return;
      if (n < 12) continue;
      RtpPacket p;
      p.at = arrival(msg);
      p.fromPort = ntohs(from.sin_port);
      p.marker = (buf[1] & 0x80) != 0;
      p.pt = buf[1] & 0x7F;
      p.seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
      p.ts = static_cast<uint32_t>(buf[4]) << 24 | static_cast<uint32_t>(buf[5]) << 16 | static_cast<uint32_t>(buf[6]) << 8 | buf[7];
      p.ssrc = static_cast<uint32_t>(buf[8]) << 24 | static_cast<uint32_t>(buf[9]) << 16 | static_cast<uint32_t>(buf[10]) << 8 | buf[11];
      p.payload.assign(reinterpret_cast<char*>(buf) + 12, static_cast<size_t>(n - 12));
      packets_.push_back(std::move(p));
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<RtpPacket> packets_;
  std::thread thread_;
};

// velmora with a configuration, at debug level; Ready waits until n SIP
// modules listen.
class Velmora : public testing::VelmoraChild {
 public:
  using VelmoraChild::VelmoraChild;
  bool Ready(int modules = 1) { return WaitForLogCount("msg=listening", static_cast<size_t>(modules)); }
};

struct SippResult {
  int status = -1;
  std::string messages;  // every SIP message sent and received
  std::string output;
};

struct SippCall {
  std::string scenario;
  int port = 0;  // the callee's SIP port
  int rtpPort = 9;
  std::string transport = "u1";
  int calls = 1;
  int rate = 10;  // calls started per second
  int limit = 1;  // calls up at once
  std::chrono::seconds timeout{30};
};

inline SippResult RunSipp(const SippCall& c) {
  // sipp binds its signalling and media ports itself: a port another test
  // took since it was picked fails the start, before any message. Such a
  // start is tried again on other ports.
  SippResult r;
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string dir = testing::TempDir();
    std::vector<std::string> argv = {FindTool("sipp"),
                                     "127.0.0.1:" + std::to_string(c.port),
                                     "-sf", FixturePath(c.scenario),
                                     "-s", "4711",
                                     "-i", "127.0.0.1",
                                     "-p", std::to_string(FreePort()),
                                     "-t", c.transport,
                                     "-m", std::to_string(c.calls),
                                     "-r", std::to_string(c.rate),
                                     "-l", std::to_string(c.limit),
                                     "-key", "rtp_ip", "127.0.0.1",
                                     "-key", "rtp_port", std::to_string(c.rtpPort),
                                     "-mp", std::to_string(FreePort()),
                                     "-timeout", std::to_string(c.timeout.count()),
                                     "-timeout_error",
                                     "-nostdin",
                                     "-trace_msg", "-message_file", dir + "/messages.log",
                                     "-trace_err", "-error_file", dir + "/errors.log"};
    testing::Child sipp(argv);
    r.status = sipp.Wait(c.timeout + std::chrono::seconds(10));
    r.messages = testing::ReadFile(dir + "/messages.log");
    r.output = sipp.Stdout() + sipp.Stderr() + testing::ReadFile(dir + "/errors.log");
    const bool portTaken = r.output.find("Address already in use") != std::string::npos;
    if (r.status == 0 || !portTaken || !r.messages.empty()) break;
  }
  return r;
}

#define SIPTEST_REQUIRE_SIPP()                                              \
  do {                                                                      \
    if (::velmora::siptest::FindTool("sipp").empty()) {                  \
      GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";          \
    }                                                                       \
  } while (0)

// sipp plays RTP recordings through a raw socket.
#define SIPTEST_REQUIRE_PCAP_PLAY()                                                   \
  do {                                                                                \
    SIPTEST_REQUIRE_SIPP();                                                           \
    if (::geteuid() != 0) GTEST_SKIP() << "sipp plays RTP recordings only as root";  \
    if (::access("/usr/share/sip-tester/dtmf_2833_1.pcap", R_OK) != 0) {              \
      GTEST_SKIP() << "the DTMF recordings of sip-tester are missing";                \
    }                                                                                 \
  } while (0)

}  // namespace velmora::siptest
