// artnet.packet.decode: datagram bytes to an Art-Net packet record.
// Opcodes without a record (RDM, ArtAddress ...) arrive from every node on
// the network: they fail the route as always, but the router logs each one
// per module at most once per interval.
#include "internal/common/coerce.hpp"
#include "internal/common/log-limited.hpp"
#include "internal/processor/artnet/artnet-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  common::LimitLogging(artnet::ErrUnhandledOpCode());
  RegisterFunction("artnet.packet.decode", "Decode ArtNet Packet", [](const Context&, WrappedPayload& wp) -> Error {
    auto bytes = GetAnyAsByteSlice(wp.Payload);
    if (!bytes) return Fail(wp, Error::New("artnet.packet.decode processor only accepts a []byte"));
    auto packet = artnet::Decode(bytes->AsBytes());
    if (!packet) return Fail(wp, packet.error());
    wp.Payload = ArtNetPacketValue(std::move(packet).value());
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
