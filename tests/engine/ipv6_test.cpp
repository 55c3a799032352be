// IPv6 beside IPv4 on the one dual-stack socket: transfers both ways, the
// clients told apart by family, and what the rows and the log show.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "settings/settings.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::describe;
using test::Loopback;

class Ipv6Test : public ::testing::Test {
 protected:
  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 30; }};
};

TEST_F(Ipv6Test, BothFamiliesTransferBothWays) {
  const std::string content = test::pattern(5000);
  server.root().write("both.bin", content);
  for (Loopback loopback : {Loopback::V4, Loopback::V6}) {
    SCOPED_TRACE(loopback == Loopback::V6 ? "::1" : "127.0.0.1");
    for (const test::Options& options : {test::Options{}, test::Options{{"blksize", "1428"}, {"tsize", "0"}}}) {
      test::TransferResult got = test::download(server.port(), "both.bin", "octet", options, loopback);
      ASSERT_TRUE(got.ok) << got.failure;
      EXPECT_EQ(got.content, content);
      const std::string name = std::string(loopback == Loopback::V6 ? "up6-" : "up4-") + std::to_string(options.size());
      test::TransferResult put = test::upload(server.port(), name, content, "octet", options, loopback);
      ASSERT_TRUE(put.ok) << put.failure;
      EXPECT_EQ(server.root().read(name), content);
    }
    test::TransferResult text = test::download(server.port(), "both.bin", "netascii", {}, loopback);
    ASSERT_TRUE(text.ok) << text.failure;
    EXPECT_EQ(text.content, test::toNetascii(content));
  }
  // Every row names its client as its family writes it.
  EXPECT_TRUE(test::eventually(test::allSlotsFree));
  std::vector<TransferRow> rows = TransferMonitor::instance().rows();
  ASSERT_GE(rows.size(), 10u);
  rows.erase(rows.begin(), rows.end() - 10);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].cells[ClientIp], i < 5 ? "127.0.0.1" : "::1");
}

// A socket of the family on its loopback address and `port`.
int boundSocket(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  sockaddr_storage local =
      test::loopbackAddress(family == AF_INET6 ? test::Loopback::V6 : test::Loopback::V4, port, length);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that does not answer fails the test instead of hanging it.
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

TEST_F(Ipv6Test, AnIpv4AndAnIpv6ClientOnTheSamePortAreTwoTransfers) {
  server.root().write("a.txt", std::string(700, 'a'));
  // A port free on both families.
  int v4 = -1;
  int v6 = -1;
  for (uint16_t port = 41000; port < 41100 && (v4 < 0 || v6 < 0); ++port) {
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
    v4 = boundSocket(AF_INET, port);
    v6 = boundSocket(AF_INET6, port);
  }
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);
  const int row = TransferMonitor::instance().rowCount();
  auto sendTo = [this](int fd, int family, const std::string& datagram) {
    Address server6 = *Address::parse(family == AF_INET6 ? "::1" : "127.0.0.1", server.port());
    ::sendto(fd, datagram.data(), datagram.size(), 0, server6.data(), server6.length());
  };
  auto receive = [](int fd) {
    char buffer[2048];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? describe(std::string(buffer, static_cast<size_t>(got))) : std::string("nothing");
  };
  sendTo(v4, AF_INET, test::rrq("a.txt"));
  EXPECT_EQ(receive(v4), "DATA 1 (512 bytes)");
  sendTo(v6, AF_INET6, test::rrq("a.txt"));
  EXPECT_EQ(receive(v6), "DATA 1 (512 bytes)") << "not the other family's running transfer";
  sendTo(v6, AF_INET6, test::ackPacket(1));
  EXPECT_EQ(receive(v6), "DATA 2 (188 bytes)");
  sendTo(v4, AF_INET, test::ackPacket(1));
  EXPECT_EQ(receive(v4), "DATA 2 (188 bytes)");
  sendTo(v4, AF_INET, test::ackPacket(2));
  sendTo(v6, AF_INET6, test::ackPacket(2));
  ::close(v4);
  ::close(v6);
  EXPECT_TRUE(test::eventually([row] {
    return TransferMonitor::instance().row(row).cells[Status] == "Complete" &&
           TransferMonitor::instance().row(row + 1).cells[Status] == "Complete";
  }));
  EXPECT_EQ(TransferMonitor::instance().row(row).cells[ClientIp], "127.0.0.1");
  EXPECT_EQ(TransferMonitor::instance().row(row + 1).cells[ClientIp], "::1");
}

TEST(AddressText, AsAPersonReadsIt) {
  struct Case {
    const char* literal;
    const char* text;
    const char* withPort;
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.7", "10.0.0.7:69"},
      {"2001:DB8:0:0:0:0:0:7", "2001:db8::7", "[2001:db8::7]:69"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", "[2001:db8:0:1::1]:69"},
      {"::1", "::1", "[::1]:69"},
      {"::", "::", "[::]:69"},
      {"fe80::1%lo", "fe80::1%lo", "[fe80::1%lo]:69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    std::optional<Address> address = Address::parse(c.literal, 69);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->text(), c.text);
    EXPECT_EQ(address->textWithPort(), c.withPort);
  }
  // A dual-stack socket's view of an IPv4 client is that client.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(1069);
  inet_pton(AF_INET6, "::ffff:192.0.2.9", &mapped.sin6_addr);
  const Address client(mapped);
  EXPECT_TRUE(client.isV4());
  EXPECT_EQ(client.textWithPort(), "192.0.2.9:1069");
  EXPECT_EQ(ClientKey(client), ClientKey(*Address::parse("192.0.2.9", 1069)));
  for (const char* notALiteral : {"", "localhost", "10.0.0", "::1 ", " ::1", "fe80::1%", "1.2.3.4.5"}) {
    EXPECT_FALSE(Address::parse(notALiteral)) << notALiteral;
  }
}

}  // namespace
}  // namespace brantlow
