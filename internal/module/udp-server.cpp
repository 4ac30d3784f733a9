// net.udp.server: every datagram received on a local address is one input.
#include <vector>

#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/module/udp-socket.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.udp.server";
constexpr const char* kDefaultIP = "0.0.0.0";
constexpr int64_t kDefaultBufferSize = 2048;
// The schema bounds the size; New still refuses what it cannot allocate
// when called without the schema in front.
constexpr int64_t kMaxBufferSize = 65535;

std::vector<config::Param> params() {
  return {
      config::Param("ip").String().Title("IP").Default(kDefaultIP),
      config::Param("port").Integer().Title("Port").Minimum(1024).Maximum(65535).Required(),
      config::Param("bufferSize").Integer().Title("Buffer Size").Default(static_cast<int>(kDefaultBufferSize)).Minimum(1).Maximum(
          static_cast<double>(kMaxBufferSize)),
  };
}

class UDPServer final : public ModuleBase, public OutputModule {
 public:
  UDPServer(config::ModuleConfig cfg, udp::Endpoint addr, int64_t bufferSize)
      : ModuleBase(std::move(cfg)), Addr(addr), BufferSize(bufferSize) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto socket = udp::Listen(Addr);
    if (!socket) return socket.error();
    // One buffer for the whole run; every payload copies out of it, so a
    // value a route keeps never sees the next datagram.
    std::vector<uint8_t> buffer(static_cast<size_t>(BufferSize));
    Error err = udp::ReceiveLoop(ctx, *socket, buffer, Addr, logger_,
                                 [&](std::span<const uint8_t> data, const udp::Endpoint&) {
                                   RouteIO* r = this->router();
                                   if (!r) {
                                     logger_.Error("input received but no router is configured");
                                     return;
                                   }
                                   r->HandleInput(ctx, Id(), Value::OfBytes(Bytes(data.begin(), data.end())));
                                 });
    if (err) return err;  // the socket closes with its owner
    EndStart();
    return Error();
  }

  Error Output(const Context&, const Value&) override { return Error::New("net.udp.server output is not implemented"); }

  const udp::Endpoint Addr;
  const int64_t BufferSize;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto port = config::RequireInt(kType, cfg.Params, "port");
  if (!port) return port.error();
  auto ip = config::OptionalString(kType, cfg.Params, "ip", kDefaultIP);
  if (!ip) return ip.error();
  auto addr = udp::Resolve(udp::HostPort(*ip, *port));
  if (!addr) return addr.error();
  auto bufferSize = config::OptionalInt(kType, cfg.Params, "bufferSize", kDefaultBufferSize);
  if (!bufferSize) return bufferSize.error();
  if (*bufferSize < 1 || *bufferSize > kMaxBufferSize) {
    return Error::New("net.udp.server bufferSize must be between 1 and " + std::to_string(kMaxBufferSize));
  }
  return std::shared_ptr<Module>(std::make_shared<UDPServer>(cfg, *addr, *bufferSize));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "UDP Server", .Description = "", .ParamsSchema = config::ParamsSchema(params()), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
