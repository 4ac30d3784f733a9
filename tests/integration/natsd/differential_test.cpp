// The embedded server answers raw protocol sessions line for line as the
// Debian nats-server does (INFO compared by its stable fields).
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/json/json.hpp"
#include "lib/natsd/server.hpp"
#include "tests/integration/natsd/peers.hpp"

namespace velmora::msgtest {
namespace {

// What one session gets back, a line at a time; "<EOF>" when the server
// closed the connection.
std::vector<std::string> runSession(uint16_t port, const std::string& script) {
  // The result is made to be compared between two servers, so what differs by nature is reduced to
  // a stable form first. A failed connection or a first line that is no INFO gives a one-element
  // result, which cannot equal that of a session that went normally.
  std::vector<std::string> got;
  Conn c(port);
  if (!c.Ok()) return {"<no connection>"};
  auto info = c.Line();
  if (!info || !info->starts_with("INFO ")) return {"<no INFO>"};
  auto v = json::Decode(info->substr(5));
  std::string norm = "INFO";
  // An INFO whose JSON does not decode to a map stays the bare word INFO, so it differs from that
  // of a server whose JSON does.
  if (v && v->Is(Kind::Map)) {
    for (const char* key : {"proto", "headers", "max_payload", "client_ip", "host"}) {
      const Value* f = v->AsMap().Find(key);
      // A missing field is written as "-" and one that fails to encode as "?", so a field that
      // only one server sends shows up as a difference instead of being passed over.
      auto text = f ? json::Encode(*f) : Result<std::string>(std::string("-"));
      norm += std::string(" ") + key + "=" + (text ? *text : "?");
    }
    // The two servers listen on different ports, so the raw numbers would not match. What is
    // compared is whether INFO names the port that was dialled.
    const Value* p = v->AsMap().Find("port");
    norm += (p && p->Is(Kind::Float64) && p->AsFloat64() == port) ? " port=own" : " port=other";
    // Each server has its own values for these two, so only their presence counts.
    for (const char* key : {"server_id", "version"}) norm += v->AsMap().Contains(key) ? std::string(" +") + key : "";
  }
  got.push_back(norm);
  // The whole script goes out before any answer is read. The result is ignored, as a server that
  // hangs up halfway shows in the lines collected below.
  c.Send(script);
  // Every line that starts with PING (in any case) is answered.
  size_t pings = 0;
  // The step moves pos just past the next line feed. When there is none, find gives npos, and npos
  // + 1 wraps to 0, which would start the count again from the top; the break at the end of the
  // body prevents that.
  for (size_t pos = 0; pos < script.size(); pos = script.find('\n', pos) + 1) {
    // Takes the first four characters after each line feed, payload lines included. PINGPONG
    // counts, a PING behind a space does not, and the script ping, pong, PONG, +OK, PING yields 2.
    std::string head = script.substr(pos, 4);
    for (char& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (head == "PING") ++pings;
    if (script.find('\n', pos) == std::string::npos) break;
  }
  size_t pongs = 0;
  // Two seconds is the limit for a session that neither closes nor answers its PINGs. A script
  // without a PING has no other end than this or the closed connection.
  auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    auto line = c.Line(20ms);
    if (line) {
      got.push_back(*line);
      // The last expected PONG cuts the remaining time to 30 ms, enough to catch a late line or a
      // close without spending the full two seconds on each session.
      if (*line == "PONG" && ++pongs == pings) until = std::min(until, Clock::now() + 30ms);
      continue;
    }
    // Reached only when no whole line is left in the buffer, because Line hands out buffered lines
    // even after the stream has ended. So the "<EOF>" mark comes after everything the server said,
    // with an unterminated rest just before it.
    if (c.Eof()) {
      if (!c.Buffer().empty()) got.push_back("<partial> " + c.Buffer());
      got.push_back("<EOF>");
      break;
    }
    // A silence of 20 ms after the last PONG ends the session early.
    if (pings > 0 && pongs == pings) break;
  }
  return got;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

// Each script runs on a connection of its own and carries no expected answer: the reference server
// supplies it. Sizes inside a script must be counted by hand. In "HPUB foo 18 20" the header block
// is 10 bytes for NATS/1.0 and CRLF, 6 for "A: b" and CRLF and 2 for the blank line, 18 in all;
// "hi" makes the total 20. Some scripts announce wrong sizes on purpose.
const std::vector<std::string> kSessions = {
    // Defaults before CONNECT: verbose and pedantic.
    "PING\r\n",
    "SUB foo 1\r\nPUB foo 2\r\nhi\r\nUNSUB 1\r\nPING\r\n",
    "CONNECT {\"verbose\":true}\r\nPING\r\nSUB foo 1\r\nPUB foo 2\r\nhi\r\nUNSUB 1\r\nPING\r\n",
    "CONNECT {\"headers\":true}\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nCONNECT {\"verbose\":true}\r\nPING\r\nSUB a 1\r\nPING\r\n",
    "CONNECT   {\"verbose\":false}\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"protocol\":1,\"lang\":\"x\",\"name\":\"n\",\"unknown\":5}\r\nPING\r\n",
    "CONNECT {bad json\r\nPING\r\n",
    "CONNECT\r\nPING\r\n",
    "CONNECT {\"verbose\":\"yes\"}\r\nPING\r\n",
    // Unknown operations and broken lines.
    "FOO\r\n",
    "\r\nPING\r\n",
    " PING\r\n",
    "PIN\r\n",
    "PUBX a 0\r\n",
    "MSG a 1 0\r\n\r\nPING\r\n",
    "UNSUB\r\nPING\r\n",
    "ping\r\npong\r\nPONG\r\n+OK\r\nPING\r\n",
    "PINGPONG\r\n",
    "-ERR 'x'\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nINFO {}\r\nPING\r\n",
    // Arguments.
    "CONNECT {\"verbose\":false}\r\nSUB\tfoo\t\t1\r\nPUB  foo   1\r\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB a 1 \r\nPUB a  0 \r\n\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPING\nPUB foo 1\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB foo 1\r\nx\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB foo 3\r\nabcdef\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB foo\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB foo x\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB foo -1\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB a b c 1\r\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB a b c 1\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB 1\r\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB a 00001\r\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB a 99999999999999999999\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo x\r\nUNSUB x\r\nUNSUB 99\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nUNSUB 1 2 3\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB a 1\r\nPUB a 5\r\nhello\r\n\r\nPING\r\n",
    // Sizes.
    "PUB foo 2000000\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB a 1048577\r\n",
    "CONNECT {\"verbose\":false,\"headers\":true}\r\nHPUB foo 2000000 2000000\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB " + std::string(4094, 'a') + " 0\r\n\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB " + std::string(4095, 'a') + " 0\r\n\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB " + std::string(5000, 'a') + " 1\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nPUB a 0\r\n\r\nPING" + std::string(5000, 'x') + "\r\n",
    // Subjects.
    "CONNECT {\"verbose\":true,\"pedantic\":true}\r\nSUB foo..bar 1\r\nSUB foo.* 2\r\nPUB foo.* 1\r\nx\r\nPUB foo 1\r\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":true}\r\nSUB .foo 1\r\nSUB foo. 2\r\nSUB . 3\r\nSUB >.a 4\r\nSUB a.>.b 5\r\nSUB > 6\r\nSUB * 7\r\n"
    "SUB foo> 8\r\nSUB f*o 9\r\nSUB a.b> 10\r\nPING\r\n",
    "CONNECT {\"verbose\":true,\"pedantic\":true}\r\nPUB .foo 0\r\n\r\nPUB a..b 0\r\n\r\nPUB > 0\r\n\r\nPUB a.* 0\r\n\r\n"
    "PUB foo> 0\r\n\r\nPUB f*o 0\r\n\r\nPING\r\n",
    "CONNECT {\"verbose\":true,\"pedantic\":false}\r\nSUB foo bad.* 1\r\nPUB foo bad.* 1\r\nx\r\nPUB foo.> 1\r\nx\r\nPUB a..b 0\r\n\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB a.> 1\r\nSUB a.*.c 2\r\nSUB * 3\r\nSUB a.b.c 4\r\nSUB a.*.* 5\r\nSUB > 6\r\n"
    "PUB a.b.c 1\r\nx\r\nPUB a 0\r\n\r\nPUB b.c 0\r\n\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo q.* 1\r\nSUB foo a..b 2\r\nPUB foo 1\r\nx\r\nPING\r\n",
    // Subscriptions.
    "CONNECT {\"verbose\":false}\r\nSUB foo 1\r\nUNSUB 1 1\r\nPUB foo 1\r\na\r\nPUB foo 1\r\nb\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo 1\r\nPUB foo 1\r\na\r\nUNSUB 1 1\r\nPUB foo 1\r\nb\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo 1\r\nUNSUB 1 3\r\nPUB foo 1\r\na\r\nPUB foo 1\r\nb\r\nPUB foo 1\r\nc\r\nPUB foo 1\r\nd\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo 1\r\nUNSUB 1 x\r\nPUB foo 1\r\na\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo 1\r\nSUB foo 1\r\nPUB foo 1\r\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":false}\r\nSUB foo g 1\r\nPUB foo r 1\r\na\r\nSUB bar 2\r\nPUB bar 1\r\nb\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"echo\":false}\r\nSUB foo 1\r\nPUB foo 1\r\nx\r\nPING\r\n",
    "CONNECT {\"verbose\":true}\r\nSUB foo bad.* 1\r\nPUB foo bad.* 1\r\nx\r\nPING\r\n",
    // Headers.
    "HPUB foo 12 14\r\nNATS/1.0\r\n\r\nhi\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"headers\":false}\r\nSUB foo 1\r\nHPUB foo 18 20\r\nNATS/1.0\r\nA: b\r\n\r\nhi\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"headers\":true}\r\nSUB foo 1\r\nHPUB foo 18 20\r\nNATS/1.0\r\nA: b\r\n\r\nhi\r\n"
    "HPUB foo r 12 12\r\nNATS/1.0\r\n\r\n\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"headers\":true}\r\nSUB foo 1\r\nHPUB foo 0 2\r\nhi\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"headers\":true}\r\nHPUB foo 20 12\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"headers\":true}\r\nHPUB foo 12\r\nPING\r\n",
    "CONNECT {\"verbose\":false,\"headers\":true,\"no_responders\":true}\r\nSUB inbox 1\r\nPUB nobody inbox 1\r\nx\r\n"
    "SUB svc 2\r\nPUB svc inbox 1\r\ny\r\nPING\r\n",
};

// A message that matches several subscriptions of one client reaches them
// in no promised order (nats-server's own order varies from run to run), so
// each run of consecutive MSG deliveries is compared as a set.
std::vector<std::string> deliveriesInOrder(std::vector<std::string> lines) {
  for (size_t i = 0; i < lines.size();) {
    // A MSG line is handled only together with the payload line after it, so one that ends the
    // list stays where it is. HMSG lines do not match the prefix and keep their place too.
    if (lines[i].rfind("MSG ", 0) != 0 || i + 1 >= lines.size()) {
      i++;
      continue;
    }
    size_t j = i;
    std::vector<std::pair<std::string, std::string>> run;
    // Collects header and payload pairs until another kind of line comes. This relies on payloads
    // that contain no CRLF; an empty payload still gives an empty line, so the step of two holds.
    // The run may span several publishes, whose order across different delivery lines is then not
    // compared.
    while (j + 1 < lines.size() && lines[j].rfind("MSG ", 0) == 0) {
      run.emplace_back(lines[j], lines[j + 1]);
      j += 2;
    }
    // By delivery line only: one subscription's messages keep their order.
    std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < run.size(); k++) {
      lines[i + 2 * k] = run[k].first;
      lines[i + 2 * k + 1] = run[k].second;
    }
    // The check at the top of the loop guarantees at least one pair, so j is beyond i and the loop
    // moves on.
    i = j;
  }
  return lines;
}

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NatsServerProcess::Available()) GTEST_SKIP() << "nats-server is not installed";
  }
  // Wants both servers started by the caller. The ASSERTs leave only this method, not the test
  // that called it, so code after the call still runs.
  void compare(NatsServerProcess& ref, natsd::Server& ours, const std::vector<std::string>& sessions) {
    ASSERT_TRUE(ref.Ready());
    ASSERT_TRUE(ours.ReadyForConnections(5s)) << ours.StartError();
    // Each script runs against the reference first and then against the embedded server, one
    // connection at a time. A mismatch is recorded with EXPECT, so one run reports every session
    // that differs.
    for (const auto& script : sessions) {
      auto want = deliveriesInOrder(runSession(ref.Port(), script));
      auto got = deliveriesInOrder(runSession(ours.Port(), script));
      // Some scripts hold subjects of thousands of characters, so the message shows the first 300
      // only.
      EXPECT_EQ(got, want) << "session: " << (script.size() > 300 ? script.substr(0, 300) + "..." : script)
                           << "\nnats-server:\n"
                           << join(want) << "natsd:\n"
                           << join(got);
    }
  }
};

