// mqtt.message.create: a fixed MQTT message (topic, QoS, retained flag and
// payload are texts and values, not templates).
#include "internal/config/param-table.hpp"
#include "internal/processor/messaging/messaging-records.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "mqtt.message.create";

struct Params {
  std::string Topic;
  // Wide enough for what the table reads; the processor keeps just the low eight bits of it.
  int64_t QoS = 0;
  bool Retained = false;
  std::string Payload;
};

const config::ParamTable<Params> kParams(kType, config::String("topic", &Params::Topic).Title("Topic").Required(),
                                 config::Number("qos", &Params::QoS).Title("QoS").Required(),
                                 config::Bool("retained", &Params::Retained).Title("Retained").Required(),
                                 config::String("payload", &Params::Payload).Title("Payload").Required());

// The parameters are converted once, at construction. Process reads nothing but const members, so
// the same message content is produced for each envelope.
class MQTTMessageCreate : public ProcessorBase {
 public:
  MQTTMessageCreate(config::ProcessorConfig cfg, const Params& p)
      : ProcessorBase(std::move(cfg)),
        Topic(p.Topic),
        QoS(static_cast<uint8_t>(p.QoS & 0xff)),
        Retained(p.Retained),
        Payload(p.Payload.begin(), p.Payload.end()) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    // The incoming payload is replaced without being read. MakeMQTTMessage takes its text and
    // bytes by value, so it gets copies and the members stay intact for the next call.
    wp.Payload = MakeMQTTMessage(Topic, QoS, Payload, Retained);
    return Error();
  }

  const std::string Topic;
  const uint8_t QoS;
  const bool Retained;
  const Bytes Payload;
};

// Runs during static initialization. kParams stands earlier in the same file and is therefore
// already constructed when its schema is taken here.
const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create MQTT Message",
      .ParamsSchema = kParams.Schema(),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = kParams.Read(cfg.Params);
        if (!p) return p.error();
        return std::shared_ptr<Processor>(std::make_shared<MQTTMessageCreate>(cfg, *p));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
