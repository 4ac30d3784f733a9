// net.tcp.server: accepts TCP connections; every message a connection
// completes is one input, and an output goes to every open connection.
#include <array>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/common/coerce.hpp"
#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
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

std::vector<config::Param> params() {
  return {
      config::Param("ip").String().Title("IP").Default(kDefaultIP),
      config::Param("port").Integer().Title("Port").Minimum(1024).Maximum(65535).Required(),
      stream::FramingParam(),
  };
}

const Error& errNotBytes() {
  static const Error e = Error::New("net.tcp.server is only able to output bytes");
  return e;
}

bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

class TCPServer final : public ModuleBase, public OutputModule {
 public:
  TCPServer(config::ModuleConfig cfg, stream::Endpoint addr, framer::Method framing)
      : ModuleBase(std::move(cfg)), Addr(addr), Framing(framing) {}

  Error Start(const Context& parent, RouteIO* router) override {
    // Counted from the very start, so that a Stop coming now waits for the
    // whole run.
    running_.Add();
    Context ctx = BeginStart(parent, router);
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

  Error Output(const Context&, const Value& payload) override {
    auto bytes = GetAnyAsByteSlice(payload);
    if (!bytes) return errNotBytes();
    std::string report;
    {
      // Exclusive: outputs do not interleave, and no connection leaves the
      // list in the middle of one.
      std::unique_lock lock(connectionsMu_);
      for (const auto& conn : connections_) {
        if (Error err = conn->Write(bytes->AsBytes(), stream::kWriteTimeout)) {
          report += err.Message();
          report += '\n';
        }
      }
    }
    if (report.empty()) return Error();
    return Error::New("net.tcp.server error during output: " + report);
  }

  const stream::Endpoint Addr;
  // Each connection gets a framer of its own, so that the bytes of two
  // connections are never joined into one message.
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
    {
      std::unique_lock lock(connectionsMu_);
      connections_.push_back(conn);
    }
    const std::string remote = conn->Remote().String();
    logger_.Debug("net.tcp.server connection accepted", {{"remoteAddr", remote}});
    auto framer = framer::New(Framing, stream::FramerOptions(logger_, remote));
    std::array<uint8_t, stream::kReadSize> buffer{};
    while (!quit_->Signalled()) {
      auto r = conn->Read(buffer, stream::kReadDeadline);
      if (r.outcome == stream::ReadOutcome::Timeout) continue;
      if (r.outcome == stream::ReadOutcome::Data) {
        for (auto& message : framer->Decode(std::span<const uint8_t>(buffer.data(), r.length))) {
          deliver(ctx, std::move(message));
        }
        continue;
      }
      if (r.outcome == stream::ReadOutcome::Closed) break;  // quit, or closed by a failed write
      remove(*conn);
      if (r.outcome == stream::ReadOutcome::Reset) {
        logger_.Debug("connection reset", {{"remoteAddr", remote}});
      } else if (r.outcome == stream::ReadOutcome::Eof) {
        logger_.Debug("stream ended", {{"remoteAddr", remote}});
      }
      conn->Close();
      return;
    }
    conn->Close();
    remove(*conn);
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
  void remove(const stream::Stream& conn) {
    std::unique_lock lock(connectionsMu_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == &conn) {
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
  std::vector<std::shared_ptr<stream::Stream>> connections_;
  std::shared_mutex connectionsMu_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto port = config::RequireInt(kType, cfg.Params, "port");
  if (!port) return port.error();
  auto framing = config::RequireString(kType, cfg.Params, "framing");
  if (!framing) return framing.error();
  auto method = framer::ParseMethod(*framing);
  if (!method) return stream::UnknownFramingError(kType, *framing);
  auto ip = config::OptionalString(kType, cfg.Params, "ip", kDefaultIP);
  if (!ip) return ip.error();
  auto addr = stream::ResolveTCP(stream::HostPort(*ip, *port));
  if (!addr) return addr.error();
  return std::shared_ptr<Module>(std::make_shared<TCPServer>(cfg, *addr, *method));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "TCP Server", .Description = "", .ParamsSchema = config::ParamsSchema(params()), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
