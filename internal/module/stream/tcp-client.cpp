// net.tcp.client: keeps one TCP connection to a server alive; every message
// its framer completes is one input, and outputs are framed and sent on it.
#include "internal/common/coerce.hpp"
#include "internal/module/stream/stream-common.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "net.tcp.client";

struct Params {
  std::string Host;
  int64_t Port = 0;
  // The name is resolved once, here; a changed mapping is seen after the
  // next reconfiguration.
  stream::Endpoint Addr;
  framer::Method Framing{};
};

const config::ParamTable<Params> kParams(kType, config::String("host", &Params::Host).Title("Host").Required(),
                                 config::Int("port", &Params::Port).Title("Port").Minimum(1).Maximum(65535).Required(),
                                 // The address is resolved before the framing is looked at.
                                 net::ResolveRule(&Params::Host, &Params::Port, &Params::Addr, SOCK_STREAM),
                                 stream::Framing(kType, &Params::Framing));

const Error& errNotBytes() {
  static const Error e = Error::New("net.tcp.client is only able to output bytes");
  return e;
}

class TCPClient final : public stream::StreamClient {
 public:
  TCPClient(config::ModuleConfig cfg, Params p) : StreamClient(std::move(cfg), p.Framing), Addr(p.Addr) {}

  Error Output(const Context&, const Value& payload) override {
    // Connecting comes first: without a server the dial error is the answer.
    auto conn = connect();
    if (!conn) return conn.error();
    auto bytes = GetAnyAsByteSlice(payload);
    if (!bytes) return errNotBytes();
    return (*conn)->Write(framer_->Encode(bytes->AsBytes()), stream::kWriteTimeout);
  }

  const stream::Endpoint Addr;

 private:
  Result<std::shared_ptr<stream::Stream>> open() override { return stream::DialTCP(Addr, waker_); }
  void logOpenError(const Error& err) const override { logger_.Error("connection error", {{"error", err.Message()}}); }
};

const bool registered = RegisterModule<TCPClient>("TCP Client", kParams);

}  // namespace

}  // namespace velmora::module
