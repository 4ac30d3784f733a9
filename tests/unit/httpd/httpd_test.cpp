// The HTTP layer when resources run out: no worker to be had, no descriptor
// to accept with. The accept loop goes on and no descriptor is left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httpd/httpd.hpp"
#include "tests/integration/api/support.hpp"

namespace velmora::httpd {
namespace {

using apitest::kDeadline;
using apitest::WaitUntil;
using ::testing::HasSubstr;

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory itself
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  std::string text;
  bool closed = false;  // by the server, rather than the time running out
};

// One request on a new connection; the whole answer, until the server closes.
Answer AskFor(uint16_t port, const std::string& path) {
  Answer a;
  int fd = Connect(port);
  if (fd < 0) return a;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.closed = true;
      break;
    }
    a.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return a;
}

std::string Ask(uint16_t port, const std::string& path = "/") { return AskFor(port, path).text; }

Handler Hello() {
  return Handler{.serve =
                     [](Request&, const tcp::endpoint&) {
                       Response r{http::status::ok, 11};
                       r.body() = "hello";
                       return r;
                     },
                 .failure = nullptr,
                 .wantsUpgrade = nullptr,
                 .upgrade = nullptr};
}

// Requests for /block wait in the handler until the gate opens.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return inside_ >= n; });
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0, most_ = 0;
};

Handler Gated(Gate& gate) {
  Handler h = Hello();
  h.serve = [&gate](Request& req, const tcp::endpoint&) {
    if (req.target() == "/block") gate.Pass();
    Response r{http::status::ok, 11};
    r.body() = req.target() == "/block" ? "released" : "hello";
    return r;
  };
  return h;
}

constexpr Runtime::Options kInline{.ioThreads = 1, .maxWorkers = 16, .inlineHandlers = true};

TEST(Httpd, NoWorkerToBeHadAnswers503AndKeepsAccepting) {
  for (bool inlineHandlers : {false, true}) {
    SCOPED_TRACE(inlineHandlers ? "inline handlers" : "handlers on workers");
    const size_t before = OpenDescriptors();
    {
      Runtime rt({.ioThreads = 1, .maxWorkers = 0, .inlineHandlers = inlineHandlers});
      auto server = Server::Listen(rt, "127.0.0.1", 0, Limits{}, Hello());
      ASSERT_TRUE(server.ok()) << server.error().Message();
      for (int i = 0; i < 50; ++i) {
        EXPECT_THAT(Ask((*server)->Port()), ::testing::StartsWith("HTTP/1.1 503 Service Unavailable")) << i;
      }
      EXPECT_TRUE(WaitUntil([&] { return (*server)->Connections() == 0; }));
      (*server)->Close(false);
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// The handlers run on the one io thread; those that block are left to it
// while other threads serve everyone else.
TEST(Httpd, InlineHandlersThatBlockLeaveTheOthersServed) {
  Gate gate;
  Runtime rt(kInline);
  auto server = Server::Listen(rt, "127.0.0.1", 0, Limits{}, Gated(gate));
  ASSERT_TRUE(server.ok());
  const uint16_t port = (*server)->Port();
  std::vector<std::string> blocked(8);
  std::vector<std::thread> clients;
  for (auto& b : blocked) clients.emplace_back([&b, port] { b = Ask(port, "/block"); });
  const bool inside = gate.WaitForInside(8);
  EXPECT_TRUE(inside);
  for (int i = 0; inside && i < 50; ++i) EXPECT_THAT(Ask(port), HasSubstr("hello")) << i;
  gate.Open();
  for (auto& t : clients) t.join();
  for (const auto& b : blocked) EXPECT_THAT(b, HasSubstr("released"));
  (*server)->Close(false);
}

// Beyond maxWorkers blocked handlers a request waits for one of them to end
// (rather than take the last thread that serves the others) and is then
// served.
TEST(Httpd, InlineHandlersBeyondTheLimitWaitTheirTurn) {
  Gate gate;
  Runtime rt({.ioThreads = 1, .maxWorkers = 2, .inlineHandlers = true});
  auto server = Server::Listen(rt, "127.0.0.1", 0, Limits{}, Gated(gate));
  ASSERT_TRUE(server.ok());
  const uint16_t port = (*server)->Port();
  std::vector<std::string> answers(4);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&answers, i, port] { answers[i] = Ask(port, i < 3 ? "/block" : "/"); });
  }
  EXPECT_TRUE(gate.WaitForInside(2));
  gate.Open();
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_THAT(answers[i], HasSubstr(i < 3 ? "released" : "hello")) << i;
  EXPECT_EQ(gate.Most(), 2);
  (*server)->Close(false);
}

TEST(Httpd, CloseCutsAConnectionWhoseInlineHandlerBlocks) {
  Gate gate;
  Runtime rt(kInline);
  auto server = Server::Listen(rt, "127.0.0.1", 0, Limits{}, Gated(gate));
  ASSERT_TRUE(server.ok());
  Answer cut;
  std::thread client([&] { cut = AskFor((*server)->Port(), "/block"); });
  EXPECT_TRUE(gate.WaitForInside(1));
  (*server)->Close(true);
  client.join();  // while the handler still holds the request
  gate.Open();
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.text, "");
}

TEST(Httpd, RunningOutOfDescriptorsPausesAcceptingOnly) {
  Runtime rt({.ioThreads = 1, .maxWorkers = 4});
  auto server = Server::Listen(rt, "127.0.0.1", 0, Limits{}, Hello());
  ASSERT_TRUE(server.ok());
  const uint16_t port = (*server)->Port();
  ASSERT_THAT(Ask(port), HasSubstr("hello"));
  // The client sees the end of its answer just before the server closes its
  // side: count once that connection is gone.
  ASSERT_TRUE(WaitUntil([&] { return (*server)->Connections() == 0; }));
  const size_t before = OpenDescriptors();

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = before + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Clients take the last descriptors; the server finds none to accept with.
  std::vector<int> clients;
  for (int fd; (fd = Connect(port)) >= 0;) clients.push_back(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(clients.empty());

  // With descriptors back, the waiting clients are accepted and served.
  for (int fd : clients) {
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  for (int fd : clients) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_GT(::poll(&p, 1, static_cast<int>(kDeadline.count())), 0);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), HasSubstr("hello"));
    ::close(fd);
  }
  EXPECT_THAT(Ask(port), HasSubstr("hello"));
  EXPECT_TRUE(WaitUntil([&] { return (*server)->Connections() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == before; }));
}

}  // namespace
}  // namespace velmora::httpd
