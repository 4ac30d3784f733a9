// net.tcp.server: accepts TCP connections; every message a connection
// completes is one input, and an output goes to every open connection.
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/common/coerce.hpp"
#include "internal/module/stream/stream-common.hpp"
#include "base/waitgroup.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.tcp.server";
constexpr const char* kDefaultIP = "0.0.0.0";
// Every connection has a reader task of its own; past this many, a new
// connection is closed at once instead of exhausting the process.
constexpr size_t kMaxConnections = 1024;
// Out of descriptors or memory, accept fails at once again; a short pause
// keeps the loop from spinning until a connection goes.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

struct Params {
  int64_t Port = 0;
  // Each connection gets a framer of its own, so that the bytes of two
  // connections are never joined into one message.
  framer::Method Framing{};
  std::string IP;
  stream::Endpoint Addr;
};

const config::ParamTable<Params> kParams(
    kType, config::Int("port", &Params::Port).Title("Port").Minimum(1024).Maximum(65535).Required(),
    stream::Framing(kType, &Params::Framing), config::String("ip", &Params::IP).Title("IP").Default(kDefaultIP),
    net::ResolveRule(&Params::IP, &Params::Port, &Params::Addr, SOCK_STREAM));

const Error& errNotBytes() {
  static const Error e = Error::New("net.tcp.server is only able to output bytes");
  return e;
}

bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// What one connection has still to send. Its own task writes it, so that a
// peer that stops reading holds neither the other connections nor the
// route; past these bounds the peer is dropped.
constexpr size_t kOutboxMessages = 16384;
constexpr size_t kOutboxBytes = 4 * 1024 * 1024;

class Outbox {
 public:
  enum class Push { Queued, Full, Closed };
  Push Add(std::shared_ptr<const Bytes> message) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Push::Closed;
      // One message larger than the byte bound still goes when it is alone.
      if (queue_.size() >= kOutboxMessages || (!queue_.empty() && bytes_ + message->size() > kOutboxBytes)) {
        closed_ = true;
        cv_.notify_all();
        return Push::Full;
      }
      bytes_ += message->size();
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return Push::Queued;
  }
  // The next message; none once closed.
  std::shared_ptr<const Bytes> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return nullptr;
    auto m = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= m->size();
    return m;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const Bytes>> queue_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

struct Client {
  explicit Client(std::shared_ptr<stream::Stream> c) : conn(std::move(c)) {}
  const std::shared_ptr<stream::Stream> conn;
  Outbox outbox;
};

class TCPServer final : public ModuleBase, public OutputModule {
 public:
  TCPServer(config::ModuleConfig cfg, Params p) : ModuleBase(std::move(cfg)), Addr(p.Addr), Framing(p.Framing) {}

  Error Start(const Context& parent, RouteIO* router) override {
    // Counted from the very start, so that a Stop coming now waits for the
    // whole run.
    running_.Add();
    Context ctx = BeginStart(parent, router, SetUp::Later);
    stream::WakeOnDone wake(ctx, quit_);
    std::optional<stream::Listener> listener;
    {
      auto listening = stream::Listener::Listen(Addr);
      if (!listening) {
        running_.Done();
        return listening.error();
      }
      listener.emplace(std::move(listening).value());
    }
    SetUpDone();
    acceptLoop(ctx, *listener);
    // No new connections while the readers finish.
    listener.reset();
    readers_.Wait();
    EndStart();
    running_.Done();
    return Error();
  }

  // Also waits until the accept loop and every connection reader have ended.
  void Stop() override {
    ModuleBase::Stop();
    running_.Wait();
  }

  // Queues the bytes for every connection and returns; each connection's
  // own task writes them. A connection whose queue is full is dropped.
  Error Output(const Context&, const Value& payload) override {
    auto bytes = GetAnyAsByteSlice(payload);
    if (!bytes) return errNotBytes();
    auto message = std::make_shared<const Bytes>(bytes->AsBytes().begin(), bytes->AsBytes().end());
    std::vector<std::shared_ptr<Client>> full;
    {
      // Exclusive: every connection gets the outputs in one order.
      std::unique_lock lock(connectionsMu_);
      for (const auto& client : connections_) {
        if (client->outbox.Add(message) == Outbox::Push::Full) full.push_back(client);
      }
    }
    std::string report;
    for (const auto& client : full) {
      const std::string remote = client->conn->Remote().String();
      logger_.Warn("net.tcp.server client is not reading, dropping the connection",
                   {{"remoteAddr", remote}, {"queuedMessages", static_cast<uint64_t>(kOutboxMessages)}});
      client->conn->Close();  // its reader removes it
      report += "write tcp " + remote + ": send queue full, connection dropped\n";
    }
    if (report.empty()) return Error();
    return Error::New("net.tcp.server error during output: " + report);
  }

