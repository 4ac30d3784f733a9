// artnet.packet.decode: datagram bytes to an Art-Net packet record.
#include "internal/common/coerce.hpp"
#include "internal/processor/artnet/artnet-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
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
