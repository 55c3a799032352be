// A host that forges a victim's address sees none of the answers: with the
// forged request and forged ACKs to the server's port it must not make the
// server send the victim much more than it sent itself. The forger writes
// raw IPv4 from the client's namespace of a veth pair, the victim is another
// address there that only counts what reaches it, and the server runs on
// this process's engine in the server's namespace. Root only: raw sockets
// and namespaces need it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "settings/settings.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"
#include "tests/support/veth_path.h"

namespace brantlow::test {
namespace {

using Side = VethPath::Side;

// An address on the client's side that no one sends from: the victim.
constexpr const char* kVictim = "192.0.2.3";
// IP and UDP headers, counted on both sides.
constexpr size_t kHeaders = sizeof(iphdr) + sizeof(udphdr);

struct Forgery {
  const char* name;
  const char16_t* transferPorts;
  Options options;
  double mostAmplification;  // bytes to the victim per byte forged; 0: at least 10
};

class SpoofingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Skipping the forged-source tests: raw sockets need root";
    if (!veth_.available()) GTEST_SKIP() << "Skipping the forged-source tests: " << veth_.reason();
    std::string output;
    ASSERT_EQ(
        veth_.run(Side::Client,
                  {"ip", "address", "add", std::string(kVictim) + "/24", "dev", VethPath::interfaceName(Side::Client)},
                  &output),
        0)
        << output;
    std::string error;
    ASSERT_TRUE(veth_.within(
        Side::Server,
        [&] {
          server_ = std::make_unique<ServerFixture>([](ServerSettings& s) {
            // Shorter than the default, so that the forged transfers give
            // up soon; MaxRetries, which counts the resends, is the default.
            s.TimeOut = 1;
          });
        },
        &error))
        << error;
    server_->root().write("big.bin", pattern(1 << 20));
    ASSERT_TRUE(veth_.within(Side::Client, [&] { raw_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }));
    ASSERT_GE(raw_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (raw_ >= 0) ::close(raw_);
    server_.reset();
  }

  // One datagram from the victim's `port` to the server's port, as the
  // forger writes it; the bytes it put on the wire.
  size_t forge(uint16_t port, const std::string& payload) {
    std::string packet(kHeaders + payload.size(), '\0');
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    ::inet_pton(AF_INET, kVictim, &ip->saddr);
    ::inet_pton(AF_INET, VethPath::kServer4, &ip->daddr);
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(port);
    udp->dest = htons(server_->port());
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + kHeaders, payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip->daddr;
    EXPECT_EQ(::sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
    return packet.size();
  }

  // A socket of the victim's that takes whatever comes, answering nothing.
  int victim() {
    const int fd = veth_.openSocket(Side::Client, AF_INET);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, kVictim, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    return fd;
  }

  static uint16_t portOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  // The bytes on the wire of what reached `fd` until `done` held and the
  // socket was quiet a moment.
  template <typename Done>
  static size_t received(int fd, Done done) {
    size_t bytes = 0;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool finished = false; std::chrono::steady_clock::now() < deadline;) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 200) == 1) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got >= 0) bytes += static_cast<size_t>(got) + kHeaders;
        continue;
      }
      if (finished) break;
      finished = done();
    }
    return bytes;
  }

  VethPath veth_;
  std::unique_ptr<ServerFixture> server_;
  int raw_ = -1;
};

// The forger asks for the file with the victim's address and sends, as if
// from the victim, ACK 0 and the ACK of every window's end to the server's
// port: all a forger who sees no answer can do.
TEST_F(SpoofingTest, AForgedRequestMakesTheServerSendLittleToTheVictim) {
  const Forgery forgeries[] = {
      {"a window, at the defaults", u"", {{"blksize", "1428"}, {"windowsize", "16"}}, 3},
      {"a window, with a range", u"61300-61399", {{"blksize", "1428"}, {"windowsize", "16"}}, 3},
      {"lock step with options, with a range", u"61300-61399", {{"blksize", "1428"}, {"tsize", "0"}}, 3},
      // The measure itself, on a transfer that answers from the server's
      // port: there the forged ACKs drive it.
      {"a window, every transfer on the server's port", u"server", {{"blksize", "1428"}, {"windowsize", "16"}}, 0},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    setSettingText(serverSettings(), settingRow(u"TransferPorts"), f.transferPorts, kTransferPortsCapacity - 1);
    useSettings(serverSettings());
    const int fd = victim();
    const uint16_t port = portOf(fd);
    size_t forged = forge(port, rrq("big.bin", "octet", f.options));
    for (uint16_t ack = 0; ack <= 64; ack += 16) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      forged += forge(port, ackPacket(ack));
    }
    const size_t sent = received(fd, [] { return allSlotsFree(); });
    ::close(fd);
    const double amplification = static_cast<double>(sent) / static_cast<double>(forged);
    std::printf("%s: %zu bytes forged, %zu sent to the victim: x %.2f\n", f.name, forged, sent, amplification);
    ASSERT_GT(sent, 0u) << "the server answered the victim nothing: the forgery did not arrive";
    if (f.mostAmplification > 0) {
      EXPECT_LE(amplification, f.mostAmplification);
    } else {
      EXPECT_GT(amplification, 10.0);
    }
  }
}

}  // namespace
}  // namespace brantlow::test
