// The configuration loader: a file that loads must write back to one that
// loads to the same configuration. Run with -rss_limit_mb (bench/fuzz/run.sh).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cmd/velmora/configfile.hpp"
#include "internal/config/config.hpp"

using namespace velmora;

namespace {
std::string Dir() {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/velmora-fuzz-config-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name
  // afterwards.
  if (!::mkdtemp(tmpl.data())) __builtin_trap();
  return tmpl;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one process makes a single directory and reuses both paths for each input, while
  // parallel processes get separate ones.
  static const std::string dir = Dir();
  static const std::string in = dir + "/in.yaml", out = dir + "/out.yaml";
  {
    // The inner scope closes the stream, which flushes the bytes to disk before readConfig opens
    // the file.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto first = app::readConfig(in);
  if (!first) return 0;
  // Removes the output of the previous input, so the second load cannot pick up an old file.
  std::remove(out.c_str());
  if (Error err = app::writeConfig(out, *first)) {
    std::fprintf(stderr, "write failed: %s\n", err.Message().c_str());
    __builtin_trap();
  }
  auto second = app::readConfig(out);
  if (!second) {
    std::ifstream written(out, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "written file does not load: %s\n---\n%s---\n", second.error().Message().c_str(), text.c_str());
    __builtin_trap();
  }
  // The two configurations are compared through their JSON text, so a difference counts only if
  // ToJSON shows it.
  if (config::ToJSON(*first) != config::ToJSON(*second)) {
    std::fprintf(stderr, "round trip changed the configuration:\n%s\n%s\n", config::ToJSON(*first).c_str(),
                 config::ToJSON(*second).c_str());
    __builtin_trap();
  }
  return 0;
}
