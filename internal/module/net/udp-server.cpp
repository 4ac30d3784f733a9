// net.udp.server: every datagram received on a local address is one input.

#include "internal/config/spec.hpp"
#include "internal/module/module.hpp"
#include "internal/module/net/udp-socket.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.udp.server";
constexpr const char* kDefaultIP = "0.0.0.0";
constexpr int64_t kDefaultBufferSize = 2048;
// The schema bounds the size; New still refuses what it cannot allocate
// when called without the schema in front.
constexpr int64_t kMaxBufferSize = 65535;
// A routing thread that is descheduled for a few milliseconds must not
// overflow the system's default (about 200 KiB) at tens of thousands of
// datagrams a second.
constexpr int64_t kDefaultReceiveBufferSize = 4 * 1024 * 1024;
constexpr int64_t kMaxReceiveBufferSize = 1024 * 1024 * 1024;

struct Params {
  std::string IP;
  int64_t Port = 0;
  int64_t BufferSize = 0;
  int64_t ReceiveBufferSize = 0;
  udp::Endpoint Addr;
};

const config::Spec<Params> kSpec(
    kType, config::Int("port", &Params::Port).Title("Port").Minimum(1024).Maximum(65535).Required(),
    config::String("ip", &Params::IP).Title("IP").Default(kDefaultIP),
    config::Int("bufferSize", &Params::BufferSize)
        .Title("Buffer Size")
        .Default(kDefaultBufferSize)
        .Minimum(1)
        .Maximum(static_cast<double>(kMaxBufferSize))
        .Check([](const int64_t& n) {
          if (n < 1 || n > kMaxBufferSize) {
            return Error::New("net.udp.server bufferSize must be between 1 and " + std::to_string(kMaxBufferSize));
          }
          return Error();
        }),
    config::Int("receiveBufferSize", &Params::ReceiveBufferSize)
        .Title("Receive Buffer Size")
        .Description("Bytes the system may queue for the socket (0: the system default), capped by the system limit")
        .Default(kDefaultReceiveBufferSize)
        .Minimum(0)
        .Maximum(static_cast<double>(kMaxReceiveBufferSize)),
    net::ResolveRule(&Params::IP, &Params::Port, &Params::Addr, SOCK_DGRAM));

class UDPServer final : public ModuleBase, public OutputModule {
 public:
  UDPServer(config::ModuleConfig cfg, Params p)
      : ModuleBase(std::move(cfg)), Addr(p.Addr), BufferSize(p.BufferSize), ReceiveBufferSize(p.ReceiveBufferSize) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router, SetUp::Later);
    auto socket = udp::Listen(Addr);
    if (!socket) return socket.error();
    udp::PrepareReceive(*socket, static_cast<size_t>(ReceiveBufferSize), logger_);
    SetUpDone();
    // Each datagram is read into bytes that become its payload (see
    // PayloadBuffer), handed in without waiting for slow routes: nobody
    // reads the result here.
    Error err = udp::ReceivePayloads(ctx, *socket, static_cast<size_t>(BufferSize), Addr, logger_,
                                     [&](const Value& payload) {
                                       RouteIO* r = this->router();
                                       if (!r) {
                                         logger_.Error("input received but no router is configured");
                                         return;
                                       }
                                       r->PostInput(ctx, Id(), payload);
                                     });
    if (err) return err;  // the socket closes with its owner
    EndStart();
    return Error();
  }

  Error Output(const Context&, const Value&) override { return Error::New("net.udp.server output is not implemented"); }

  const udp::Endpoint Addr;
  const int64_t BufferSize;
  const int64_t ReceiveBufferSize;
};

const bool registered = RegisterModule<UDPServer>("UDP Server", kSpec);

}  // namespace

}  // namespace velmora::module
