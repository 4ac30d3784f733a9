// Module and processor types that exist only in the control API tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/common.hpp"
#include "tests/support/fake_module.hpp"

namespace velmora::apitest {

// "apitest.source": runs until stopped; tests hand input in under its id.
using SourceModule = testing::FakeSource;

// The latest "apitest.source" built with this id.
std::shared_ptr<SourceModule> FindSource(const std::string& id);

// "apitest.gate" holds every payload until the gate opens.
void CloseGate();
void OpenGate();
// Payloads waiting at the gate now.
int WaitingAtGate();

}  // namespace velmora::apitest
