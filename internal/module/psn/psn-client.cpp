// psn.client: a member of the PosiStageNet group. After every packet it
// hands each tracker known so far to the router, each as a snapshot of its
// own, so a tracker a route keeps does not change with the next packet.
#include <mutex>
#include <vector>

#include "codecs/psn/decoder.hpp"
#include "codecs/psn/log.hpp"
#include "internal/module/module.hpp"
#include "internal/module/psn/psn-record.hpp"
#include "internal/module/net/udp-socket.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "psn.client";
constexpr const char* kGroup = "236.10.10.10:56565";
constexpr size_t kBufferSize = 2048;

class PSNClient final : public ModuleBase {
 public:
  explicit PSNClient(config::ModuleConfig cfg) : ModuleBase(std::move(cfg)), decoder_(psn::NewDecoder()) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto group = udp::Resolve(kGroup);
    if (!group) return group.error();
    auto member = udp::ListenMulticast(*group, logger_);
    if (!member) return member.error();
    std::vector<uint8_t> buffer(kBufferSize);
    // Decoder and trackers are only touched here: HandleInput returns when
    // the routes are done.
    Error err = udp::ReceiveLoop(ctx, member->socket, buffer, *group, logger_,
                                 [&](std::span<const uint8_t> data, const udp::Endpoint&) {
                                   if (data.empty()) return;
                                   if (Error derr = decoder_->Decode(data)) {
                                     logger_.Error("problem decoding psn traffic", {{"error", derr}});
                                   }
                                   RouteIO* r = this->router();
                                   if (!r) {
                                     logger_.Error("has no router");
                                     return;
                                   }
                                   for (const auto& [id, tracker] : decoder_->Trackers) {
                                     r->HandleInput(ctx, Id(), TrackerValue(*tracker));
                                   }
                                 });
    if (err) return err;
    EndStart();
    return Error();
  }

 private:
  std::shared_ptr<psn::Decoder> decoder_;
};

// The codec reports sub-chunk ids it does not know; they belong in our log.
void installCodecLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    psn::SetErrorLogger([](std::string_view message, std::uint16_t id) {
      log::Default().Error(message, {{"id", static_cast<unsigned>(id)}});
    });
  });
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{.Type = kType,
                                    .Title = "PosiStageNet Client",
                                    .Description = "",
                                    .ParamsSchema = std::nullopt,
                                    .New = [](const config::ModuleConfig& cfg) -> Result<std::shared_ptr<Module>> {
                                      installCodecLogger();
                                      return std::shared_ptr<Module>(std::make_shared<PSNClient>(cfg));
                                    }});
  return true;
}();

}  // namespace

}  // namespace velmora::module
