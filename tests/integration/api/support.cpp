/*
 * Runs a child program with its standard input and output on pipes, and builds an HTTP client for
 * tests on top of that by running curl. Output read from the child gathers in pending_, from which
 * ReadLine cuts whole lines and WaitForLine looks for one in particular. Wait collects the exit
 * status and sets reaped_, which keeps Signal and the destructor off a process id that is no
 * longer the child's. Curl has the headers and body written to files and reads them back once the
 * process has been waited for.
 */
#include "tests/integration/api/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace velmora::apitest {

Process::Process(const std::vector<std::string>& argv, const std::string& stderrPath) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the original pipe ends out of the executed program; the dup2 copies at 0
  // and 1 lack the flag and survive.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return;
  }
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the fork and exec below.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    int err = ::open(stderrPath.empty() ? "/dev/null" : stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

Process::~Process() {
  // A child still running is killed and then waited for, so neither a process nor a zombie
  // outlives the object.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Process::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  size_t off = 0;
  // A pipe may take only part of the text, so the loop goes on from off; an error drops the rest
  // silently.
  while (off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the clock is checked, so one read that brought several
    // lines feeds later calls, even with a zero timeout.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of output an unfinished last line stays in pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Lines read before the match are consumed, so a later call cannot find them.
bool Process::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto got = ReadLine(left);
    if (!got) return false;
    if (*got == line) return true;
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A death by signal is reported the shell's way: SIGKILL, 9, gives 137. A timeout gives -1
      // and leaves the child running.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The last header block of curl's dump (a 100 Continue comes first).
void ParseHeaders(const std::string& dump, CurlResult& r) {
  std::stringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // Each status line starts a new block, so headers of an earlier response are dropped.
      // "HTTP/1.1 204 No Content" gives status 204.
      r.headers.clear();
      auto sp = line.find(' ');
      r.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored in lower case, so lookups must use it; a repeated header keeps its last
    // value.
    r.headers[Lower(line.substr(0, colon))] = value;
  }
}

}  // namespace

CurlResult Curl(const std::vector<std::string>& args, const std::string& url) {
  CurlResult r;
  static const std::string curl = FindTool("curl");
  TempDir dir;
  std::string headers = dir.path() + "/headers", body = dir.path() + "/body";
  std::vector<std::string> argv{curl, "-s", "--max-time", "10", "-D", headers, "-o", body};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Process p(argv, "");
  // Longer than the 10 seconds given to curl above, so that curl normally gives up first and
  // reports its own exit code.
  r.exitCode = p.Wait(15s);
  ParseHeaders(ReadFile(headers), r);
  r.body = ReadFile(body);
  return r;
}

std::vector<std::string> HeaderNames(const CurlResult& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  return names;
}

}  // namespace velmora::apitest
