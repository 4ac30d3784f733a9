// Real peers for the OSC tests: child processes with their output read by
// line under deadlines, and UDP sockets on the loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace osc::testing {

using Clock = std::chrono::steady_clock;

// The full path of an executable on PATH, or empty.
inline std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry ends at dirs.size(), which moves start one past it and ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    struct stat st {};
    // A directory can also pass the X_OK check, so only regular files count.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Sole owner of a file descriptor, with -1 for none. It can be moved but not copied, so no
// descriptor is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // Closes the old descriptor and takes the other's. A self-move keeps it, since release() has
    // already set fd_ to -1 when reset() looks.
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the result.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A child whose standard output and error are read line by line. The
// destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class Process {
 public:
  enum Stream { kOut = 0, kErr = 1 };

  // argv needs at least the program's name. If a pipe or the spawn fails, pid_ stays -1 and
  // started() returns false.
  explicit Process(const std::vector<std::string>& argv) {
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of other children. The dup2 actions below make copies on 1
    // and 2 that survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    pipes_[kOut].reset(out[0]);
    pipes_[kErr].reset(err[0]);
    // Both write ends close when the constructor returns. If the parent kept one, pump() would
    // never see the end of that stream.
    Fd outWrite(out[1]), errWrite(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    // Nothing was spawned; kill() with -1 would signal every process it may reach.
    if (pid_ <= 0) return;
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      // Allows up to three seconds for SIGTERM to work, checking every 10 ms. After SIGKILL the
      // blocking reap leaves no zombie.
      auto deadline = Clock::now() + std::chrono::seconds(3);
      while (!exited_ && Clock::now() < deadline) {
        reap(false);
        if (!exited_) ::usleep(10 * 1000);
      }
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
      }
    }
  }

  bool started() const { return pid_ > 0; }

  // Reads until some complete line of the stream satisfies pred, or the
  // deadline passes or the child closes its output.
  std::optional<std::string> WaitForLine(Stream s, const std::function<bool(const std::string&)>& pred,
                                         Clock::time_point deadline) {
    for (;;) {
      while (next_[s] < lines_[s].size()) {
        // The cursor moves past lines that do not match too, so a later call on this stream never
        // sees them again. Lines() still holds them.
        const std::string& line = lines_[s][next_[s]++];
        if (pred(line)) return line;
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Every line read so far.
  const std::vector<std::string>& Lines(Stream s) const { return lines_[s]; }

  // Waits for the child to end by itself; its remaining output is read.
  std::optional<int> Wait(Clock::time_point deadline) {
    // Draining both streams first keeps a child with much output from blocking on a full pipe and
    // so never exiting.
    while (pump(deadline)) {
    }
    // A child can close its output before it ends, so its exit is polled for separately.
    while (!exited_ && Clock::now() < deadline) {
      reap(false);
      if (!exited_) ::usleep(10 * 1000);
    }
    if (!exited_) return std::nullopt;
    return status_;
  }

 private:
  // One round of reading; false once the deadline passed or both streams
  // are closed.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2];
    int n = 0;
    // Maps each slot of fds back to its stream, since closed streams are left out.
    int which[2];
    for (int s = 0; s < 2; ++s) {
      if (pipes_[s].get() >= 0) {
        fds[n] = {pipes_[s].get(), POLLIN, 0};
        which[n++] = s;
      }
    }
    if (n == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Less than a millisecond left rounds down to 0 and counts as passed.
    if (left <= 0) return false;
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    // A signal that interrupts poll() is no timeout: true makes the caller come back, and the time
    // left is worked out anew.
    if (r <= 0) return r == 0 ? false : errno == EINTR;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int s = which[i];
      char buf[4096];
      ssize_t got = ::read(pipes_[s].get(), buf, sizeof buf);
      // At the end of the stream, or on a read error, text without a final newline still becomes a
      // line. Closing the pipe takes the stream out of later rounds.
      if (got <= 0) {
        if (!partial_[s].empty()) lines_[s].push_back(std::move(partial_[s]));
        partial_[s].clear();
        pipes_[s].reset();
        continue;
      }
      partial_[s].append(buf, static_cast<size_t>(got));
      size_t pos;
      // One read may hold several lines or part of one. After "ab\ncd" the line "ab" is stored and
      // "cd" waits in partial_ for the next read.
      while ((pos = partial_[s].find('\n')) != std::string::npos) {
        lines_[s].push_back(partial_[s].substr(0, pos));
        partial_[s].erase(0, pos + 1);
      }
    }
    return true;
  }

  void reap(bool block) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Follows the shell's convention for a signal: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  pid_t pid_ = -1;
  // Once set, the pid has been reaped and may belong to another process, so it must not be
  // signalled or waited for again.
  bool exited_ = false;
  int status_ = -1;
  Fd pipes_[2];
  std::string partial_[2];
  std::vector<std::string> lines_[2];
  // Index in lines_ of the first line not yet offered to a WaitForLine predicate.
  size_t next_[2] = {0, 0};
};

// A UDP socket bound to 127.0.0.1 on a port the OS picks.
class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, which asks the OS for a free port; getsockname() then tells which
    // one it was.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
  }

  uint16_t port() const { return port_; }

  bool SendTo(uint16_t port, std::span<const uint8_t> data) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
           static_cast<ssize_t>(data.size());
  }

  std::optional<std::vector<uint8_t>> Receive(Clock::time_point deadline) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut. An empty
    // datagram gives an empty vector, not nullopt.
    std::vector<uint8_t> buf(65536);
    ssize_t got = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (got < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(got));
    return buf;
  }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// A port that was free a moment ago, for peers that must bind it
// themselves.
inline uint16_t FreeUdpPort() { return UdpSocket().port(); }

}  // namespace osc::testing
