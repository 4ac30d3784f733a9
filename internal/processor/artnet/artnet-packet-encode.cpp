// artnet.packet.encode: an Art-Net packet record to its bytes.
#include "internal/processor/artnet/artnet-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

const bool registered = [] {
  // Works through the common ArtNetPacket interface, so no branch per packet type is needed.
  RegisterFunction("artnet.packet.encode", "Encode ArtNet Packet", [](const Context&, WrappedPayload& wp) -> Error {
    const artnet::ArtNetPacket* packet = AsArtNetPacket(wp.Payload);
    if (!packet) return Fail(wp, Error::New("artnet.packet.encode processor only accepts an ArtNetPacket"));
    auto bytes = packet->MarshalBinary();
    if (!bytes) return Fail(wp, bytes.error());
    // packet points into the record that wp.Payload holds, so the payload may be replaced only
    // once the bytes have been made.
    wp.Payload = Value::OfBytes(std::move(bytes).value());
    return Error();
  });
  return true;
}();

}  // namespace
}  // namespace velmora::processor
