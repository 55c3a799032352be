// Grants that fit the path and the buffers: a block whose DATA datagram the
// path to the client carries whole, over loopback and over an Ethernet-sized
// veth pair between two network namespaces, and an upload's window that the
// server's receive buffer takes whole, the system's drop counters unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "engine/request.h"
#include "settings/settings.h"
#include "tests/support/pattern.h"
#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"
#include "tests/support/veth_path.h"

namespace brantlow {
namespace {

using test::describe;
using test::pattern;
using test::VethPath;
using Side = VethPath::Side;

platform::Address addressOf(const char* text) { return *platform::Address::parse(text, 1069); }

Request requestOf(const std::string& datagram) {
  return parseRequest(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                      datagram[1] == 2 ? Direction::Upload : Direction::Download);
}

TEST(GrantTest, TheBlockFitsThePathAndAnUploadsWindowTheBuffer) {
  struct Case {
    const char* name;
    std::string request;
    const char* client;
    GrantLimits limits;
    int32_t block;
    uint16_t window;
  };
  const test::Options large = {{"blksize", "8192"}, {"windowsize", "64"}};
  const test::Options ethernet = {{"blksize", "1428"}, {"windowsize", "64"}};
  const Case cases[] = {
      {"Ethernet, IPv4", test::rrq("f", "octet", large), "192.0.2.2", {1500, 0}, 1468, 64},
      {"Ethernet, IPv6", test::rrq("f", "octet", large), "2001:db8::2", {1500, 0}, 1448, 64},
      {"loopback", test::rrq("f", "octet", {{"blksize", "65464"}}), "127.0.0.1", {65535, 0}, 65464, 0},
      {"a path of no known MTU", test::rrq("f", "octet", large), "192.0.2.2", {0, 0}, 8192, 16},
      {"an MTU smaller than the headers", test::rrq("f", "octet", large), "192.0.2.2", {30, 0}, 8192, 16},
      {"an upload: half the receive buffer", test::wrq("f", "octet", ethernet), "192.0.2.2", {1500, 100'000}, 1428, 19},
      {"an upload: less than two blocks", test::wrq("f", "octet", ethernet), "192.0.2.2", {1500, 4000}, 1428, 1},
      {"a download: the server's buffer does not matter",
       test::rrq("f", "octet", ethernet),
       "192.0.2.2",
       {1500, 4000},
       1428,
       64},
  };
  ServerSettings settings;
  settings.MaxBlockSize = kLargestBlockSize;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Granted granted = grant(settings, requestOf(c.request), kReceiveBufferSize, addressOf(c.client), c.limits);
    EXPECT_EQ(granted.blockSize, c.block);
    EXPECT_EQ(granted.windowsize, c.window);
  }
}

TEST(GrantTest, OnlyABlockThatMightNotFitSomePathAsksForItsMtu) {
  struct Case {
    const char* blksize;
    const char* client;
    bool asks;
  };
  // The smallest paths: 576 bytes for IPv4, 1280 for IPv6.
  const Case cases[] = {
      {"512", "192.0.2.2", false},    {"544", "192.0.2.2", false},   {"545", "192.0.2.2", true},
      {"1228", "2001:db8::2", false}, {"1229", "2001:db8::2", true}, {"8", "192.0.2.2", false},
  };
  ServerSettings settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.blksize) + " to " + c.client);
    EXPECT_EQ(
        blockMayExceedPath(settings, requestOf(test::rrq("f", "octet", {{"blksize", c.blksize}})), addressOf(c.client)),
        c.asks);
  }
  settings.MaxBlockSize = 512;
  EXPECT_FALSE(
      blockMayExceedPath(settings, requestOf(test::rrq("f", "octet", {{"blksize", "65464"}})), addressOf("192.0.2.2")))
      << "MaxBlockSize bounds the block first";
}

// Over loopback the whole largest block, both ways, in lock step and in a
// window, and over both families.
TEST(PathTest, LoopbackCarriesTheLargestBlock) {
  test::ServerFixture server([](ServerSettings& s) { s.MaxBlockSize = kLargestBlockSize; });
  const std::string content = pattern(65464 * 20 + 11);
  server.root().write("large.bin", content);
  const test::Options options = {{"blksize", "65464"}};
  for (test::Loopback loopback : {test::Loopback::V4, test::Loopback::V6}) {
    SCOPED_TRACE(loopback == test::Loopback::V4 ? "127.0.0.1" : "::1");
    test::TransferResult down = test::download(server.port(), "large.bin", "octet", options, loopback);
    ASSERT_TRUE(down.ok) << down.failure;
    EXPECT_EQ(down.oack, test::oackPayload(options));
    EXPECT_TRUE(down.content == content) << "the download differs";
    test::TransferResult up = test::upload(server.port(), "large-up.bin", content, "octet", options, loopback);
    ASSERT_TRUE(up.ok) << up.failure;
    EXPECT_TRUE(server.root().read("large-up.bin") == content) << "the upload differs";
  }
  const test::Options windowed = {{"blksize", "65464"}, {"windowsize", "8"}};
  test::TransferResult down = test::retryingDownload(server.port(), "large.bin", "octet", windowed);
  ASSERT_TRUE(down.ok) << down.failure;
  EXPECT_EQ(down.oack, test::oackPayload({{"blksize", "65464"}, {"windowsize", "2"}}));
  EXPECT_TRUE(down.content == content) << "the windowed download differs";
  test::TransferResult up = test::retryingUpload(server.port(), "large-window.bin", content, "octet", windowed);
  ASSERT_TRUE(up.ok) << up.failure;
  EXPECT_TRUE(server.root().read("large-window.bin") == content) << "the windowed upload differs";
}

