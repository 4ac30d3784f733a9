// debug.log: writes the payload to the log at debug level.
#include "internal/processor/processor.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/log/log.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "debug.log";

class DebugLog : public ProcessorBase {
 public:
  // The logger and its two fixed fields are built once per instance, so each payload adds just its
  // own fields.
  explicit DebugLog(config::ProcessorConfig cfg)
      : ProcessorBase(std::move(cfg)), logger_(log::Default().With({{"component", "processor"}, {"type", kType}})) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    // Formatting a whole payload can be costly, so the level is tested first and no text is built
    // when debug is off.
    if (log::Logger::Enabled(log::Level::Debug)) {
      std::string text = fmt::FormatValue(wp.Payload, true);
      // The type name is logged beside the text, so a reader need not infer the payload's kind
      // from its formatted form.
      logger_.Debug("", {{"payload", text}, {"payloadType", wp.Payload.TypeName()}});
    }
    return Error();
  }

 private:
  log::Logger logger_;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Debug Log",
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        return std::shared_ptr<Processor>(std::make_shared<DebugLog>(cfg));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
