// freed.create: a camera position whose nine fields are rendered from
// templates.
#include "internal/processor/freed/freed-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "freed.create";

struct Params {
  tmpl::Template Id, Pan, Tilt, Roll, PosX, PosY, PosZ, Zoom, Focus;
};

const config::ParamTable<Params> kParams(
    kType, TemplateField("id", &Params::Id, "Camera ID"), TemplateField("pan", &Params::Pan, "Pan"),
    TemplateField("tilt", &Params::Tilt, "Tilt"), TemplateField("roll", &Params::Roll, "Roll"),
    TemplateField("posX", &Params::PosX, "Position X"), TemplateField("posY", &Params::PosY, "Position Y"),
    TemplateField("posZ", &Params::PosZ, "Position Z"), TemplateField("zoom", &Params::Zoom, "Zoom"),
    TemplateField("focus", &Params::Focus, "Focus"));

class FreeDCreate : public ProcessorBase {
 public:
  FreeDCreate(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}

  Error Process(const Context&, WrappedPayload& wp) const override {
    // Filled field by field while wp keeps its old payload, so all nine templates see the payload
    // as it came in, and a failed render does not leave a half-made position behind.
    freeD::FreeDPosition p;
    auto id = RenderUint8(P.Id, wp);
    if (!id) return Fail(wp, id.error());
    p.ID = *id;
    // Pairs each template with the field it fills. All six share one type, so a wrong pairing
    // would still compile; keep the two names in each pair the same.
    const std::pair<const tmpl::Template*, float*> floats[] = {{&P.Pan, &p.Pan},   {&P.Tilt, &p.Tilt},
                                                               {&P.Roll, &p.Roll}, {&P.PosX, &p.PosX},
                                                               {&P.PosY, &p.PosY}, {&P.PosZ, &p.PosZ}};
    // Stops at the first failure in table order: if Tilt and PosX would both fail, the error is
    // Tilt's and PosX is not rendered.
    for (const auto& [t, field] : floats) {
      auto v = RenderFloat32(*t, wp);
      if (!v) return Fail(wp, v.error());
      *field = *v;
    }
    // Zoom and Focus are whole numbers in the position, so they need their own array type and the
    // integer renderer.
    const std::pair<const tmpl::Template*, int32_t*> ints[] = {{&P.Zoom, &p.Zoom}, {&P.Focus, &p.Focus}};
    for (const auto& [t, field] : ints) {
      auto v = RenderInt32(*t, wp);
      if (!v) return Fail(wp, v.error());
      *field = *v;
    }
    // Reached only when all fields rendered; the record takes a copy of p, which ends with this
    // call.
    wp.Payload = FreeDPositionValue(p);
    return Error();
  }

  const Params P;
};

const bool registered = RegisterProcessor<FreeDCreate>("Create FreeD", kParams);

}  // namespace
}  // namespace velmora::processor
