// nats.server: an embedded NATS server (lib/natsd) for NATS clients of this
// program and others; it hands nothing to the router.
#include <mutex>

#include "internal/config/param-table.hpp"
#include "internal/module/module.hpp"
#include "internal/module/net/net-address.hpp"
#include "lib/natsd/server.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "nats.server";
// The longest Start waits for the embedded server to accept connections before it gives up.
constexpr auto kReadyWithin = std::chrono::seconds(5);

struct Params {
  // The same defaults as in the table below; keep the two in step.
  int64_t Port = 4222;
  std::string Ip = "0.0.0.0";
};

const config::ParamTable<Params> kParams(
    kType, config::Int("port", &Params::Port).Title("Port").Default(4222).Minimum(1024).Maximum(65535),
    config::String("ip", &Params::Ip).Title("IP").Default("0.0.0.0"));

// Start creates the server and waits, while Stop may come from another thread; server_ under mu_
// is where they meet.
class NATSServer final : public ModuleBase {
 public:
  NATSServer(config::ModuleConfig cfg, std::string ip, int64_t port)
      : ModuleBase(std::move(cfg)), Ip(std::move(ip)), Port(port) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    natsd::Options o;
    o.host = Ip;
    // Lossless, since the table limits the port to 1024 through 65535.
    o.port = static_cast<uint16_t>(Port);
    auto server = std::make_shared<natsd::Server>(o);
    {
      std::lock_guard lock(mu_);
      // Stored before the server starts, so that Stop can also reach it during the wait for
      // readiness.
      server_ = server;
    }
    server->Start();
    if (!server->ReadyForConnections(kReadyWithin)) {
      // The detailed reason goes only to the debug log; the caller gets the fixed text below.
      logger_.Debug("embedded server did not get ready", {{"reason", server->StartError()}});
      shutdown();
      return Error::New("nats.server failed to start");
    }
    logger_.Info("NATS server started", {{"client_url", server->ClientURL()}});
    ctx.Wait();
    EndStart();
    shutdown();
    return Error();
  }

  // Also shuts the server down at once, not only when Start gets to it.
  void Stop() override {
    ModuleBase::Stop();
    std::lock_guard lock(mu_);
    // server_ stays set here, so Start's own shutdown() calls Shutdown on the same server again;
    // Shutdown has to accept a second call.
    if (server_) server_->Shutdown();
  }

  const std::string Ip;
  const int64_t Port;

 private:
  void shutdown() {
    std::shared_ptr<natsd::Server> s;
    {
      std::lock_guard lock(mu_);
      // Moving the pointer out under the lock empties server_, so a later Stop finds nothing to
      // do, and Shutdown then runs without mu_ held.
      s = std::move(server_);
    }
    if (s) s->Shutdown();
  }
  std::mutex mu_;
  std::shared_ptr<natsd::Server> server_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto p = kParams.Read(cfg.Params);
  if (!p) return p.error();
  // Resolved only as a check, so that a bad address fails when the module is made rather than in
  // Start. The result is discarded and the server gets the configured text.
  auto addr = net::Resolve(net::HostPort(p->Ip, p->Port), SOCK_STREAM);
  if (!addr) return addr.error();
  return std::shared_ptr<Module>(std::make_shared<NATSServer>(cfg, p->Ip, p->Port));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "NATS Server", .Description = "", .ParamsSchema = kParams.Schema(), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
