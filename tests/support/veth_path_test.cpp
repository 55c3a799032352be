// The veth fixture is what the path-MTU tests stand on: here it shows that
// it is an Ethernet-sized link, both families and link-local included.
#include "tests/support/veth_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brantlow::test {
namespace {

using Side = VethPath::Side;

struct Socket {
  int fd = -1;
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_storage addressOf(int family, const char* host, uint16_t port, unsigned scope = 0) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, host, &v4->sin_addr);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_scope_id = scope;
    ::inet_pton(AF_INET6, host, &v6->sin6_addr);
  }
  return storage;
}

socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

uint16_t portOf(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
}

// Never fragment: a datagram either fits the path whole or is refused.
void setDontFragment(int fd, int family) {
  int value = family == AF_INET ? IP_PMTUDISC_DO : IPV6_PMTUDISC_DO;
  int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
  int option = family == AF_INET ? IP_MTU_DISCOVER : IPV6_MTU_DISCOVER;
  ASSERT_EQ(::setsockopt(fd, level, option, &value, sizeof value), 0) << std::strerror(errno);
}

struct Path {
  const char* name;
  int family;
  const char* server;
  const char* client;
  bool linkLocal;
  size_t largest;  // the largest UDP payload in one 1500-byte packet
};

const Path kPaths[] = {
    {"IPv4", AF_INET, VethPath::kServer4, VethPath::kClient4, false, 1472},
    {"IPv6", AF_INET6, VethPath::kServer6, VethPath::kClient6, false, 1452},
    {"IPv6 link-local", AF_INET6, VethPath::kServerLinkLocal, VethPath::kClientLinkLocal, true, 1452},
};

class VethPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!veth_.available()) GTEST_SKIP() << "Skipping the veth path tests: " << veth_.reason();
  }

  // A socket in the side's namespace bound to `host` on a free port.
  int bound(Side side, const Path& path, const char* host) {
    int fd = veth_.openSocket(side, path.family);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd < 0) return -1;
    sockaddr_storage local = addressOf(path.family, host, 0, path.linkLocal ? veth_.interfaceIndex(side) : 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), lengthOf(path.family)), 0)
        << path.name << " " << host << ": " << std::strerror(errno);
    return fd;
  }

  // The server's address as the client reaches it.
  sockaddr_storage serverFor(const Path& path, uint16_t port) {
    return addressOf(path.family, path.server, port, path.linkLocal ? veth_.interfaceIndex(Side::Client) : 0);
  }

  VethPath veth_;
};

TEST_F(VethPathTest, AWholeEthernetPayloadCrossesBothWays) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    Socket server(bound(Side::Server, path, path.server));
    Socket client(bound(Side::Client, path, path.client));
    ASSERT_GE(server.fd, 0);
    ASSERT_GE(client.fd, 0);
    setDontFragment(client.fd, path.family);
    setDontFragment(server.fd, path.family);
    sockaddr_storage to = serverFor(path, portOf(server.fd));
    std::vector<uint8_t> sent(path.largest);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(::sendto(client.fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), lengthOf(path.family)),
              static_cast<ssize_t>(sent.size()))
        << std::strerror(errno);

    pollfd ready{server.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "nothing arrived on the server side";
    std::vector<uint8_t> got(65536);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(server.fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_EQ(n, static_cast<ssize_t>(sent.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, sent);

    // And back to the address it came from, as a server answers.
    ASSERT_EQ(::sendto(server.fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength),
              static_cast<ssize_t>(got.size()))
        << std::strerror(errno);
    pollfd back{client.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&back, 1, 5000), 1) << "the answer did not come back";
    EXPECT_EQ(::recv(client.fd, got.data(), 65536, 0), static_cast<ssize_t>(sent.size()));
  }
}

TEST_F(VethPathTest, OneByteMoreIsRefusedWhenItMayNotBeFragmented) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    Socket client(bound(Side::Client, path, path.client));
    ASSERT_GE(client.fd, 0);
    setDontFragment(client.fd, path.family);
    sockaddr_storage to = serverFor(path, 9);
    std::vector<uint8_t> tooBig(path.largest + 1, 0x5a);
    errno = 0;
    EXPECT_EQ(
        ::sendto(client.fd, tooBig.data(), tooBig.size(), 0, reinterpret_cast<sockaddr*>(&to), lengthOf(path.family)),
        -1);
    EXPECT_EQ(errno, EMSGSIZE) << std::strerror(errno);
  }
}

TEST_F(VethPathTest, AConnectedSocketReadsThePathMtu) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    Socket client(bound(Side::Client, path, path.client));
    ASSERT_GE(client.fd, 0);
    sockaddr_storage to = serverFor(path, 9);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), lengthOf(path.family)), 0) << std::strerror(errno);
    int mtu = 0;
    socklen_t length = sizeof mtu;
    int level = path.family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    int option = path.family == AF_INET ? IP_MTU : IPV6_MTU;
    ASSERT_EQ(::getsockopt(client.fd, level, option, &mtu, &length), 0) << std::strerror(errno);
    EXPECT_EQ(mtu, VethPath::kMtu);
  }
}

TEST_F(VethPathTest, ACommandRunsInItsOwnNamespaceOnly) {
  std::string output;
  ASSERT_EQ(veth_.run(Side::Server, {"ip", "-o", "link", "show", VethPath::interfaceName(Side::Server)}, &output), 0)
      << output;
  EXPECT_NE(output.find("mtu 1500"), std::string::npos) << output;
  EXPECT_NE(veth_.run(Side::Client, {"ip", "-o", "link", "show", VethPath::interfaceName(Side::Server)}, &output), 0)
      << "the server's end is visible from the client's namespace: " << output;
}

bool namespaceExists(const std::string& name) {
  struct stat info {};
  return ::stat(("/var/run/netns/" + name).c_str(), &info) == 0;
}

TEST_F(VethPathTest, WhatAKilledRunLeftIsRemovedByTheNext) {
  // A child stands for a run killed before its cleanup: its pair stays
  // while it lives (any fixture made meanwhile, in a test beside this one,
  // must leave it), and is stale once it has died.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);

  std::string server;
  std::string client;
  {
    VethPath killed(owner);
    ASSERT_TRUE(killed.available()) << killed.reason();
    killed.release();
    server = killed.namespaceName(Side::Server);
    client = killed.namespaceName(Side::Client);
  }
  VethPath beside;
  EXPECT_TRUE(namespaceExists(server)) << "a live owner's pair was removed";
  ::close(gate[1]);
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);

  VethPath next;
  EXPECT_TRUE(next.available()) << next.reason();
  EXPECT_FALSE(namespaceExists(server));
  EXPECT_FALSE(namespaceExists(client));
}

}  // namespace
}  // namespace brantlow::test
