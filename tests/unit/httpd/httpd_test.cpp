// The HTTP layer when resources run out: no worker to be had, no descriptor
// to accept with. The accept loop goes on and no descriptor is left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// One request on a new connection; the whole answer, until the server closes.
std::string Ask(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return "";
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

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

TEST(Httpd, NoWorkerToBeHadAnswers503AndKeepsAccepting) {
  const size_t before = OpenDescriptors();
  {
    Runtime rt({.ioThreads = 1, .maxWorkers = 0});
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

TEST(Httpd, RunningOutOfDescriptorsPausesAcceptingOnly) {
  Runtime rt({.ioThreads = 1, .maxWorkers = 4});
  auto server = Server::Listen(rt, "127.0.0.1", 0, Limits{}, Hello());
  ASSERT_TRUE(server.ok());
  const uint16_t port = (*server)->Port();
  ASSERT_THAT(Ask(port), HasSubstr("hello"));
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
