// net.udp.client: sends each output payload as one datagram to a remote
// address. It never reads; replies go nowhere.
#include "internal/module/module.hpp"
#include "internal/module/net/udp-socket.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.udp.client";

struct Params {
  std::string Host;
  int64_t Port = 0;
  udp::Endpoint Addr;
};

// The resolve step stands after the host and port rows because it reads both to fill Addr.
const config::ParamTable<Params> kParams(kType, config::String("host", &Params::Host).Title("Host").Required(),
                                 config::Int("port", &Params::Port).Title("Port").Minimum(1).Maximum(65535).Required(),
                                 net::ResolveRule(&Params::Host, &Params::Port, &Params::Addr, SOCK_DGRAM));

// Function-local statics: each Error is built on first use and then shared by all clients of this
// type.
const Error& errNotBytes() {
  static const Error e = Error::New("net.udp.client is only able to output bytes");
  return e;
}
const Error& errNotSetUp() {
  static const Error e = Error::New("net.udp.client client is not setup");
  return e;
}

// Start opens the connection and holds it until the context ends; Output goes through the same
// conn_, so sending and closing meet in udp::Sender.
class UDPClient final : public ModuleBase, public OutputModule {
 public:
  UDPClient(config::ModuleConfig cfg, Params p) : ModuleBase(std::move(cfg)), Addr(p.Addr) {}

  Error SetupConn() {
    auto conn = udp::Dial(Addr);
    if (!conn) return conn.error();
    conn_.Open(std::move(conn).value());
    return Error();
  }

  Error Start(const Context& parent, RouteIO* router) override {
    // Setup is reported separately by SetUpDone, which is reached only once the connection is
    // open; a failed dial returns before it.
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

  Error Output(const Context&, const Value& payload) override { return conn_.Send(payload); }

  const udp::Endpoint Addr;

 private:
  // The sender gets this module's own error texts, so its failures name the module type.
  udp::Sender conn_{errNotBytes(), errNotSetUp()};
};

const bool registered = RegisterModule<UDPClient>("UDP Client", kParams);

}  // namespace

}  // namespace velmora::module
