// midi.input: every whole MIDI message received on one port is one input.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/config/param-table.hpp"
#include "internal/module/midi/midi-port.hpp"
#include "internal/module/module.hpp"
#include "codecs/midi/message.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "midi.input";
// Messages waiting for the routes; beyond this a peer outruns the routes and
// the newest messages are dropped (counted in the log).
constexpr size_t kMaxQueued = 65536;

struct Params {
  std::string Port;
};

const config::ParamTable<Params> kParams(kType, config::String("port", &Params::Port).Title("Port").Required());

class MIDIInput final : public ModuleBase {
 public:
  MIDIInput(config::ModuleConfig cfg, Params p) : ModuleBase(std::move(cfg)), Port(std::move(p.Port)) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto found = midi::LookUpPort(midi::Direction::Input, Port, logger_);
    if (!found) return found.error();
    auto port = midi::InputPort::Open(
        found->index, "velmora-" + Id(), [this](std::span<const uint8_t> data) { receive(data); }, logger_);
    if (!port) return port.error();
    logger_.Debug("listening", {{"port", found->name}});

    // Routes run here, one message after the other, so the back-end's own
    // delivery thread never waits for them.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (!ctx.Done()) {
      cv_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
      while (!queue_.empty() && !ctx.Done()) {
        std::vector<uint8_t> msg = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        deliver(ctx, std::move(msg));
        lock.lock();
      }
    }
    lock.unlock();
    EndStart();
    (*port)->Close();
    return Error();
  }

  const std::string Port;

 private:
  // The back-end's delivery thread: assemble, queue, return at once.
  void receive(std::span<const uint8_t> data) {
    std::lock_guard lock(mu_);
    assembler_.Feed(
        data,
        [&](std::vector<uint8_t> msg) {
          if (queue_.size() >= kMaxQueued) {
            dropLog_.Warn(logger_, "dropping MIDI message: the routes are behind", msg.size());
            return;
          }
          queue_.push_back(std::move(msg));
          cv_.notify_one();
        },
        [&](const char* reason, size_t bytes) { dropLog_.Warn(logger_, reason, bytes); });
  }

  void deliver(const Context& ctx, std::vector<uint8_t> msg) {
    RouteIO* r = router();
    if (!r) return;
    r->HandleInput(ctx, Id(), ::midi::MIDIMessageValue(Bytes(std::move(msg))));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  midi::Assembler assembler_;
  midi::DropLog dropLog_;
};

const bool registered = [] {
  RegisterModule(ModuleRegistration{.Type = kType,
                                    .Title = "MIDI Input",
                                    .Description = "",
                                    .ParamsSchema = kParams.Schema(),
                                    .New = [](const config::ModuleConfig& cfg) {
                                      return midi::NewPortModule<MIDIInput>(kParams, cfg);
                                    }});
  return true;
}();

}  // namespace

}  // namespace velmora::module
