// net.udp.server: every datagram received on a local address is one input.
// A route on that input may answer the datagram's sender by outputting to
// this module (an ArtPollReply to the poller): each input carries its sender
// in the context, and Output sends there from the listening socket. Output
// from anywhere else has no sender to answer and fails as it always has.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/coerce.hpp"
#include "internal/config/param-table.hpp"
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
  bool ReuseAddress = false;
  udp::Endpoint Addr;
};

const config::ParamTable<Params> kParams(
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
    config::Bool("reuseAddress", &Params::ReuseAddress)
        .Title("Reuse Address")
        .Description("Share the port with other programs that ask for it (SO_REUSEADDR and SO_REUSEPORT): each "
                     "gets every broadcast, one of them gets each unicast datagram")
        .Default(false),
    net::ResolveRule(&Params::IP, &Params::Port, &Params::Addr, SOCK_DGRAM));

const Error& errNotImplemented() {
  static const Error e = Error::New("net.udp.server output is not implemented");
  return e;
}

// The sender of the datagram being dispatched. The socket is weak so that a
// context kept past the run cannot hold the port or reach a reused descriptor.
struct ReplyTo {
  const void* server;
  udp::Endpoint to;
  std::weak_ptr<const Fd> socket;
};
constexpr char kReplyKey = 0;

// Datagrams the router refused because an update was stopping the module
// (the rest of the last batch read).
struct Held {
  Value payload;
  udp::Endpoint from;
};
// What a stopped server leaves to the next generation's on the same address.
struct Inheritance {
  std::shared_ptr<const Fd> socket;
  udp::DropReport drops;
  std::vector<Held> held;
};

class UDPServer final : public ModuleBase, public OutputModule {
 public:
  UDPServer(config::ModuleConfig cfg, Params p)
      : ModuleBase(std::move(cfg)),
        Addr(p.Addr),
        BufferSize(p.BufferSize),
        ReceiveBufferSize(p.ReceiveBufferSize),
        ReuseAddress(p.ReuseAddress) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router, SetUp::Later);
    // The socket of this address that the previous generation listened on,
    // with what arrived since (and the datagram it held when stopped); else
    // a new one.
    const std::string key = std::string(kType) + " " + Addr.String() + (ReuseAddress ? " shared" : "");
    auto inherited = std::static_pointer_cast<const Inheritance>(handover::Take(key));
    std::shared_ptr<const Fd> socket;
    udp::DropReport drops;
    if (inherited) {
      socket = inherited->socket;
      drops = inherited->drops;
      logger_.Debug("listening on the socket of the previous generation");
    } else {
      auto listening = udp::Listen(Addr, ReuseAddress);
      if (!listening) return listening.error();
      socket = std::make_shared<const Fd>(std::move(listening).value());
    }
    udp::PrepareReceive(*socket, static_cast<size_t>(ReceiveBufferSize), logger_);
    SetUpDone();
    std::vector<Held> held;
    // Each datagram is read into bytes that become its payload (see
    // PayloadBuffer), handed in without waiting for slow routes: nobody
    // reads the result here. Its sender travels in the context, for a route
    // that answers it.
    auto post = [&](const Value& payload, const udp::Endpoint& from) {
      RouteIO* r = this->router();
      if (!r) {
        logger_.Error("input received but no router is configured");
        return;
      }
      Context input = ctx.WithValue(&kReplyKey, std::make_shared<const ReplyTo>(ReplyTo{this, from, socket}));
      if (!r->PostInput(input, Id(), payload)) held.push_back(Held{payload, from});
    };
    if (inherited) {
      for (const Held& h : inherited->held) post(h.payload, h.from);
    }
    inherited.reset();
    Error err = udp::ReceivePayloadsFrom(ctx, *socket, static_cast<size_t>(BufferSize), Addr, logger_, drops, post);
    if (err) return err;  // the socket closes with its owner
    // Stopped by an update: the next generation reads on where this ended.
    if (ctx.Done()) {
      auto left = std::make_shared<const Inheritance>(Inheritance{socket, drops, held});
      if (!handover::Park(key, left) && !held.empty()) logger_.Debug("dropping input during config update");
    }
    EndStart();
    return Error();
  }

  Error Output(const Context& ctx, const Value& payload) override {
    auto reply = ctx.Value<ReplyTo>(&kReplyKey);
    if (!reply || reply->server != this) return errNotImplemented();
    auto bytes = GetAnyAsByteSlice(payload);
    if (!bytes) return Error::New("net.udp.server is only able to output bytes");
    auto socket = reply->socket.lock();
    if (!socket) {
      return Error::New("write udp " + Addr.String() + "->" + reply->to.String() + ": use of closed network connection");
    }
    return udp::SendTo(*socket, bytes->AsBytes(), Addr, reply->to);
  }

  const udp::Endpoint Addr;
  const int64_t BufferSize;
  const int64_t ReceiveBufferSize;
  const bool ReuseAddress;
};

const bool registered = RegisterModule<UDPServer>("UDP Server", kParams);

}  // namespace

}  // namespace velmora::module
