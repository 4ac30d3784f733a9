// sip.response.audio.create: the answer that plays a WAV file into a call.
#include "internal/config/param-table.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/sip/sip-records.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "sip.response.audio.create";

struct Params {
  int64_t PreWait = 0;
  int64_t PostWait = 0;
  std::string AudioFile;
};

// One table serves twice: it gives the schema at registration and reads each configuration in New.
// The key "audioFile" is also the name the template is parsed under, so keep the two alike.
const config::ParamTable<Params> kParams(kType, config::Int("preWait", &Params::PreWait).Title("Pre Wait (ms)").Required(),
                                 config::Int("postWait", &Params::PostWait).Title("Post Wait (ms)").Required(),
                                 config::String("audioFile", &Params::AudioFile).Required());

class SipResponseAudioCreate : public ProcessorBase {
 public:
  SipResponseAudioCreate(config::ProcessorConfig cfg, const Params& p, tmpl::Template audioFile)
      : ProcessorBase(std::move(cfg)), PreWait(p.PreWait), PostWait(p.PostWait), AudioFile(std::move(audioFile)) {}

  // The pauses are fixed by the configuration; the path is rendered anew for each payload. A
  // failed render leaves before the payload is assigned.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto path = Render(AudioFile, wp);
    if (!path) return Fail(wp, path.error());
    wp.Payload = MakeSipAudioFileResponse(PreWait, PostWait, std::move(path).value());
    return Error();
  }

  const int64_t PreWait;
  const int64_t PostWait;
  const tmpl::Template AudioFile;
};

// Runs while this constant is initialised, without a call from elsewhere. Initialisation goes from
// top to bottom within a file, so kParams must stay above it.
const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create SIP Audio Response",
      .ParamsSchema = kParams.Schema(),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = kParams.Read(cfg.Params);
        if (!p) return p.error();
        // Parsing here makes a malformed template fail the creation of the processor, before it
        // has handled a payload.
        auto t = tmpl::Template::Parse("audioFile", p->AudioFile);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<SipResponseAudioCreate>(cfg, *p, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
