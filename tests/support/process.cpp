#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::testing {

std::string VelmoraPath() { return std::string(VELMORA_BINARY_DIR) + "/cmd/velmora/velmora"; }

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // A clean set of signals for the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const char* name : {"VELMORA_CONFIG", "VELMORA_LOG_LEVEL", "VELMORA_LOG_FORMAT", "VELMORA_TRACE"}) {
      unsetenv(name);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::drain(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  poll(fds, 2, timeoutMs);
  char buf[65536];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
  }
  for (;;) {
    ssize_t n = read(errFd_, buf, sizeof buf);
    if (n <= 0) break;
    err_.append(buf, static_cast<size_t>(n));
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      exited_ = true;
      drain(0);
      return -1;
    }
    drain(20);
  }
  drain(0);
  return status_;
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    drain(20);
    if (err_.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Child::Stderr() {
  drain(0);
  return err_;
}

std::string Child::Stdout() {
  drain(0);
  return out_;
}

int RunVelmora(const std::vector<std::string>& args, std::string* err, std::map<std::string, std::string> env) {
  std::vector<std::string> argv{VelmoraPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, std::move(env));
  int status = c.Wait();
  if (err) *err = c.Stderr();
  return status;
}

}  // namespace velmora::testing
