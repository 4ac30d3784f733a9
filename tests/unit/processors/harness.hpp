// Builds one processor from its type and JSON parameters and runs it.
#pragma once

#include <gtest/gtest.h>

#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"

namespace velmora::testing {

inline Result<std::shared_ptr<processor::Processor>> Build(const std::string& type, const std::string& paramsJson) {
  auto reg = processor::FindProcessor(type);
  if (!reg) return Error::New("unregistered " + type);
  config::ProcessorConfig cfg;
  cfg.Type = type;
  if (!paramsJson.empty()) {
    auto v = json::Decode(paramsJson);
    if (!v) return v.error();
    cfg.Params = config::Params(v->AsMap());
  }
  return reg->New(cfg);
}

struct Outcome {
  Value payload;
  Error error;
  bool end = false;
};

inline Outcome Run(const processor::Processor& p, Value payload, RouteIO* router = nullptr,
                   const ModuleMap* modules = nullptr) {
  WrappedPayload wp;
  wp.Payload = std::move(payload);
  wp.Router = router;
  wp.Modules = modules;
  wp.Source = "src";
  Error err = p.Process(Context::Background(), wp);
  return Outcome{wp.Payload, err, wp.End};
}

// Builds and runs; the constructor must succeed.
inline Outcome RunType(const std::string& type, const std::string& paramsJson, Value payload) {
  auto p = Build(type, paramsJson);
  EXPECT_TRUE(p.ok()) << type << ": " << (p.ok() ? "" : p.error().Message());
  if (!p.ok()) return Outcome{Value(), p.error(), true};
  return Run(**p, std::move(payload));
}

}  // namespace velmora::testing
