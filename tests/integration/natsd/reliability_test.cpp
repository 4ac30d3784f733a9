// The embedded server under load and against bad clients: no loss through
// wildcard subscriptions, a client that stops reading is cut alone, and
// garbage, oversized messages and too many subscriptions get the standard
// answer while the others carry on.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "lib/natsd/server.hpp"
#include "tests/integration/natsd/peers.hpp"

namespace velmora::msgtest {
namespace {

// Drives an in-process server through raw Conn sockets, with no client library between. This
// helper and client() report trouble with EXPECT, so the test goes on after it. Subscribers send a
// PING behind their SUB and wait for the PONG before anyone publishes, since a message that
// overtakes the SUB would not be delivered. The load test hands whole buffers to Counter, while
// the others mostly read line by line and use GetStats to see what the server did with its
// clients.
std::unique_ptr<natsd::Server> startServer(natsd::Options o = {}) {
  o.host = "127.0.0.1";
  o.port = 0;
  auto s = std::make_unique<natsd::Server>(o);
  s->Start();
  EXPECT_TRUE(s->ReadyForConnections(5s)) << s->StartError();
  return s;
}

// Connects, reads INFO, says CONNECT and waits for the PONG.
std::unique_ptr<Conn> client(uint16_t port) {
  auto c = std::make_unique<Conn>(port);
  EXPECT_TRUE(c->Ok());
  EXPECT_TRUE(c->LineStartingWith("INFO "));
  c->Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPING\r\n");
  EXPECT_TRUE(c->LineStartingWith("PONG"));
  return c;
}

// Counts MSG deliveries whose payload is "PUBLISHER SEQ", checking each
// publisher's sequence arrives complete and in order.
class Counter {
 public:
  // next_[p] is the sequence number expected next from publisher p, starting at 0.
  Counter(size_t publishers) : next_(publishers, 0) {}
  // Consumes whole messages from buf; false on a gap or disorder.
  bool Consume(std::string& buf) {
    // pos stands at the end of the last whole message. Everything before it is erased in one step
    // at the end, and an incomplete message stays for the next call.
    size_t pos = 0;
    for (;;) {
      size_t eol = buf.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::string_view line(buf.data() + pos, eol - pos);
      if (!line.starts_with("MSG ")) {
        pos = eol + 2;
        continue;
      }
      // The size is the last field of the line, so the search runs from the right.
      size_t sp = line.rfind(' ');
      size_t n = 0;
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), n);
      // A message takes its line, CRLF, n bytes and CRLF again. For "MSG load.7.x 1 4" with the
      // body "7 42" that is 8 bytes beyond the line. If some are still to come, nothing is counted
      // and the same line is parsed again later.
      if (buf.size() < eol + 2 + n + 2) break;
      std::string_view body(buf.data() + eol + 2, n);
      size_t space = body.find(' ');
      size_t who = 0, seq = 0;
      std::from_chars(body.data(), body.data() + space, who);
      std::from_chars(body.data() + space + 1, body.data() + body.size(), seq);
      // After "7 0" and "7 1" only "7 2" is accepted from publisher 7: "7 3" would be a gap and "7
      // 1" a repeat. On false the buffer is left as it was.
      if (who >= next_.size() || next_[who] != seq) return false;
      ++next_[who];
      ++total_;
      pos = eol + 2 + n + 2;
    }
    buf.erase(0, pos);
    return true;
  }
  size_t Total() const { return total_; }

 private:
  std::vector<size_t> next_;
  size_t total_ = 0;
};

