// Started by the systemd test as systemd starts a socket-activated service:
// it takes the sockets passed to it, says what it got on stdout, and answers
// one datagram on the first, as the server would serve it.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/address.h"
#include "server/systemd.h"

int main() {
  const brantlow::systemd::InheritedSockets inherited = brantlow::systemd::takeInheritedSockets();
  const bool left = std::getenv("LISTEN_FDS") != nullptr || std::getenv("LISTEN_PID") != nullptr;
  if (!inherited.error.empty()) {
    std::printf("error %s\n", inherited.error.c_str());
    return 1;
  }
  std::printf("sockets %zu%s\n", inherited.sockets.size(), left ? " variables-left" : "");
  std::fflush(stdout);
  if (inherited.sockets.empty()) return 0;

  const int socket = inherited.sockets.front();
  timeval bound{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char datagram[512];
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  const ssize_t got = ::recvfrom(socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (got < 0) return 2;
  ::sendto(socket, datagram, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
  return 0;
}
