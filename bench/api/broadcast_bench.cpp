// Cost of one HandleInput (one route, no processors) with 0, 1 and 10
// WebSocket subscribers of the control API. Each input publishes two events
// ("input", "route"); the clients are live and read everything, so the
// figure includes the server keeping up with them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/api/api.hpp"
#include "velmora/router.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class RouterConfigurable : public velmora::api::Configurable {
 public:
  explicit RouterConfigurable(velmora::Router& r) : router_(r) {}
  velmora::config::Config GetRunningConfig() override { return router_.GetRunningConfig(); }
  velmora::Router::UpdateResult UpdateConfig(velmora::config::Config cfg, bool writeBack) override {
    return router_.UpdateConfig(std::move(cfg), writeBack);
  }

 private:
  velmora::Router& router_;
};

// A subscriber that reads every event on a thread of its own.
class Subscriber {
 public:
  explicit Subscriber(uint16_t port) : ws_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/ws");
    // Subscribed once a ping has come back.
    ws_.write(asio::buffer(std::string(R"({"type":"ping"})")));
    beast::flat_buffer b;
    ws_.read(b);
    reader_ = std::thread([this] {
      beast::flat_buffer buffer;
      beast::error_code ec;
      for (;;) {
        ws_.read(buffer, ec);
        if (ec) return;
        buffer.consume(buffer.size());
        ++received;
      }
    });
  }
  ~Subscriber() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  std::atomic<uint64_t> received{0};

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::thread reader_;
};

void BM_InputWithSubscribers(benchmark::State& state) {
  velmora::config::Config cfg;
  cfg.Routes = std::vector<velmora::config::RouteConfig>{{"in", std::nullopt}};
  auto router = velmora::Router::NewRouter(cfg).router;
  {
    velmora::api::Options options;
    options.listenAddress = "127.0.0.1";
    velmora::api::ApiServer server(std::make_shared<RouterConfigurable>(*router), *router, options);
    server.Start({.Enabled = true, .Port = 0});
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < state.range(0); ++i) subscribers.push_back(std::make_unique<Subscriber>(server.Port()));

    velmora::Context ctx;
    const velmora::Value payload = velmora::Value::OfString("/cue/1/go");
    for (auto _ : state) {
      auto r = router->HandleInput(ctx, "in", payload);
      benchmark::DoNotOptimize(r);
    }
    // Delivered to the clients while the loop ran (the rest is in flight).
    uint64_t delivered = 0;
    for (auto& s : subscribers) delivered += s->received.load();
    state.counters["delivered/input"] = benchmark::Counter(
        subscribers.empty() ? 0.0
                            : static_cast<double>(delivered) / static_cast<double>(subscribers.size()) /
                                  static_cast<double>(state.iterations()));
    subscribers.clear();
  }
  router.reset();
}
BENCHMARK(BM_InputWithSubscribers)->Arg(0)->Arg(1)->Arg(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