TEST(NatsdLoad, HundredClientsThroughWildcardsLoseNothing) {
  constexpr size_t kClients = 100, kEach = 10000;
  auto server = startServer();
  auto star = client(server->Port());
  auto tail = client(server->Port());
  // A subject such as load.7.x matches both patterns, so each of the 1,000,000 messages must
  // arrive once at star and once at tail.
  star->Send("SUB load.*.x 1\r\nPING\r\n");
  tail->Send("SUB load.> 2\r\nPING\r\n");
  ASSERT_TRUE(star->LineStartingWith("PONG"));
  ASSERT_TRUE(tail->LineStartingWith("PONG"));

  std::atomic<size_t> published{0};
  std::vector<std::thread> publishers;
  for (size_t p = 0; p < kClients; ++p) {
    publishers.emplace_back([&, p] {
      auto c = client(server->Port());
      std::string batch;
      const std::string subject = "load." + std::to_string(p) + ".x";
      for (size_t i = 0; i < kEach; ++i) {
        std::string body = std::to_string(p) + " " + std::to_string(i);
        batch += "PUB " + subject + " " + std::to_string(body.size()) + "\r\n" + body + "\r\n";
      }
      batch += "PING\r\n";
      // The PING is behind all the PUBs on the same connection, so its PONG shows that the server
      // got through the whole batch.
      if (c->Send(batch) && c->LineStartingWith("PONG", 20s)) published += kEach;
    });
  }
  Counter a(kClients), b(kClients);
  bool inOrder = true;
  auto until = Clock::now() + 60s;
  // No ASSERT may stand between the start of the threads and their join: an early return would
  // destroy joinable threads and terminate the program.
  while ((a.Total() < kClients * kEach || b.Total() < kClients * kEach) && Clock::now() < until && inOrder) {
    // One thread serves both subscribers in turn with short waits, so neither is left unread for
    // long while publishers push.
    star->ReadSome(5ms);
    tail->ReadSome(5ms);
    inOrder = a.Consume(star->Buffer()) && b.Consume(tail->Buffer());
  }
  for (auto& t : publishers) t.join();
  EXPECT_TRUE(inOrder) << "a publisher's messages arrived out of order or with a gap";
  EXPECT_EQ(published.load(), kClients * kEach);
  EXPECT_EQ(a.Total(), kClients * kEach);
  EXPECT_EQ(b.Total(), kClients * kEach);
  // Cutting a slow subscriber would also lose messages, so this count must stay zero.
  EXPECT_EQ(server->GetStats().slowConsumers, 0u);
}

