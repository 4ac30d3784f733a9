/*
 * Starts child processes for the tests, collects what they print and kills those still running
 * when their owner goes. Output is read only while a caller waits or asks for it; there are no
 * reader threads. Child gathers each stream as one text, PipedChild also takes input and hands out
 * lines in order, and LineChild keeps the lines of both streams apart. A child ended by a signal
 * is reported as 128 plus its number, so SIGINT (2) gives 130.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    // The signal mask survives execv, so a SIGINT blocked in the test would stay blocked in the
    // child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Settings from the developer's shell must not reach the command. This comes before env is
    // applied, so a test can still set these names itself.
    for (const char* name : {"VELMORA_CONFIG", "VELMORA_LOG_LEVEL", "VELMORA_LOG_FORMAT", "VELMORA_TRACE"}) {
      unsetenv(name);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit leaves out the exit handlers and stdio buffers copied from the test process. 127 is
    // also what a shell reports for a command it cannot find.
    _exit(127);
  }
  // As long as the parent held a write end, reading would never come to an end of file.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  // drain reads until nothing is left, which works only if an empty pipe returns at once instead
  // of blocking.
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

// Waits up to timeoutMs for either stream, then empties both. A read of 0 (end of file) or -1
// (nothing there now) ends each loop.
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

// Keeps reading while it waits, because a child that fills a pipe would block in its write and
// never exit. At the limit it kills the child and returns -1; what was printed until then stays
// available.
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
  // Fetches what the child wrote between the last round and its exit.
  drain(0);
  return status_;
}

// Searches everything written to standard error since the start, so text that came before the call
// is found as well.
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

VelmoraChild::VelmoraChild(const std::string& yaml, std::map<std::string, std::string> env) : dir_("velmora-show") {
  WriteFile(ConfigPath(), yaml);
  child_ = std::make_unique<Child>(
      std::vector<std::string>{VelmoraPath(), "--config", ConfigPath(), "--log-level", "debug"}, std::move(env));
}

// The process has to be gone before the directory with its configuration is removed.
VelmoraChild::~VelmoraChild() { child_.reset(); }

bool VelmoraChild::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  return child_->WaitForStderr(text, limit);
}

// WaitForStderr is used here for its reading and its short pause, not for its answer.
bool VelmoraChild::WaitForLogCount(const std::string& text, size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Count(text) >= n) return true;
    // Reads what came, for at most 20 ms.
    child_->WaitForStderr("\x01", std::chrono::milliseconds(20));
  }
  return false;
}

int VelmoraChild::Stop() {
  child_->Signal(SIGINT);
  return child_->Wait(std::chrono::seconds(10));
}

PipedChild::PipedChild(const std::vector<std::string>& argv, const std::string& stderrPath,
                       const std::map<std::string, std::string>& env) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy could hide the end of
  // the stream. dup2 clears the flag on the copies at 0 and 1, so this child keeps those.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return;
  }
  // The environment and arguments are built before fork, so the child has little left to do but
  // redirect and call execve. Only the first = splits an entry: A=b=c gives the name A and the
  // value b=c.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete, since growing it could move the strings.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    int err = ::open(stderrPath.empty() ? "/dev/null" : stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

PipedChild::~PipedChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// A pipe may accept only part of a long line, so the rest is offered again. An error drops the
// remainder without a report.
void PipedChild::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Lines already buffered are returned before the time is looked at, even with a timeout of 0. If
// "a\nb\nc" arrives at once, three calls find a, then b, and then wait for the newline after c.
// End of file gives nullopt, as a time-out does.
std::optional<std::string> PipedChild::ReadLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    // A time-out or an interrupted poll goes round again; the check of the time left then decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool PipedChild::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Passing on only the time left keeps a talkative child from stretching the limit with every
    // line.
    auto got = ReadLine(left);
    if (!got) return false;
    if (*got == line) return true;
  }
}

std::optional<std::string> PipedChild::WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto got = ReadLine(left);
    if (!got) return std::nullopt;
    // Searching backwards from position 0 can match only at the start, so this means "begins
    // with". Lines skipped on the way are gone for later calls.
    if (got->rfind(prefix, 0) == 0) return got;
  }
}

void PipedChild::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// At the limit the child is left running, unlike in Child::Wait, so a caller may wait again. Once
// reaped, the kept status is returned, because the system gives it out only once.
int PipedChild::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

LineChild::LineChild(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  pipes_[kOut] = out[0];
  pipes_[kErr] = err[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks the program up in PATH and returns an error number; pid_ is set only when a
  // child exists.
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
}

// SIGTERM first gives the child up to 3 s to clean up after itself; SIGKILL follows only if it is
// still there.
LineChild::~LineChild() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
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
  for (int fd : pipes_) {
    if (fd >= 0) ::close(fd);
  }
}

// next_ moves past every line tested, matching or not, so a later call goes on behind it. Lines of
// the other stream are stored meanwhile and stay for a call that asks for them.
std::optional<std::string> LineChild::WaitForLine(Stream s, const std::function<bool(const std::string&)>& pred,
                                                  Clock::time_point deadline) {
  for (;;) {
    while (next_[s] < lines_[s].size()) {
      const std::string& line = lines_[s][next_[s]++];
      if (pred(line)) return line;
    }
    // The round that closes a stream still returns true, so a last line without a newline is
    // tested before this gives up.
    if (!pump(deadline)) return std::nullopt;
  }
}

std::optional<int> LineChild::Wait(Clock::time_point deadline) {
  // Both streams are read to their end first, so the child cannot hang on a full pipe while its
  // exit is awaited.
  while (pump(deadline)) {
  }
  while (!exited_ && Clock::now() < deadline) {
    reap(false);
    if (!exited_) ::usleep(10 * 1000);
  }
  if (!exited_) return std::nullopt;
  return status_;
}

// One round of reading; false once the deadline passed or both streams are
// closed.
bool LineChild::pump(Clock::time_point deadline) {
  pollfd fds[2];
  int n = 0;
  int which[2];
  for (int s = 0; s < 2; ++s) {
    if (pipes_[s] >= 0) {
      fds[n] = {pipes_[s], POLLIN, 0};
      // Closed streams are left out of fds, so which leads from a poll entry back to its stream:
      // with only standard error open, entry 0 is stream kErr.
      which[n++] = s;
    }
  }
  if (n == 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
  // A time-out ends the wait; an interrupted poll counts as a round, so the caller tries again.
  if (r <= 0) return r == 0 ? false : errno == EINTR;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    int s = which[i];
    char buf[4096];
    // These pipes do block, but poll has just reported this one ready, so a single read returns at
    // once.
    ssize_t got = ::read(pipes_[s], buf, sizeof buf);
    if (got <= 0) {
      // The stream is over, so an unfinished tail becomes its last line.
      if (!partial_[s].empty()) lines_[s].push_back(std::move(partial_[s]));
      partial_[s].clear();
      ::close(pipes_[s]);
      pipes_[s] = -1;
      continue;
    }
    partial_[s].append(buf, static_cast<size_t>(got));
    size_t pos;
    // One read may hold several lines or part of one: "ab\ncd" stores ab and keeps cd until more
    // arrives.
    while ((pos = partial_[s].find('\n')) != std::string::npos) {
      lines_[s].push_back(partial_[s].substr(0, pos));
      partial_[s].erase(0, pos + 1);
    }
  }
  return true;
}

void LineChild::reap(bool block) {
  int status = 0;
  // Without block, waitpid returns 0 for a child still running and nothing changes. The blocking
  // form is used only after SIGKILL.
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

}  // namespace velmora::testing
