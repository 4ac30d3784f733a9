// net.tcp.client: keeps one TCP connection to a server alive; every message
// its framer completes is one input, and outputs are framed and sent on it.
#include <mutex>
#include <vector>

#include "internal/common/coerce.hpp"
#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/module/stream/stream-common.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.tcp.client";

std::vector<config::Param> params() {
  return {
      config::Param("host").String().Title("Host").Required(),
      config::Param("port").Integer().Title("Port").Minimum(1).Maximum(65535).Required(),
      stream::FramingParam(),
  };
}

const Error& errNotBytes() {
  static const Error e = Error::New("net.tcp.client is only able to output bytes");
  return e;
}

using Clock = std::chrono::steady_clock;

class TCPClient final : public ModuleBase, public OutputModule {
 public:
  // The name was resolved once, in New; a changed mapping is seen after the
  // next reconfiguration.
  TCPClient(config::ModuleConfig cfg, framer::Method framing, stream::Endpoint addr)
      : ModuleBase(std::move(cfg)), Addr(addr), framer_(framer::New(framing, stream::FramerOptions(logger_))) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    stream::WakeOnDone wake(ctx, waker_);
    std::vector<uint8_t> buffer(stream::kReadSize);
    while (!ctx.Done()) {
      auto conn = connection();
      if (!conn) {
        if (ctx.Done()) break;
        logger_.Error("connection error", {{"error", conn.error().Message()}});
        ctx.WaitFor(stream::kRetryPause);
        continue;
      }
      const auto since = Clock::now();
      readLoop(ctx, **conn, buffer);
      drop(*conn);
      // A message cut by the failure is not joined with the next connection's.
      framer_->Clear();
      if (ctx.Done()) break;
      // A server that takes connections and closes them at once would make
      // this a busy loop; a connection that held for a while is redialled
      // at once.
      const auto lived = Clock::now() - since;
      if (lived < stream::kRetryPause) {
        ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(stream::kRetryPause - lived));
      }
    }
    {
      std::lock_guard lock(connMu_);
      if (conn_) conn_->Close();
      conn_.reset();
    }
    EndStart();
    return Error();
  }

  Error Output(const Context&, const Value& payload) override {
    // Connecting comes first: without a server the dial error is the answer.
    auto conn = connection();
    if (!conn) return conn.error();
    auto bytes = GetAnyAsByteSlice(payload);
    if (!bytes) return errNotBytes();
    return (*conn)->Write(framer_->Encode(bytes->AsBytes()), stream::kWriteTimeout);
  }

  const stream::Endpoint Addr;

 private:
  std::shared_ptr<stream::Stream> current() {
    std::lock_guard lock(connMu_);
    if (conn_ && !conn_->Closed()) return conn_;
    return nullptr;
  }

  // Dials when there is no connection. Output and the start loop may both
  // ask; one dial runs at a time and the other then uses its connection.
  Result<std::shared_ptr<stream::Stream>> connection() {
    if (auto c = current()) return c;
    std::lock_guard dial(dialMu_);
    if (auto c = current()) return c;
    auto dialled = stream::DialTCP(Addr, waker_);
    std::lock_guard lock(connMu_);
    if (dialled) {
      conn_ = *dialled;
    } else {
      conn_.reset();
    }
    return dialled;
  }

  // Forgets the connection unless another one has taken its place already.
  void drop(const std::shared_ptr<stream::Stream>& conn) {
    conn->Close();
    std::lock_guard lock(connMu_);
    if (conn_ == conn) conn_.reset();
  }

  void readLoop(const Context& ctx, stream::Stream& conn, std::vector<uint8_t>& buffer) {
    while (!ctx.Done()) {
      auto r = conn.Read(buffer, std::chrono::milliseconds(-1));
      if (r.outcome != stream::ReadOutcome::Data) return;
      for (auto& message : framer_->Decode(std::span<const uint8_t>(buffer.data(), r.length))) {
        RouteIO* router = this->router();
        if (!router) {
          logger_.Error("input received but no router is configured");
          continue;
        }
        router->HandleInput(ctx, Id(), Value::OfBytes(std::move(message)));
      }
    }
  }

  // Read and Clear only from the start loop; Encode from any route task.
  const std::unique_ptr<framer::Framer> framer_;
  // Ends a pending dial or read when the module context ends.
  const std::shared_ptr<stream::Waker> waker_ = std::make_shared<stream::Waker>();
  std::mutex dialMu_;
  std::mutex connMu_;
  std::shared_ptr<stream::Stream> conn_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto host = config::RequireString(kType, cfg.Params, "host");
  if (!host) return host.error();
  auto port = config::RequireInt(kType, cfg.Params, "port");
  if (!port) return port.error();
  auto addr = stream::ResolveTCP(stream::HostPort(*host, *port));
  if (!addr) return addr.error();
  auto framing = config::RequireString(kType, cfg.Params, "framing");
  if (!framing) return framing.error();
  auto method = framer::ParseMethod(*framing);
  if (!method) return stream::UnknownFramingError(kType, *framing);
  return std::shared_ptr<Module>(std::make_shared<TCPClient>(cfg, *method, *addr));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "TCP Client", .Description = "", .ParamsSchema = config::ParamsSchema(params()), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
