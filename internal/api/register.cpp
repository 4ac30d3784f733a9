// Plugs the control API into every router the program builds.
#include "internal/api/api.hpp"

namespace velmora::api {

namespace {

// Adapts a Router to the Configurable interface the handlers use. It holds only a reference, so
// the router must outlive it.
class RouterConfigurable : public Configurable {
 public:
  explicit RouterConfigurable(Router& router) : router_(router) {}
  config::Config GetRunningConfig() override { return router_.GetRunningConfig(); }
  Router::UpdateResult UpdateConfig(config::Config cfg, bool writeBack) override {
    return router_.UpdateConfig(std::move(cfg), writeBack);
  }

 private:
  Router& router_;
};

// Its initializer runs for the side effect of setting the factory. The router is passed twice:
// wrapped for configuration, directly for events.
const bool registered = [] {
  SetApiServerFactory([](Router& router) -> std::unique_ptr<ApiServerControl> {
    return std::make_unique<ApiServer>(std::make_shared<RouterConfigurable>(router), router);
  });
  return true;
}();

}  // namespace

}  // namespace velmora::api
