// freed.create: a camera position whose nine fields are rendered from
// templates.
#include "internal/processor/freed/freed-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "freed.create";
constexpr const char* kKeys[] = {"id", "pan", "tilt", "roll", "posX", "posY", "posZ", "zoom", "focus"};

class FreeDCreate : public ProcessorBase {
 public:
  FreeDCreate(config::ProcessorConfig cfg, std::vector<tmpl::Template> t)
      : ProcessorBase(std::move(cfg)),
        Id(t[0]),
        Pan(t[1]),
        Tilt(t[2]),
        Roll(t[3]),
        PosX(t[4]),
        PosY(t[5]),
        PosZ(t[6]),
        Zoom(t[7]),
        Focus(t[8]) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    freeD::FreeDPosition p;
    auto id = RenderUint8(Id, wp);
    if (!id) return Fail(wp, id.error());
    p.ID = *id;
    const std::pair<const tmpl::Template*, float*> floats[] = {{&Pan, &p.Pan},   {&Tilt, &p.Tilt}, {&Roll, &p.Roll},
                                                               {&PosX, &p.PosX}, {&PosY, &p.PosY}, {&PosZ, &p.PosZ}};
    for (const auto& [t, field] : floats) {
      auto v = RenderFloat32(*t, wp);
      if (!v) return Fail(wp, v.error());
      *field = *v;
    }
    const std::pair<const tmpl::Template*, int32_t*> ints[] = {{&Zoom, &p.Zoom}, {&Focus, &p.Focus}};
    for (const auto& [t, field] : ints) {
      auto v = RenderInt32(*t, wp);
      if (!v) return Fail(wp, v.error());
      *field = *v;
    }
    wp.Payload = FreeDPositionValue(p);
    return Error();
  }

  tmpl::Template Id, Pan, Tilt, Roll, PosX, PosY, PosZ, Zoom, Focus;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Create FreeD",
      .ParamsSchema = config::ParamsSchema({config::Param("id").String().Title("Camera ID").Required(),
                                            config::Param("pan").String().Title("Pan").Required(),
                                            config::Param("tilt").String().Title("Tilt").Required(),
                                            config::Param("roll").String().Title("Roll").Required(),
                                            config::Param("posX").String().Title("Position X").Required(),
                                            config::Param("posY").String().Title("Position Y").Required(),
                                            config::Param("posZ").String().Title("Position Z").Required(),
                                            config::Param("zoom").String().Title("Zoom").Required(),
                                            config::Param("focus").String().Title("Focus").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto t = ParseTemplateParams(kType, cfg.Params, kKeys);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<FreeDCreate>(cfg, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
