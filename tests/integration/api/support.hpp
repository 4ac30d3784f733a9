// The shared test helpers under the names the control API tests use.
#pragma once

#include <chrono>

#include "tests/support/curl.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"
#include "tests/support/udp.hpp"

namespace velmora::apitest {

using namespace std::chrono_literals;

using testing::Accepts;
using testing::Curl;
using testing::CurlResult;
using testing::FindTool;
using testing::FreePort;
using testing::FreeUdpPort;
using testing::HeaderNames;
using testing::kDeadline;
using testing::ReadFile;
using testing::SendUdp;
using testing::WaitUntil;
using testing::WriteFile;
using Process = testing::PipedChild;
using TempDir = testing::ScopedTempDir;

}  // namespace velmora::apitest
