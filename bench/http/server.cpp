// http.server -> bench.http.respond (an HTTPResponse 200 "ok") -> router.output
// back to the same http.server, in one router, until SIGINT or SIGTERM.
//
//   http_bench_server PORT
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/processor/http/http-records.hpp"
#include "internal/processor/processor.hpp"
#include "lib/json/json.hpp"
#include "velmora/router.hpp"

namespace {

using namespace velmora;

// Serves a constant HTTP answer as the target of a load test. The processor is registered during
// static initialization, so the JSON configuration built in main can name it by type. The router
// runs on a second thread while the main thread waits for a signal, then stops it and joins.
class Respond : public processor::ProcessorBase {
 public:
  using ProcessorBase::ProcessorBase;
  Error Process(const Context&, WrappedPayload& wp) const override {
    // The response replaces the request as payload, which is what the following router.output step
    // receives.
    wp.Payload = processor::MakeHTTPResponse(200, Bytes{'o', 'k'});
    return Error();
  }
};

const bool registered = [] {
  processor::RegisterProcessor(processor::ProcessorRegistration{
      .Type = "bench.http.respond",
      .New = [](const config::ProcessorConfig& c) -> Result<std::shared_ptr<processor::Processor>> {
        return std::shared_ptr<processor::Processor>(std::make_shared<Respond>(c));
      }});
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_bench_server PORT\n");
    return 2;
  }
  // The port goes in unquoted and so must be a plain number: 8080 gives "port":8080.
  const std::string text = R"({"modules":[{"id":"web","type":"http.server","params":{"port":)" + std::string(argv[1]) +
                           R"(}}],"routes":[{"input":"web","processors":[{"type":"bench.http.respond"},)"
                           R"({"type":"router.output","params":{"module":"web"}}]}]})";
  auto cfg = config::FromValue(*json::Decode(text));
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 2;
  }
  auto built = Router::NewRouter(*cfg);
  if (built.moduleErrors || built.routeErrors) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the signal mask, so blocking comes before the router thread starts; otherwise
  // a signal could end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread task([&] { built.router->Start(Context::Background()); });
  int sig = 0;
  sigwait(&set, &sig);
  // Stop precedes join because join waits for Start to return.
  built.router->Stop();
  task.join();
  return 0;
}
