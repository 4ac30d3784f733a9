/* The ceiling for the UDP relay benchmark: one datagram per recv, one per
 * send, nothing else. Usage: udp_raw_relay LISTEN_PORT DEST_PORT (both on
 * 127.0.0.1). Ends on SIGINT or SIGTERM. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum { kBufferSize = 65536 };

static volatile sig_atomic_t stopping = 0;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LISTEN_PORT DEST_PORT\n", argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  int in = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in listen_addr = loopback(atoi(argv[1]));
  if (in < 0 || bind(in, (struct sockaddr*)&listen_addr, sizeof listen_addr) != 0) {
    perror("bind");
    return 1;
  }
  /* The same read deadline as the router's modules, so a stop is seen. */
  struct timeval tv = {0, 200000};
  setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int out = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in dest = loopback(atoi(argv[2]));
  if (out < 0 || connect(out, (struct sockaddr*)&dest, sizeof dest) != 0) {
    perror("connect");
    return 1;
  }
  static unsigned char buf[kBufferSize];
  while (!stopping) {
    ssize_t n = recv(in, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      perror("recv");
      return 1;
    }
    if (send(out, buf, (size_t)n, 0) < 0 && errno != ECONNREFUSED) {
      perror("send");
      return 1;
    }
  }
  close(in);
  close(out);
  return 0;
}
