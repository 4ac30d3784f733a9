// The embedded NATS server as a program of its own, for the benchmark:
// natsd_standalone HOST PORT; runs until interrupted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/natsd/server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  natsd::Options o;
  o.host = argv[1];
  o.port = std::atoi(argv[2]);
  natsd::Server server(o);
  server.Start();
  if (!server.ReadyForConnections(std::chrono::seconds(5))) {
    std::fprintf(stderr, "natsd failed to start: %s\n", server.StartError().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", server.ClientURL().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown();
  return 0;
}
