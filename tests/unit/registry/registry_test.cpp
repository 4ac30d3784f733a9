// Every module and processor type the program registers, by type string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/module/module.hpp"
#include "internal/processor/processor.hpp"

namespace velmora {
namespace {

TEST(Registry, EveryModuleTypeIsRegistered) {
  std::set<std::string> got;
  for (const auto& r : module::ListModules()) got.insert(r.Type);
  const std::set<std::string> want = {
      "net.udp.client",
      "net.udp.multicast",
      "net.udp.server",
      "psn.client",
      "time.interval",
      "time.timer",
  };
  EXPECT_EQ(got, want);
}

TEST(Registry, EveryProcessorTypeIsRegistered) {
  std::set<std::string> got;
  for (const auto& r : processor::ListProcessors()) got.insert(r.Type);
  const std::set<std::string> want = {
      "debug.log",
      "float.parse",
      "float.random",
      "int.parse",
      "int.random",
      "int.scale",
      "json.decode",
      "json.encode",
      "kv.get",
      "kv.set",
      "router.input",
      "router.output",
      "string.create",
      "string.decode",
      "string.encode",
      "string.split",
      "struct.field.get",
      "struct.method.get",
      "time.sleep",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmora
