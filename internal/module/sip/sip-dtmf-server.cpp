// sip.dtmf.server: answers every incoming call, collects the DTMF digits the
// caller presses and hands one input each time the separator is pressed.
// The call stays up until the caller hangs up or the media stalls.
#include "internal/config/param-table.hpp"
#include "internal/module/module.hpp"
#include "internal/module/sip/sip-call.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "sip.dtmf.server";
// Upper case only, so a separator of "a" is refused while "A" is accepted.
constexpr std::string_view kDTMFCharacters = "0123456789*#ABCD";

struct Params {
  int64_t Port = 0;
  std::string IP;
  std::string Transport;
  std::string UserAgent;
  std::string Separator;
};

const config::ParamTable<Params> kParams(
    kType, config::Int("port", &Params::Port).Title("Port").Minimum(1024).Maximum(65535).Default(5060),
    config::String("ip", &Params::IP).Title("IP").Default("0.0.0.0"),
    config::String("transport", &Params::Transport)
        .Title("Transport")
        .Enum({"udp", "tcp", "ws", "udp4", "tcp4"})
        .Default("udp"),
    config::String("userAgent", &Params::UserAgent).Title("User Agent").Default("velmora"),
    config::String("separator", &Params::Separator)
        .Title("DTMF Separator")
        .MinLength(1)
        .Extra("maxLength", Value::OfFloat64(1))
        .Required()
        .Check([](const std::string& s) {
          // The length is tested first so that s[0] exists below. A value such as "##" meets
          // MinLength(1) and is stopped here.
          if (s.size() != 1) return Error::New("sip.dtmf.server separator must be a single character");
          if (kDTMFCharacters.find(s[0]) == std::string_view::npos) {
            return Error::New("sip.dtmf.server separator must be a valid DTMF character");
          }
          return Error();
        }));

// One instance serves several calls at once, each on its own thread. The digits collected so far
// are local to handleCall, so callers cannot mix their input.
class SIPDTMFServer final : public ModuleBase, public OutputModule {
 public:
  SIPDTMFServer(config::ModuleConfig cfg, const Params& p)
      : ModuleBase(std::move(cfg)),
        IP(p.IP),
        Port(p.Port),
        Transport(p.Transport),
        UserAgent(p.UserAgent),
        Separator(p.Separator) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto dg = sip::OpenServer(sip::StackConfig{kType, IP, Port, Transport, UserAgent}, tasks_, logger_,
                              [this, ctx](const std::shared_ptr<sip::Stack>& stack,
                                          const std::shared_ptr<sip::CallState>& call) { handleCall(ctx, stack, call); });
    if (!dg) return dg.error();
    logger_.Debug("listening", {{"transport", Transport}, {"ip", IP}, {"port", Port}});
    // The end of this context also wakes every NextDigit, so the reading loops leave even if their
    // callers stay on the line.
    ctx.Wait();
    EndStart();
    (*dg)->Close();
    // The tasks hold this module by pointer and must be gone before Start returns.
    tasks_.Wait();
    return Error();
  }

  Error Output(const Context& ctx, const Value& payload) override { return sip::OutputToCall(kType, ctx, payload); }

  const std::string IP;
  const int64_t Port;
  const std::string Transport;
  const std::string UserAgent;
  const std::string Separator;

 private:
  void handleCall(const Context& ctx, const std::shared_ptr<sip::Stack>& stack, const std::shared_ptr<sip::CallState>& call) {
    if (!stack) return;
    (void)stack->Answer(call->Id());
    std::string digits;
    for (;;) {
      // Queued digits are returned before an ended or stalled call is reported, so a separator
      // pressed just before hanging up still produces its input. The stall is measured from the
      // last RTP packet of any kind, not from the last key press.
      auto read = call->NextDigit(ctx, sip::kMediaStall);
      if (read.what == sip::CallState::Read::Stalled) {
        logger_.Debug("dtmf listening ended", {{"error", Error::New("sip.dtmf.server no media received for 5 seconds")}});
        break;
      }
      // The call or the context has ended; digits without a closing separator are dropped.
      if (read.what != sip::CallState::Read::Digit) break;
      // With "#" as separator, the keys 1 2 # hand in "12". A second # straight after hands in an
      // empty string, since nothing was collected in between.
      if (read.digit != Separator[0]) {
        digits.push_back(read.digit);
        continue;
      }
      if (RouteIO* r = router()) {
        // A new record for each separator gives each input its own lock, so every input of a long
        // call can have one output.
        auto ref = std::make_shared<const sip::CallRef>(kType, stack, call);
        // Digits pressed while this runs wait in the call's queue and are read on the next turns
        // of the loop.
        r->HandleInput(sip::WithCall(ctx, ref), Id(), sip::MakeSIPDTMFMessage(call->To(), digits));
      }
      digits.clear();
    }
    stack->Hangup(call->Id());
  }

  sip::TaskGroup tasks_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto p = kParams.Read(cfg.Params);
  if (!p) return p.error();
  return std::shared_ptr<Module>(std::make_shared<SIPDTMFServer>(cfg, *p));
}

// Must stay below kParams, whose schema is read here during static initialisation.
const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "SIP DTMF Server", .Description = "", .ParamsSchema = kParams.Schema(), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
