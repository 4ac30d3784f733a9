// The real command relaying datagrams: net.udp.server → router.output →
// net.udp.client from a configuration file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/modules_net/net_helpers.hpp"

extern char** environ;

namespace velmora::nettest {
namespace {

const std::string kBinary = std::string(VELMORA_BINARY_DIR) + "/cmd/velmora/velmora";

// The command as a child process; interrupted and reaped when dropped.
class Command {
 public:
  // posix_spawn wants an array of non-const pointers ended by a null. The pointers borrow the
  // strings in args, which live until the constructor is done.
  Command(const std::vector<std::string>& args, const std::string& logFile) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child alone, so the test's own stderr is untouched; O_TRUNC leaves only this
    // run's output in the file.
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number instead of setting errno, so 0 means started. argv[0] is
    // taken as a path, with no search of PATH.
    ok_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Command() {
    // A reaped pid may already belong to another process, so it must not be signalled again.
    if (!ok_ || exited_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Ok() const { return ok_; }
  // Interrupts and returns the exit status, or -1 when it did not end.
  int Interrupt(milliseconds limit = kWait) {
    ::kill(pid_, SIGINT);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended,
    // which also reaps it and fills status.
    bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    // exited_ stays false here, so the destructor still kills and reaps the child.
    if (!ended) return -1;
    exited_ = true;
    // Death by signal follows the shell's convention: SIGKILL, 9, gives 137, so it cannot pass for
    // a clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  bool exited_ = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using namespace std::literals;

TEST(Command, RelaysDatagramsFromItsConfigurationFile) {
  if (!std::filesystem::exists(kBinary)) GTEST_SKIP() << "the velmora command is not built at " << kBinary;
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-udp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string config = (dir / "relay.yaml").string();
  const std::string logFile = (dir / "stderr.log").string();
  Peer sink;
  Peer source;
  const uint16_t in = FreePort();
  {
    // The block closes the stream, which flushes the file before the command reads it.
    std::ofstream f(config);
    f << "api:\n  enabled: false\n  port: 8080\n"
      << "modules:\n"
      << "  - id: in\n    type: net.udp.server\n    params:\n      ip: 127.0.0.1\n      port: " << in << "\n"
      << "  - id: out\n    type: net.udp.client\n    params:\n      host: 127.0.0.1\n      port: " << sink.Port() << "\n"
      << "routes:\n  - input: in\n    processors:\n      - type: router.output\n        params:\n          module: out\n";
  }
  Command velmora({kBinary, "--config", config, "--log-level", "debug"}, logFile);
  ASSERT_TRUE(velmora.Ok());

  const Bytes probe = B("probe");
  // The child binds its port in its own time and earlier datagrams are lost, so the probe is
  // repeated until one comes through.
  ASSERT_TRUE(Eventually([&] {
    source.SendTo(in, probe);
    auto got = sink.Receive(milliseconds(50));
    return got && *got == probe;
  })) << ReadFile(logFile);
  // Late copies of the probe would be taken for the first real datagram; 20 ms of silence ends the
  // draining.
  while (sink.Receive(milliseconds(20))) {
  }

  // The sv suffix keeps the embedded zero bytes, 20 bytes in all, where a plain C string would end
  // after "/light/1". The empty entry must come out as a datagram of its own.
  const std::vector<Bytes> datagrams = {B("/light/1\0\0\0\0,f\0\0?\x80\0\0"sv), Bytes{}, Bytes(1400, 0xAB), Bytes{0, 1, 2, 255}};
  for (const auto& d : datagrams) {
    ASSERT_TRUE(source.SendTo(in, d));
    sockaddr_in from{};
    auto got = sink.Receive(kWait, &from);
    ASSERT_TRUE(got) << "no datagram of " << d.size() << " bytes came out";
    EXPECT_EQ(*got, d);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
  }
  EXPECT_EQ(velmora.Interrupt(), 0) << ReadFile(logFile);
  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("msg=done component=module id=in type=net.udp.server"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::nettest