// The server in the veth pair's server namespace, on the engine of this
// process; its threads and sockets are made there.
class VethServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!veth_.available()) GTEST_SKIP() << "Skipping the tests over a veth path: " << veth_.reason();
  }
  void TearDown() override { server_.reset(); }

  void startServer(void (*configure)(ServerSettings&)) {
    std::string error;
    ASSERT_TRUE(veth_.within(
        Side::Server, [&] { server_ = std::make_unique<test::ServerFixture>(configure); }, &error))
        << error;
  }

  // A client in the client namespace, toward the server's address there.
  std::unique_ptr<test::TftpPeer> client(int family) {
    const int fd = veth_.openSocket(Side::Client, family);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    sockaddr_storage local{};
    sockaddr_storage server{};
    if (family == AF_INET) {
      auto& l = reinterpret_cast<sockaddr_in&>(local);
      auto& s = reinterpret_cast<sockaddr_in&>(server);
      l.sin_family = s.sin_family = AF_INET;
      ::inet_pton(AF_INET, VethPath::kClient4, &l.sin_addr);
      ::inet_pton(AF_INET, VethPath::kServer4, &s.sin_addr);
      s.sin_port = htons(server_->port());
    } else {
      auto& l = reinterpret_cast<sockaddr_in6&>(local);
      auto& s = reinterpret_cast<sockaddr_in6&>(server);
      l.sin6_family = s.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, VethPath::kClient6, &l.sin6_addr);
      ::inet_pton(AF_INET6, VethPath::kServer6, &s.sin6_addr);
      s.sin6_port = htons(server_->port());
    }
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0) << std::strerror(errno);
    return std::make_unique<test::TftpPeer>(fd, server);
  }

  VethPath veth_;
  std::unique_ptr<test::ServerFixture> server_;
};

TEST_F(VethServerTest, AnEthernetPathGetsTheBlockThatFillsItsPackets) {
  startServer([](ServerSettings& s) { s.MaxBlockSize = kLargestBlockSize; });
  server_->root().write("path.bin", pattern(1468 * 40 + 3));
  struct Case {
    const char* name;
    int family;
    test::Options options;
    const char* answer;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, {{"blksize", "8192"}}, "OACK blksize=1468"},
      {"IPv6", AF_INET6, {{"blksize", "8192"}}, "OACK blksize=1448"},
      {"IPv4, a window on a port of its own",
       AF_INET,
       {{"blksize", "65464"}, {"windowsize", "16"}},
       "OACK blksize=1468 windowsize=16"},
      {"IPv4, a block that fits", AF_INET, {{"blksize", "1000"}}, "OACK blksize=1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::TftpPeer> peer = client(c.family);
    peer->send(test::rrq("path.bin", "octet", c.options));
    EXPECT_EQ(describe(peer->receive(5000).value_or("")), c.answer);
    peer->send(test::errorPacket(0, "enough"));
  }
  // A whole download at that block, every datagram whole on the link.
  std::unique_ptr<test::TftpPeer> peer = client(AF_INET);
  peer->send(test::rrq("path.bin", "octet", {{"blksize", "8192"}}));
  ASSERT_EQ(describe(peer->receive(5000).value_or("")), "OACK blksize=1468");
  std::string received;
  peer->send(test::ackPacket(0));
  for (uint16_t block = 1; block < 100; ++block) {
    const test::Packet p = test::parsePacket(peer->receive(5000).value_or(""));
    ASSERT_EQ(p.opcode, 3) << "block " << block;
    ASSERT_EQ(p.number, block);
    received += p.payload;
    peer->send(test::ackPacket(block));
    if (p.payload.size() < 1468) break;
  }
  EXPECT_TRUE(received == server_->root().read("path.bin")) << "the download differs";
}

// What the system counts of UDP datagrams dropped for want of room in a
// receive buffer, IPv4 and IPv6, in the calling thread's namespace.
uint64_t receiveBufferDrops() {
  uint64_t drops = 0;
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Udp: ")) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "RcvbufErrors") drops += std::stoull(value);
    }
  }
  std::ifstream snmp6("/proc/thread-self/net/snmp6");
  for (std::string name, value; snmp6 >> name >> value;) {
    if (name == "Udp6RcvbufErrors") drops += std::stoull(value);
  }
  return drops;
}

// An upload asking for windows of 64 blocks of 6144 bytes, 384 KiB a window,
// over loopback in the server's namespace, where nothing else runs: the
// window granted fits the receive buffers at both ends, and no datagram is
// dropped for want of room.
TEST_F(VethServerTest, AWindowedUploadLosesNoDatagramToAFullReceiveBuffer) {
  startServer([](ServerSettings& s) { s.MaxBlockSize = kLargestBlockSize; });
  const std::string content = pattern(8 << 20, 3);
  const test::Options options = {{"blksize", "6144"}, {"windowsize", "64"}};
  test::TransferResult up;
  uint64_t before = 0;
  uint64_t after = 0;
  std::string error;
  ASSERT_TRUE(veth_.within(
      Side::Server,
      [&] {
        before = receiveBufferDrops();
        up = test::retryingUpload(server_->port(), "window.bin", content, "octet", options);
        after = receiveBufferDrops();
      },
      &error))
      << error;
  ASSERT_TRUE(up.ok) << up.failure;
  EXPECT_EQ(up.oack, test::oackPayload({{"blksize", "6144"}, {"windowsize", "21"}}));
  EXPECT_TRUE(server_->root().read("window.bin") == content) << "the upload differs";
  EXPECT_EQ(after - before, 0u) << "datagrams dropped for want of room in a receive buffer";
}

}  // namespace
}  // namespace brantlow
