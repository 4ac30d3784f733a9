// sip.call.server: answers every incoming call and hands one input per call
// to the router; the call stays up while that input is being routed.
#include "internal/config/param-table.hpp"
#include "internal/module/module.hpp"
#include "internal/module/sip/sip-call.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "sip.call.server";

struct Params {
  int64_t Port = 0;
  std::string IP;
  std::string Transport;
  std::string UserAgent;
};

// The port ceiling is more than input checking: the stack narrows the value to 16 bits when it
// builds its listening address.
const config::ParamTable<Params> kParams(
    kType, config::Int("port", &Params::Port).Title("Port").Minimum(1024).Maximum(65535).Default(5060),
    config::String("ip", &Params::IP).Title("IP").Default("0.0.0.0"),
    config::String("transport", &Params::Transport)
        .Title("Transport")
        .Enum({"udp", "tcp", "ws", "udp4", "tcp4"})
        .Default("udp"),
    config::String("userAgent", &Params::UserAgent).Title("User Agent").Default("velmora"));

class SIPCallServer final : public ModuleBase, public OutputModule {
 public:
  SIPCallServer(config::ModuleConfig cfg, const Params& p)
      : ModuleBase(std::move(cfg)), IP(p.IP), Port(p.Port), Transport(p.Transport), UserAgent(p.UserAgent) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto dg = sip::OpenServer(sip::StackConfig{kType, IP, Port, Transport, UserAgent}, tasks_, logger_,
                              [this, ctx](const std::shared_ptr<sip::Stack>& stack,
                                          const std::shared_ptr<sip::CallState>& call) { handleCall(ctx, stack, call); });
    if (!dg) return dg.error();
    logger_.Debug("listening", {{"transport", Transport}, {"ip", IP}, {"port", Port}});
    ctx.Wait();
    EndStart();
    (*dg)->Close();
    // Closing the stack marks each remaining call ended, which wakes tasks blocked in an answer, a
    // playback or a wait. The tasks use this module and its members, so Start must not return
    // before the last one has left.
    tasks_.Wait();
    return Error();
  }

  Error Output(const Context& ctx, const Value& payload) override { return sip::OutputToCall(kType, ctx, payload); }

  const std::string IP;
  const int64_t Port;
  const std::string Transport;
  const std::string UserAgent;

 private:
  void handleCall(const Context& ctx, const std::shared_ptr<sip::Stack>& stack, const std::shared_ptr<sip::CallState>& call) {
    if (!stack) return;
    // A call cancelled before the answer still makes its input; its
    // outputs then find the call ended.
    (void)stack->Answer(call->Id());
    // One record serves the whole call, so the first output takes its lock and a second one from
    // the same route fails.
    auto ref = std::make_shared<const sip::CallRef>(kType, stack, call);
    // Without a router the call is answered and hung up straight away.
    if (RouteIO* r = router()) r->HandleInput(sip::WithCall(ctx, ref), Id(), sip::MakeSIPCallMessage(call->To()));
    // Hangup just queues a command. If the caller has already left, the loop no longer finds the
    // id and drops it, so no check is needed here.
    stack->Hangup(call->Id());
  }

  sip::TaskGroup tasks_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto p = kParams.Read(cfg.Params);
  if (!p) return p.error();
  return std::shared_ptr<Module>(std::make_shared<SIPCallServer>(cfg, *p));
}

// Runs during static initialisation and must stay below kParams: objects of one translation unit
// are initialised in order of definition, and Schema() reads that table.
const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "SIP Call Server", .Description = "", .ParamsSchema = kParams.Schema(), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
