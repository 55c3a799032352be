// A socket that the service manager bound and passed, served in place of
// one the server binds: run after run, with its own port whatever the
// settings say, and never steered, since no socket of ours can join it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "server/lifecycle.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {
namespace {

// As a socket unit with ListenDatagram=PORT and BindIPv6Only=both makes it:
// IPv6 and IPv4 on one socket, or IPv4 alone where there is no IPv6.
int socketUnitSocket(uint16_t& port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage local{};
  socklen_t length = 0;
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    length = sizeof v6;
  } else {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto& v4 = reinterpret_cast<sockaddr_in&>(local);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) return -1;
  length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(local).sin_port);
  return fd;
}

TEST(Activation, AnInheritedSocketIsServedRunAfterRunAndNeverSteered) {
  ServerFixture server;
  server.root().write("image.bin", std::string(300 * 1024, 'i'));
  stopServer();
  uint16_t port = 0;
  const int inherited = socketUnitSocket(port);
  ASSERT_GE(inherited, 0);
  setInheritedSocket(inherited);
  {
    EngineGuard guard;
    serverSettings().ServerPort = server.port();  // not the socket's: not used
  }
  ASSERT_TRUE(startServer());
  EXPECT_TRUE(servingInheritedSocket());
  EXPECT_EQ(serverBoundPort(), port);

  // Side by side, as they would be steered to workers of a socket of its own.
  std::vector<std::thread> clients;
  std::vector<TransferResult> results(4);
  for (TransferResult& result : results) {
    clients.emplace_back([&result, port] { result = download(port, "image.bin"); });
  }
  for (std::thread& client : clients) client.join();
  for (const TransferResult& result : results) EXPECT_TRUE(result.ok && result.content.size() == 300 * 1024);
  EXPECT_EQ(metricsSnapshot().workers, 0u);

  // The port and address are the socket's: changing them restarts nothing.
  ServerSettings edited = serverSettings();
  edited.ServerPort = 1;
  EXPECT_FALSE(applySettings(edited));
  // The slots are the server's own: a new count restarts it on the same socket.
  edited.MaxConnections = 5;
  EXPECT_TRUE(applySettings(edited));
  ASSERT_TRUE(serverRunning());
  EXPECT_EQ(serverBoundPort(), port);

  // Stopped, the socket stays open and bound, and what arrives meanwhile
  // waits for the next start, as it waits for systemd's next start of the
  // service.
  stopServer();
  EXPECT_GE(::fcntl(inherited, F_GETFD), 0);
  TftpPeer early(port);
  early.send(rrq("image.bin", "octet", {{"blksize", "1024"}}));
  EXPECT_FALSE(early.receive(300).has_value());
  ASSERT_TRUE(startServer());
  const std::optional<std::string> answer = early.receive(5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(describe(*answer), "OACK blksize=1024");

  stopServer();
  setInheritedSocket(-1);
  ::close(inherited);
}

}  // namespace
}  // namespace brantlow::test
