// What the websocket.client and http.request.do tests drive, under the
// names they use: the shared children with piped standard input and
// output, UDP ends and free ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/support.hpp"
#include "tests/support/udp.hpp"

namespace velmora::peers {

using namespace std::chrono_literals;

using testing::FindTool;
using testing::FreeUdpPort;
using testing::kDeadline;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;
using Process = testing::PipedChild;
using TempDir = testing::ScopedTempDir;
using Udp = testing::UdpSocket;

inline std::string VelmoraBinary() { return testing::VelmoraPath(); }
inline int FreeTcpPort() { return testing::FreePort(SOCK_STREAM); }

// Standard Base64 with padding, written out here so that the expected text
// does not come from the code under test.
inline std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace velmora::peers
