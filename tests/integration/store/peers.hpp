// Real peers of the store modules: a redis-server on a free loopback port
// with redis-cli beside it, the sqlite3 command-line tool, and a runner
// for a module's Start in a thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/unit/modules_net/net_helpers.hpp"

namespace velmora::storetest {

using namespace nettest;
using testing::Child;

inline bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeTcpPort() { return testing::FreePort(SOCK_STREAM); }

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (20 s at most).
inline Ran Run(std::vector<std::string> argv) {
  Child c(std::move(argv));
  Ran r;
  r.status = c.Wait();
  r.out = c.Stdout();
  r.err = c.Stderr();
  return r;
}

// Runs a shell command line (for input redirection).
inline Ran Shell(const std::string& line) { return Run({"/bin/sh", "-c", line}); }

// redis-server without persistence; stopped with "shutdown nosave". It can
// be stopped and started again on the same port.
class RedisServer {
 public:
  static constexpr const char* kServer = "/usr/bin/redis-server";
  static constexpr const char* kCli = "/usr/bin/redis-cli";
  static bool Available() { return HaveProgram(kServer) && HaveProgram(kCli); }

  explicit RedisServer(const std::string& dir) : dir_(dir), port_(FreeTcpPort()) {}
  ~RedisServer() { Stop(); }

  bool Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{kServer, "--port", std::to_string(port_), "--bind",
                                                              "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                                              dir_, "--logfile", dir_ + "/redis.log"});
    return Eventually([&] { return Cli({"ping"}).out == "PONG\n"; }, milliseconds(10000));
  }
  void Stop() {
    if (!child_) return;
    Cli({"shutdown", "nosave"});
    child_->Wait(milliseconds(10000));
    child_.reset();
  }
  // Freezes or thaws the server: it keeps its connections but answers nothing.
  void Signal(int sig) {
    if (child_) child_->Signal(sig);
  }
  uint16_t Port() const { return port_; }
  Ran Cli(std::vector<std::string> args) const {
    std::vector<std::string> argv{kCli, "-p", std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(std::move(argv));
  }
  // Commands in redis-cli's quoted form ("\x00" escapes), one a line.
  Ran CliScript(const std::string& commands) const {
    const std::string file = dir_ + "/commands.txt";
    testing::WriteFile(file, commands);
    return Shell(std::string(kCli) + " -p " + std::to_string(port_) + " < " + file);
  }

 private:
  std::string dir_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
};

constexpr const char* kSqlite = "/usr/bin/sqlite3";

inline Ran Sqlite(const std::string& file, const std::string& sql) { return Run({kSqlite, file, sql}); }

// A temporary directory removed with its contents when dropped.
class TempDir : public testing::ScopedTempDir {
 public:
  const std::string& Path() const { return path(); }
  std::string operator/(const std::string& name) const { return path() + "/" + name; }
};

}  // namespace velmora::storetest