TEST(NatsdLoad, ClientThatStopsReadingIsCutAlone) {
  natsd::Options o;
  o.maxPending = 2 * 1024 * 1024;
  auto server = startServer(o);
  auto stalled = client(server->Port());
  // A small receive buffer leaves less room on the client's side, so the unread data piles up in
  // the server sooner.
  int small = 4096;
  ::setsockopt(stalled->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled->Send("SUB cue 1\r\nPING\r\n");
  ASSERT_TRUE(stalled->LineStartingWith("PONG"));
  auto reader = client(server->Port());
  reader->Send("SUB cue 1\r\nPING\r\n");
  ASSERT_TRUE(reader->LineStartingWith("PONG"));
  auto publisher = client(server->Port());

  constexpr size_t kMessages = 20000;
  constexpr size_t kChunk = 1000;  // 1 MB: the reader is never a whole pending limit behind
  std::atomic<size_t> got{0};
  std::thread pump([&] {
    const std::string body(1000, 'x');
    for (size_t sent = 0; sent < kMessages; sent += kChunk) {
      // The chunk at sent waits until got has reached sent - 1000, so at most 2000 messages are
      // under way. Each takes 1018 bytes as delivered (16 for the MSG line, 1000 of body, 2 for
      // CRLF), 2,036,000 together and just under the 2,097,152 of maxPending. The deadline lets
      // the pump finish even if the reader gets nothing.
      auto deadline = Clock::now() + 20s;
      while (sent > got.load() + kChunk && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      std::string batch;
      for (size_t i = 0; i < kChunk; ++i) batch += "PUB cue 1000\r\n" + body + "\r\n";
      publisher->Send(batch);
    }
    publisher->Send("PING\r\n");
  });
  auto until = Clock::now() + 60s;
  while (got.load() < kMessages && Clock::now() < until) {
    auto line = reader->Line(1s);
    if (!line) continue;
    if (line->starts_with("MSG ")) {
      // Takes the payload line, which would otherwise be read as the next header.
      reader->Line(1s);
      got.fetch_add(1);
    }
  }
  // The pump thread uses publisher and Conn has no lock, so the PONG may be read here only after
  // the join.
  pump.join();
  EXPECT_EQ(got.load(), kMessages) << "the reading client lost messages";
  EXPECT_TRUE(publisher->LineStartingWith("PONG", 10s)) << "the publisher was held up";
  EXPECT_GE(server->GetStats().slowConsumers, 1u);
  // What the stalled client still finds ends with the closed connection.
  size_t seen = 0;
  // The stalled client reads again only now, and its data is dropped as it comes; only the end of
  // the stream matters.
  EXPECT_TRUE(WaitUntil(
      [&] {
        bool open = stalled->ReadSome(100ms);
        seen += stalled->Buffer().size();
        stalled->Buffer().clear();
        return !open;
      },
      10s))
      << "read " << seen << " bytes without the end; clients " << server->GetStats().clients;
}

TEST(NatsdLoad, BadClientsGetTheStandardAnswerWhileOthersCarryOn) {
  auto server = startServer();
  auto sub = client(server->Port());
  sub->Send("SUB ok 1\r\nPING\r\n");
  ASSERT_TRUE(sub->LineStartingWith("PONG"));
  auto pub = client(server->Port());
  // Uses the same two connections throughout, so each success shows that they survived the bad
  // client before it. The body must not contain CRLF, because it is read back as one line.
  auto roundTrip = [&](const std::string& body) {
    pub->Send("PUB ok " + std::to_string(body.size()) + "\r\n" + body + "\r\n");
    auto m = sub->LineStartingWith("MSG ok 1");
    auto b = sub->Line();
    return m && b && *b == body;
  };
  ASSERT_TRUE(roundTrip("before"));

  {  // garbage
    auto c = client(server->Port());
    // The length is given because the literal contains a zero byte, at which the string would
    // otherwise stop.
    c->Send(std::string("\x16\x03\x01\x02\x00 not a protocol line\r\n", 27));
    EXPECT_EQ(c->LineStartingWith("-ERR"), "-ERR 'Unknown Protocol Operation'");
    EXPECT_TRUE(WaitUntil([&] { return !c->ReadSome(50ms); }, 3s));
  }
  ASSERT_TRUE(roundTrip("after garbage"));

  {  // a 100 MB message
    auto c = client(server->Port());
    // Only 1 MiB of the announced 100 MiB follows, so the refusal has to come from the size in the
    // PUB line.
    c->Send("PUB big 104857600\r\n");
    c->Send(std::string(1 << 20, 'x'));  // the start of the payload; may fail once the server closes
    EXPECT_EQ(c->LineStartingWith("-ERR"), "-ERR 'Maximum Payload Violation'");
    EXPECT_TRUE(WaitUntil([&] { return !c->ReadSome(50ms); }, 3s));
  }
  ASSERT_TRUE(roundTrip("after a big one"));

  {  // 10,000 subscriptions from one client
    auto c = client(server->Port());
    std::string subs;
    for (int i = 0; i < 10000; ++i) subs += "SUB many." + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    c->Send(subs + "PING\r\n");
    size_t refused = 0;
    // With verbose off an accepted SUB is silent, so each line before the PONG has to be a
    // refusal.
    for (;;) {
      auto line = c->Line(5s);
      ASSERT_TRUE(line) << "no PONG after the subscriptions";
      if (*line == "PONG") break;
      EXPECT_EQ(*line, "-ERR 'maximum subscriptions exceeded'");
      ++refused;
    }
    // The limit is read from the default options, so the test follows a change of it. It must stay
    // between 2 and 10000: sid 1, used below, belongs to the second SUB sent.
    EXPECT_EQ(refused, 10000u - natsd::Options{}.maxSubscriptions);
    c->Send("PUB many.1 2\r\nhi\r\n");
    EXPECT_TRUE(c->LineStartingWith("MSG many.1 1 2")) << "the client keeps its accepted subscriptions";
  }
  ASSERT_TRUE(roundTrip("after many subscriptions"));
  // The three bad clients closed at the end of their blocks, which leaves sub and pub. The server
  // notices a close with some delay, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return server->GetStats().clients == 2u; }));
}

TEST(NatsdLifecycle, PortInUseFailsReadinessAndShutdownIsPrompt) {
  auto first = startServer();
  natsd::Options o;
  o.host = "127.0.0.1";
  o.port = first->Port();
  natsd::Server second(o);
  second.Start();
  // The port is still held by first, so second has to report the failure through StartError.
  EXPECT_FALSE(second.ReadyForConnections(5s));
  EXPECT_NE(second.StartError().find("listen"), std::string::npos) << second.StartError();

  auto c = client(first->Port());
  auto t0 = Clock::now();
  // A client is still connected here, so this also checks that shutdown closes it and does not
  // wait for it to leave.
  first->Shutdown();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(WaitUntil([&] { return !c->ReadSome(50ms); }, 2s));
  EXPECT_FALSE(Accepts(o.port));
  first->Shutdown();  // again: nothing happens
}

TEST(NatsdLifecycle, ClientURLNamesTheHostAndTheBoundPort) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    natsd::Options o;
    o.host = host;
    o.port = 0;
    natsd::Server s(o);
    s.Start();
    if (!s.ReadyForConnections(5s)) {
      if (host == "::1") continue;  // no IPv6 loopback here
      FAIL() << s.StartError();
    }
    // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
    // port.
    const std::string shown = host == "::1" ? "[::1]" : host;
    EXPECT_EQ(s.ClientURL(), "nats://" + shown + ":" + std::to_string(s.Port()));
    s.Shutdown();
  }
}

}  // namespace
}  // namespace velmora::msgtest
