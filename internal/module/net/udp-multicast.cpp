// net.udp.multicast: a member of a multicast group. Every non-empty
// datagram of the group is one input; output payloads go to the group.
//
// Output sends to the group address and port, from a second socket that is
// connected to the group on the interface the group was joined on. The
// listening socket is bound to the group address, which cannot be a source
// address, and a socket of its own gives our datagrams a source address no
// other member has: the receive loop drops what comes from it, so the
// module never hears its own output (which would loop any route from this
// module back into it), while other members on this machine still do.
// Datagrams longer than the 2048-byte buffer are cut to it and logged at
// warn level, as in net.udp.server.
#include <vector>

#include "internal/metrics/metrics.hpp"
#include "internal/module/module.hpp"
#include "internal/module/net/udp-socket.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.udp.multicast";
constexpr size_t kBufferSize = 2048;
// As net.udp.server's.
constexpr int64_t kDefaultReceiveBufferSize = 4 * 1024 * 1024;
constexpr int64_t kMaxReceiveBufferSize = 1024 * 1024 * 1024;

struct Params {
  std::string IP;
  int64_t Port = 0;
  int64_t ReceiveBufferSize = 0;
  bool ReuseAddress = false;
  udp::Endpoint Addr;  // the group address and port
};

const config::ParamTable<Params> kParams(
    kType, config::String("ip", &Params::IP).Title("IP").Required(),
    config::Int("port", &Params::Port).Title("Port").Minimum(1024).Maximum(65535).Required(),
    net::ResolveRule(&Params::IP, &Params::Port, &Params::Addr, SOCK_DGRAM),
    config::Int("receiveBufferSize", &Params::ReceiveBufferSize)
        .Title("Receive Buffer Size")
        .Description("Bytes the system may queue for the socket (0: the system default), capped by the system limit")
        .Default(kDefaultReceiveBufferSize)
        .Minimum(0)
        .Maximum(static_cast<double>(kMaxReceiveBufferSize)),
    // Group sockets always share their port (SO_REUSEADDR): every member
    // gets every datagram of the group.
    config::Bool("reuseAddress", &Params::ReuseAddress)
        .Title("Reuse Address")
        .Description("Also share the port with programs that ask for SO_REUSEPORT only (SO_REUSEADDR is always set)")
        .Default(false));

const Error& errNotBytes() {
  static const Error e = Error::New("net.udp.multicast can only output bytes");
  return e;
}
const Error& errNotSetUp() {
  static const Error e = Error::New("net.udp.multicast connection is not setup");
  return e;
}

class UDPMulticast final : public ModuleBase, public OutputModule {
 public:
  UDPMulticast(config::ModuleConfig cfg, Params p)
      : ModuleBase(std::move(cfg)), Addr(p.Addr), ReceiveBufferSize(p.ReceiveBufferSize), ReuseAddress(p.ReuseAddress) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router, SetUp::Later);
    auto member = udp::ListenMulticast(Addr, logger_, ReuseAddress);
    if (!member) return member.error();
    udp::PrepareReceive(member->socket, static_cast<size_t>(ReceiveBufferSize), logger_);
    auto sending = udp::DialMulticast(Addr, member->interfaceIndex);
    if (!sending) return sending.error();
    const udp::Endpoint own = sending->local;
    conn_.Open(std::move(sending).value());
    SetUpDone();

    std::vector<uint8_t> buffer(kBufferSize);
    Error err = udp::ReceiveLoop(ctx, member->socket, buffer, Addr, logger_,
                                 [&](std::span<const uint8_t> data, const udp::Endpoint& from) {
                                   if (data.empty() || from == own) return;
                                   RouteIO* r = this->router();
                                   if (!r) {
                                     logger_.Error("input received but no router is configured");
                                     return;
                                   }
                                   if (!r->PostInput(ctx, Id(), Value::OfBytes(Bytes(data.begin(), data.end())))) {
                                     logger_.Debug("dropping input during config update");
                                     metrics::CountDroppedInput(Id());
                                   }
                                 });
    conn_.Close();
    if (err) return err;
    EndStart();
    return Error();
  }

  Error Output(const Context&, const Value& payload) override { return conn_.Send(payload); }

  // The group address and port.
  const udp::Endpoint Addr;
  const int64_t ReceiveBufferSize;
  const bool ReuseAddress;

 private:
  udp::Sender conn_{errNotBytes(), errNotSetUp()};
};

const bool registered = RegisterModule<UDPMulticast>("UDP Multicast", kParams);

}  // namespace

}  // namespace velmora::module
