// One spoofed datagram must not set two servers answering each other's
// ERRORs for ever, nor a server answering itself. Forging the source needs
// a raw socket, so these run as root only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/headless_process.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {
namespace {

// A UDP datagram on loopback from `fromPort` to `toPort`, both 127.0.0.1,
// whatever socket holds `fromPort`.
bool sendSpoofed(uint16_t fromPort, uint16_t toPort, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  std::string packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
  ip->saddr = htonl(INADDR_LOOPBACK);
  ip->daddr = htonl(INADDR_LOOPBACK);
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = htons(fromPort);
  udp->dest = htons(toPort);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  udp->check = 0;  // none, which IPv4 allows
  std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(packet.size());
  ::close(fd);
  return sent;
}

// The CPU time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields 14 and 15, counted after the command's closing parenthesis.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0;
  long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "forging a datagram's source needs root";
  }
  HeadlessProcess start(const char* name) {
    return HeadlessProcess(
        {"--headless", "--registry", config_.file(name), "--port", "0", "--root", root_.path().string()});
  }
  // Less than a tenth of a core over a second: nothing is bouncing.
  static void expectIdle(HeadlessProcess& server, const char* who) {
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long before = cpuTicks(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuTicks(server.pid()) - before, ticksPerSecond / 10) << who << " is busy:\n" << server.transcript();
  }
  TempDir root_;
  TempDir config_;
};

TEST_F(LoopTest, ADatagramFromAServersOwnPortIsAnsweredOnceAtMost) {
  HeadlessProcess server = start("a.reg");
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  // An ACK from the server's own port: its answer, an ERROR, goes to itself.
  ASSERT_TRUE(sendSpoofed(port, port, ackPacket(1)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  expectIdle(server, "the server");
  EXPECT_TRUE(download(port, "missing.txt").failure == "File not found") << "it still serves";
}

TEST_F(LoopTest, TwoServersDoNotAnswerEachOthersErrors) {
  HeadlessProcess first = start("a.reg");
  HeadlessProcess second = start("b.reg");
  const uint16_t firstPort = first.waitForPort();
  const uint16_t secondPort = second.waitForPort();
  ASSERT_NE(firstPort, 0) << first.transcript();
  ASSERT_NE(secondPort, 0) << second.transcript();
  // The first answers "No WRQ or RRQ received" to the second, which must
  // not answer that ERROR in turn.
  ASSERT_TRUE(sendSpoofed(secondPort, firstPort, ackPacket(1)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  expectIdle(first, "the first server");
  expectIdle(second, "the second server");
}

}  // namespace
}  // namespace brantlow::test
