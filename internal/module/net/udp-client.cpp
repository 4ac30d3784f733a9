// net.udp.client: sends each output payload as one datagram to a remote
// address. It never reads; replies go nowhere.
#include "internal/common/coerce.hpp"
#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/module/net/udp-socket.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.udp.client";

std::vector<config::Param> params() {
  return {
      config::Param("host").String().Title("Host").Required(),
      config::Param("port").Integer().Title("Port").Minimum(1).Maximum(65535).Required(),
  };
}

const Error& errNotBytes() {
  static const Error e = Error::New("net.udp.client is only able to output bytes");
  return e;
}
const Error& errNotSetUp() {
  static const Error e = Error::New("net.udp.client client is not setup");
  return e;
}

class UDPClient final : public ModuleBase, public OutputModule {
 public:
  // The name was resolved once, in New; a changed mapping is seen after the
  // next reconfiguration.
  UDPClient(config::ModuleConfig cfg, udp::Endpoint addr) : ModuleBase(std::move(cfg)), Addr(addr) {}

  Error SetupConn() {
    auto conn = udp::Dial(Addr);
    if (!conn) return conn.error();
    conn_.Open(std::move(conn).value());
    return Error();
  }

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router, SetUp::Later);
    if (Error err = SetupConn()) return err;
    SetUpDone();
    ctx.Wait();
    EndStart();
    // The connection stays in place: an Output after this gets the
    // closed-connection error.
    conn_.Close();
    return Error();
  }

  Error Output(const Context&, const Value& payload) override {
    auto bytes = GetAnyAsByteSlice(payload);
    if (!bytes) return errNotBytes();
    return conn_.Send(bytes->AsBytes(), errNotSetUp());
  }

  const udp::Endpoint Addr;

 private:
  udp::Sender conn_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto host = config::RequireString(kType, cfg.Params, "host");
  if (!host) return host.error();
  auto port = config::RequireInt(kType, cfg.Params, "port");
  if (!port) return port.error();
  auto addr = udp::Resolve(udp::HostPort(*host, *port));
  if (!addr) return addr.error();
  return std::shared_ptr<Module>(std::make_shared<UDPClient>(cfg, *addr));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "UDP Client", .Description = "", .ParamsSchema = config::ParamsSchema(params()), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
