// Every module and processor type the program registers, by type string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/module/module.hpp"
#include "internal/processor/processor.hpp"

namespace velmora {
namespace {

// Compares the full set both ways: a type that disappears fails the test, and so does a new one
// that is not added to the list below. Renaming a type string counts as both.
TEST(Registry, EveryModuleTypeIsRegistered) {
  std::set<std::string> got;
  // Collecting into a set makes the order of registration irrelevant, and a type listed twice
  // counts once.
  for (const auto& r : module::ListModules()) got.insert(r.Type);
  const std::set<std::string> want = {
      "db.sqlite",
      "http.server",
      "midi.input",
      "midi.output",
      "mqtt.client",
      "nats.client",
      "nats.server",
      "net.tcp.client",
      "net.tcp.server",
      "net.udp.client",
      "net.udp.multicast",
      "net.udp.server",
      "psn.client",
      "redis.client",
      "serial.client",
      "sip.call.server",
      "sip.dtmf.server",
      "time.interval",
      "time.timer",
      "websocket.client",
  };
  EXPECT_EQ(got, want);
}

// Works like the module test above, on the processor list. A new processor needs its type string
// added here; the position does not matter to the set, but the list is kept alphabetical for
// reading.
TEST(Registry, EveryProcessorTypeIsRegistered) {
  std::set<std::string> got;
  for (const auto& r : processor::ListProcessors()) got.insert(r.Type);
  const std::set<std::string> want = {
      "artnet.packet.decode",
      "artnet.packet.encode",
      "artnet.pollreply.create",
      "db.query",
      "debug.log",
      "filter.change",
      "filter.expr",
      "filter.regex",
      "float.parse",
      "float.random",
      "freed.create",
      "freed.decode",
      "freed.encode",
      "http.request.do",
      "http.response.create",
      "int.parse",
      "int.random",
      "int.scale",
      "json.decode",
      "json.encode",
      "kv.get",
      "kv.set",
      "midi.control_change.create",
      "midi.message.decode",
      "midi.message.encode",
      "midi.message.unpack",
      "midi.note_off.create",
      "midi.note_on.create",
      "midi.program_change.create",
      "mqtt.message.create",
      "nats.message.create",
      "osc.message.create",
      "osc.message.decode",
      "osc.message.encode",
      "router.input",
      "router.output",
      "script.expr",
      "script.js",
      "script.wasm",
      "sip.response.audio.create",
      "sip.response.dtmf.create",
      "string.create",
      "string.decode",
      "string.encode",
      "string.split",
      "struct.field.get",
      "struct.method.get",
      "time.sleep",
  };
  // On a mismatch gtest prints both sets, so the missing or extra type string can be read from the
  // failure output.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmora
