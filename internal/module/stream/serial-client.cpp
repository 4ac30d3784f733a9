// serial.client: keeps a serial port open; every message its framer
// completes is one input, and outputs are framed and written to the port.
#include "internal/common/coerce.hpp"
#include "internal/module/stream/serial-port.hpp"
#include "internal/module/stream/stream-common.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "serial.client";
// Bits on the wire per byte with 8N1: start, eight data, stop.
constexpr int64_t kBitsPerByte = 10;

struct Params {
  std::string Port;
  // 0 opens at the serial layer's default.
  int64_t BaudRate = 0;
  framer::Method Framing{};
};

const config::ParamTable<Params> kParams(kType, config::String("port", &Params::Port).Title("Port").Required(),
                                 config::Int("baudRate", &Params::BaudRate)
                                     .Title("Baud Rate")
                                     .Required()
                                     .ReadAfter("framing")
                                     .Check([](const int64_t& baud) {
                                       if (baud < 0 || baud > stream::kMaxBaudRate) {
                                         return Error::New("serial.client baudRate must be between 0 and " +
                                                           std::to_string(stream::kMaxBaudRate));
                                       }
                                       return Error();
                                     }),
                                 stream::Framing(kType, &Params::Framing));

const Error& errNotBytes() {
  static const Error e = Error::New("serial.client can only output bytes");
  return e;
}
const Error& errNotOpen() {
  static const Error e = Error::New("serial.client port is not open");
  return e;
}

class SerialClient final : public stream::StreamClient {
 public:
  SerialClient(config::ModuleConfig cfg, Params p)
      : StreamClient(std::move(cfg), p.Framing), Port(std::move(p.Port)), BaudRate(p.BaudRate) {}

  Error Output(const Context&, const Value& payload) override {
    auto bytes = GetAnyAsByteSlice(payload);
    if (!bytes) return errNotBytes();
    // Between a failure and the next open there is no port to write to.
    auto port = current();
    if (!port) return errNotOpen();
    Bytes wire = framer_->Encode(bytes->AsBytes());
    return port->Write(wire, writeTimeout(wire.size()));
  }

  const std::string Port;
  const int64_t BaudRate;

 private:
  Result<std::shared_ptr<stream::Stream>> open() override { return stream::OpenSerial(Port, BaudRate, waker_); }
  void logOpenError(const Error& err) const override {
    logger_.Error("port setup error", {{"port", Port}, {"error", err.Message()}});
  }

  // The line drains at the baud rate, so a long message needs longer than
  // the bound for a peer that has stopped reading.
  std::chrono::milliseconds writeTimeout(size_t length) const {
    const int64_t baud = BaudRate > 0 ? BaudRate : stream::kDefaultBaudRate;
    return stream::kWriteTimeout +
           std::chrono::milliseconds(static_cast<int64_t>(length) * kBitsPerByte * 1000 / baud);
  }
};

const bool registered = RegisterModule<SerialClient>("Serial Client", kParams);

}  // namespace

}  // namespace velmora::module
