// serial.client: keeps a serial port open; every message its framer
// completes is one input, and outputs are framed and written to the port.
#include <mutex>
#include <vector>

#include "internal/common/coerce.hpp"
#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/module/stream/serial-port.hpp"
#include "internal/module/stream/stream-common.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "serial.client";
// Bits on the wire per byte with 8N1: start, eight data, stop.
constexpr int64_t kBitsPerByte = 10;

std::vector<config::Param> params() {
  return {
      config::Param("port").String().Title("Port").Required(),
      config::Param("baudRate").Integer().Title("Baud Rate").Required(),
      stream::FramingParam(),
  };
}

const Error& errNotBytes() {
  static const Error e = Error::New("serial.client can only output bytes");
  return e;
}
const Error& errNotOpen() {
  static const Error e = Error::New("serial.client port is not open");
  return e;
}

using Clock = std::chrono::steady_clock;

class SerialClient final : public ModuleBase, public OutputModule {
 public:
  SerialClient(config::ModuleConfig cfg, std::string port, framer::Method framing, int64_t baudRate)
      : ModuleBase(std::move(cfg)),
        Port(std::move(port)),
        BaudRate(baudRate),
        framer_(framer::New(framing, stream::FramerOptions(logger_))) {}

  Error SetupPort() {
    auto opened = stream::OpenSerial(Port, BaudRate, waker_);
    if (!opened) return opened.error();
    std::lock_guard lock(portMu_);
    port_ = *opened;
    return Error();
  }

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    stream::WakeOnDone wake(ctx, waker_);
    std::vector<uint8_t> buffer(stream::kReadSize);
    while (!ctx.Done()) {
      if (Error err = SetupPort()) {
        if (ctx.Done()) break;
        logger_.Error("port setup error", {{"port", Port}, {"error", err.Message()}});
        ctx.WaitFor(stream::kRetryPause);
        continue;
      }
      const auto since = Clock::now();
      std::shared_ptr<stream::Stream> port = current();
      readLoop(ctx, *port, buffer);
      closePort();
      // A message cut by the failure is not joined with what comes after.
      framer_->Clear();
      if (ctx.Done()) break;
      // A port that fails as soon as it opens would make this a busy loop.
      const auto lived = Clock::now() - since;
      if (lived < stream::kRetryPause) {
        ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(stream::kRetryPause - lived));
      }
    }
    closePort();
    EndStart();
    return Error();
  }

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
  // 0 opens at the serial layer's default.
  const int64_t BaudRate;

 private:
  std::shared_ptr<stream::Stream> current() {
    std::lock_guard lock(portMu_);
    return port_;
  }

  void closePort() {
    std::lock_guard lock(portMu_);
    if (port_) port_->Close();
    port_.reset();
  }

  // The line drains at the baud rate, so a long message needs longer than
  // the bound for a peer that has stopped reading.
  std::chrono::milliseconds writeTimeout(size_t length) const {
    const int64_t baud = BaudRate > 0 ? BaudRate : stream::kDefaultBaudRate;
    return stream::kWriteTimeout +
           std::chrono::milliseconds(static_cast<int64_t>(length) * kBitsPerByte * 1000 / baud);
  }

  void readLoop(const Context& ctx, stream::Stream& port, std::vector<uint8_t>& buffer) {
    while (!ctx.Done()) {
      auto r = port.Read(buffer, std::chrono::milliseconds(-1));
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
  // Ends a pending read when the module context ends.
  const std::shared_ptr<stream::Waker> waker_ = std::make_shared<stream::Waker>();
  std::mutex portMu_;
  std::shared_ptr<stream::Stream> port_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto port = config::RequireString(kType, cfg.Params, "port");
  if (!port) return port.error();
  auto framing = config::RequireString(kType, cfg.Params, "framing");
  if (!framing) return framing.error();
  auto method = framer::ParseMethod(*framing);
  if (!method) return stream::UnknownFramingError(kType, *framing);
  auto baudRate = config::RequireInt(kType, cfg.Params, "baudRate");
  if (!baudRate) return baudRate.error();
  if (*baudRate < 0 || *baudRate > stream::kMaxBaudRate) {
    return Error::New("serial.client baudRate must be between 0 and " + std::to_string(stream::kMaxBaudRate));
  }
  return std::shared_ptr<Module>(std::make_shared<SerialClient>(cfg, *port, *method, *baudRate));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{.Type = kType,
                                    .Title = "Serial Client",
                                    .Description = "",
                                    .ParamsSchema = config::ParamsSchema(params()),
                                    .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