TEST_F(Differential, SessionsAnswerAsNatsServer) {
  NatsServerProcess ref;
  natsd::Options o;
  o.host = "127.0.0.1";
  // Port 0 leaves the choice to the system; compare asks Port() for the result once the server is
  // ready.
  o.port = 0;
  natsd::Server ours(o);
  ours.Start();
  compare(ref, ours, kSessions);
}

TEST_F(Differential, SubscriptionLimitAnswersAsNatsServer) {
  const std::string dir = testing::TempDir();
  testing::WriteFile(dir + "/limits.conf", "max_subscriptions: 3\n");
  // The limit in this file and maxSubscriptions below must be the same number, or the two servers
  // would be asked different questions.
  NatsServerProcess ref({"-c", dir + "/limits.conf"});
  natsd::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.maxSubscriptions = 3;
  natsd::Server ours(o);
  ours.Start();
  // Three SUBs fill the limit and "SUB d 4" is one too many. "SUB a 1" then repeats a sid already
  // in use, and UNSUB 1 gives one up before "SUB f 6". The PUB to f shows whether that last one
  // took hold, and verbose mode makes the other answers visible.
  compare(ref, ours,
          {"CONNECT {\"verbose\":true}\r\nSUB a 1\r\nSUB b 2\r\nSUB c 3\r\nSUB d 4\r\nSUB a 1\r\nUNSUB 1\r\nSUB f 6\r\n"
           "PUB f 1\r\nx\r\nPING\r\n"});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::msgtest
