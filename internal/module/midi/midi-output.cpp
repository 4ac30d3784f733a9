// midi.output: sends the MIDI messages routes give it to one port.
#include <mutex>

#include "internal/config/param-table.hpp"
#include "internal/module/midi/midi-port.hpp"
#include "internal/module/module.hpp"
#include "codecs/midi/message.hpp"

namespace velmora::module {

namespace {

// Sends the MIDI messages that routes hand over to one named port. Start finds and opens the port,
// publishes it in send_ under mu_, then blocks until the context ends and takes it back before
// closing. Output uses whatever send_ holds at that moment, so it fails outside that window.
constexpr const char* kType = "midi.output";

struct Params {
  std::string Port;
};

const config::ParamTable<Params> kParams(kType, config::String("port", &Params::Port).Title("Port").Required());

class MIDIOutput final : public ModuleBase, public OutputModule {
 public:
  MIDIOutput(config::ModuleConfig cfg, Params p) : ModuleBase(std::move(cfg)), Port(std::move(p.Port)) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto found = midi::LookUpPort(midi::Direction::Output, Port, logger_);
    if (!found) return found.error();
    auto port = midi::OutputPort::Open(found->index, "velmora-" + Id(), logger_);
    if (!port) return port.error();
    // Shared ownership lets an Output call that has already copied the pointer finish its Send
    // after Start has cleared send_.
    std::shared_ptr<midi::OutputPort> open(std::move(port).value());
    logger_.Debug("port open", {{"port", found->name}});
    {
      std::lock_guard lock(mu_);
      send_ = open;
    }
    ctx.Wait();
    EndStart();
    {
      // send_ is cleared before the port closes, so later Output calls get the setup error, while
      // one already holding the pointer meets OutputPort's own lock and closed check.
      std::lock_guard lock(mu_);
      send_.reset();
    }
    open->Close();
    return Error();
  }

  Error Output(const Context&, const Value& payload) override {
    std::shared_ptr<midi::OutputPort> port;
    {
      // The lock covers only the pointer copy, so a slow Send doesn't hold up Start when it clears
      // send_.
      std::lock_guard lock(mu_);
      port = send_;
    }
    if (!port) return Error::New("midi.output output is not setup");
    const auto* msg = ::midi::AsMIDIMessage(payload);
    if (!msg) return Error::New("midi.output can only output midi.Message");
    return port->Send(msg->Data());
  }

  const std::string Port;

 private:
  std::mutex mu_;
  std::shared_ptr<midi::OutputPort> send_;  // the send function; absent until the port is open
};

const bool registered = [] {
  RegisterModule(ModuleRegistration{.Type = kType,
                                    .Title = "MIDI Output",
                                    .Description = "",
                                    .ParamsSchema = kParams.Schema(),
                                    .New = [](const config::ModuleConfig& cfg) {
                                      return midi::NewPortModule<MIDIOutput>(kParams, cfg);
                                    }});
  return true;
}();

}  // namespace

}  // namespace velmora::module