  const stream::Endpoint Addr;
  const framer::Method Framing;

 private:
  void acceptLoop(const Context& ctx, const stream::Listener& listener) {
    for (;;) {
      auto accepted = listener.Accept(*quit_);
      if (accepted.outcome == stream::Listener::Outcome::Woken) return;
      if (accepted.outcome == stream::Listener::Outcome::Failed) {
        if (quit_->Signalled()) return;
        logger_.Debug("problem with listener", {{"error", accepted.error.Message()}});
        if (resourceShortage(accepted.errnum)) ctx.WaitFor(kAcceptErrorPause);
        continue;
      }
      if (activeReaders_.load() >= kMaxConnections) {
        logger_.Warn("connection limit reached, closing new connection",
                     {{"remoteAddr", accepted.remote.String()}, {"limit", static_cast<uint64_t>(kMaxConnections)}});
        continue;  // the descriptor closes here
      }
      auto conn = stream::AcceptedStream(std::move(accepted), quit_);
      readers_.Add();
      activeReaders_.fetch_add(1);
      try {
        std::thread([this, ctx, conn]() mutable {
          handleClient(ctx, std::move(conn));
          activeReaders_.fetch_sub(1);
          readers_.Done();
        }).detach();
      } catch (const std::system_error& e) {
        activeReaders_.fetch_sub(1);
        readers_.Done();
        logger_.Error("unable to serve connection", {{"remoteAddr", conn->Remote().String()}, {"error", e.what()}});
      }
    }
  }

  void handleClient(const Context& ctx, std::shared_ptr<stream::Stream> conn) {
    auto client = std::make_shared<Client>(conn);
    const std::string remote = conn->Remote().String();
    std::thread writer;
    try {
      writer = std::thread([this, client, remote] { writeLoop(*client, remote); });
    } catch (const std::system_error& e) {
      logger_.Error("unable to serve connection", {{"remoteAddr", remote}, {"error", e.what()}});
      conn->Close();
      return;
    }
    {
      std::unique_lock lock(connectionsMu_);
      connections_.push_back(client);
    }
    logger_.Debug("net.tcp.server connection accepted", {{"remoteAddr", remote}});
    readLoop(ctx, *conn, remote);
    conn->Close();
    remove(*client);
    client->outbox.Close();
    writer.join();
  }

  void readLoop(const Context& ctx, stream::Stream& conn, const std::string& remote) {
    auto framer = framer::New(Framing, stream::FramerOptions(logger_, remote));
    std::array<uint8_t, stream::kReadSize> buffer{};
    while (!quit_->Signalled()) {
      auto r = conn.Read(buffer, stream::kReadDeadline);
      if (r.outcome == stream::ReadOutcome::Timeout) continue;
      if (r.outcome == stream::ReadOutcome::Data) {
        for (auto& message : framer->Decode(std::span<const uint8_t>(buffer.data(), r.length))) {
          deliver(ctx, std::move(message));
        }
        continue;
      }
      if (r.outcome == stream::ReadOutcome::Reset) {
        logger_.Debug("connection reset", {{"remoteAddr", remote}});
      } else if (r.outcome == stream::ReadOutcome::Eof) {
        logger_.Debug("stream ended", {{"remoteAddr", remote}});
      }
      return;  // also Closed: quit, a failed write or a full queue
    }
  }

  // The connection's own writer: one message after the other, each within
  // the write time limit; a failed write ends the connection.
  void writeLoop(Client& client, const std::string& remote) {
    while (auto message = client.outbox.Next()) {
      if (Error err = client.conn->Write(*message, stream::kWriteTimeout)) {
        logger_.Warn("net.tcp.server write failed, dropping the connection", {{"remoteAddr", remote}, {"error", err}});
        client.conn->Close();
        client.outbox.Close();
        return;
      }
    }
  }

  void deliver(const Context& ctx, Bytes message) {
    RouteIO* r = router();
    if (!r) {
      logger_.Error("input received but no router is configured");
      return;
    }
    r->HandleInput(ctx, Id(), Value::OfBytes(std::move(message)));
  }

  // The first entry that is this connection; the others keep their order.
  void remove(const Client& client) {
    std::unique_lock lock(connectionsMu_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == &client) {
        connections_.erase(it);
        return;
      }
    }
  }

  // Signalled when the module context ends; every wait of the accept loop
  // and the readers includes it.
  const std::shared_ptr<stream::Waker> quit_ = std::make_shared<stream::Waker>();
  WaitGroup running_;
  WaitGroup readers_;
  std::atomic<size_t> activeReaders_{0};
  std::vector<std::shared_ptr<Client>> connections_;
  std::shared_mutex connectionsMu_;
};

const bool registered = RegisterModule<TCPServer>("TCP Server", kParams);

}  // namespace

}  // namespace velmora::module
