// Test plug-ins, built on first use from tests/fixtures/wasm/NAME.c (clang-14
// for wasm32, no libc) or NAME.wat (wabt's wat2wasm) into the build tree.
// A build lands by rename, so concurrent test processes never see half a
// file; an up-to-date build is reused.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing {

inline bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct WasmFixture {
  std::string path;  // empty when it could not be built
  std::string skip;  // why, when a tool is missing
  std::string error;  // why, when the build failed
};

inline WasmFixture BuildWasmFixture(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "tests/fixtures/wasm";
  const fs::path outDir = fs::path(VELMORA_BINARY_DIR) / "tests/wasm-fixtures";
  std::error_code ec;
  fs::create_directories(outDir, ec);
  const fs::path out = outDir / (name + ".wasm");
  fs::path source = src / (name + ".c");
  std::string command;
  const std::string tmp = out.string() + ".tmp." + std::to_string(getpid());
  if (fs::exists(source)) {
    if (!HaveTool("clang-14")) return {.path = "", .skip = "clang-14 is not installed", .error = ""};
    command = "clang-14 --target=wasm32 -nostdlib -ffreestanding -fno-builtin -O2 -Wl,--no-entry -Wl,--export=process '" +
              source.string() + "' -o '" + tmp + "'";
  } else {
    source = src / (name + ".wat");
    if (!fs::exists(source)) return {.path = "", .skip = "", .error = "no fixture named " + name};
    if (!HaveTool("wat2wasm")) return {.path = "", .skip = "wat2wasm (Debian package wabt) is not installed", .error = ""};
    command = "wat2wasm '" + source.string() + "' -o '" + tmp + "'";
  }
  auto newest = fs::last_write_time(source);
  if (source.extension() == ".c") newest = std::max(newest, fs::last_write_time(src / "extism.h"));
  if (fs::exists(out) && fs::last_write_time(out) >= newest) return {.path = out.string(), .skip = "", .error = ""};
  const std::string log = tmp + ".log";
  if (std::system((command + " >'" + log + "' 2>&1").c_str()) != 0) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    fs::remove(log, ec);
    return {.path = "", .skip = "", .error = command + "\n" + ss.str()};
  }
  fs::remove(log, ec);
  fs::rename(tmp, out, ec);
  if (ec) return {.path = "", .skip = "", .error = "rename " + tmp + ": " + ec.message()};
  return {.path = out.string(), .skip = "", .error = ""};
}

}  // namespace velmora::testing

// The path of a fixture, or the test skips (a tool is missing) or fails.
#define WASM_FIXTURE(var, name)                                    \
  std::string var;                                                 \
  do {                                                             \
    auto fixture_ = ::velmora::testing::BuildWasmFixture(name);    \
    if (!fixture_.skip.empty()) GTEST_SKIP() << fixture_.skip;     \
    ASSERT_TRUE(fixture_.error.empty()) << fixture_.error;         \
    var = fixture_.path;                                           \
  } while (0)
