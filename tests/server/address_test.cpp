// Where the headless server listens: every address by default, one address
// when ServerAddress or --address says so, and a clear failure for an
// address that is no literal or not the machine's.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/headless_process.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {
namespace {

class ServerAddressTest : public ::testing::Test {
 protected:
  ServerAddressTest() { root_.write("a.txt", "served"); }
  std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> words = {"--headless", "--registry", config_.file("registry.reg"), "--port",
                                      "0",          "--root",     root_.path().string()};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
  // Whether the server at `port` answers a download over `loopback`.
  static bool serves(uint16_t port, Loopback loopback) {
    TftpPeer peer(port, loopback);
    peer.send(rrq("a.txt"));
    std::optional<std::string> answer = peer.receive(500);
    return answer.has_value() && describe(*answer) == "DATA 1 (6 bytes)";
  }
  static void stop(HeadlessProcess& server) {
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0) << server.transcript();
  }
  TempDir root_;
  TempDir config_;
};

TEST_F(ServerAddressTest, EachAddressServesItsFamilies) {
  struct Case {
    const char* address;  // nullptr: the default, every address
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {nullptr, true, true},      {"::", true, true},   {"0.0.0.0", true, false},
      {"127.0.0.1", true, false}, {"::1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address != nullptr ? c.address : "every address");
    HeadlessProcess server(c.address != nullptr ? arguments({"--address", c.address}) : arguments());
    const uint16_t port = server.waitForPort();
    ASSERT_NE(port, 0) << server.transcript();
    EXPECT_EQ(serves(port, Loopback::V4), c.v4);
    EXPECT_EQ(serves(port, Loopback::V6), c.v6);
    stop(server);
    // What was served shows in the rows, the IPv4 clients as dotted quads.
    for (const std::vector<std::string>& row : rowLines(server.out())) {
      EXPECT_TRUE(row[3] == "127.0.0.1" || row[3] == "::1") << row[3];
    }
  }
}

TEST_F(ServerAddressTest, TheStoredAddressIsKeptAsWritten) {
  writeFile(config_.file("registry.reg"), kRegistryHead + "\"ServerAddress\"=\"::1\"\n");
  HeadlessProcess server(arguments());
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  EXPECT_FALSE(serves(port, Loopback::V4));
  EXPECT_TRUE(serves(port, Loopback::V6));
  stop(server);
  EXPECT_NE(readFile(config_.file("registry.reg")).find("\"ServerAddress\"=\"::1\"\n"), std::string::npos);

  // --address is for this run only: the stored one comes back.
  HeadlessProcess other(arguments({"--address", "127.0.0.1"}));
  ASSERT_NE(other.waitForPort(), 0) << other.transcript();
  stop(other);
  EXPECT_NE(readFile(config_.file("registry.reg")).find("\"ServerAddress\"=\"::1\"\n"), std::string::npos);
}

TEST_F(ServerAddressTest, AnAddressThatCannotBeServedFailsTheStart) {
  struct Case {
    const char* address;
    std::string said;
  };
  const std::string notHere = " is not an address of this computer";
  const Case cases[] = {
      {"tftp.example", "is not an IPv4 or IPv6 address"},
      {"192.0.2.77", "Cannot assign requested address"},  // TEST-NET-1: no machine has it
      {"2001:db8::77", "Cannot assign requested address"},
      {"192.0.2.77", "The address 192.0.2.77" + notHere},
      {"2001:db8::77", "The address 2001:db8::77" + notHere},
      // A link-local address means nothing without its interface.
      {"fe80::1", "The address fe80::1 is link-local and needs its interface, as in fe80::1%eth0"},
  };
  for (const bool stored : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.address) + (stored ? " stored" : " given with --address"));
      writeFile(config_.file("registry.reg"),
                kRegistryHead + (stored ? "\"ServerAddress\"=\"" + std::string(c.address) + "\"\n" : ""));
      const std::string file = readFile(config_.file("registry.reg"));
      HeadlessProcess server(stored ? arguments() : arguments({"--address", c.address}));
      std::optional<int> code = server.waitForExit();
      ASSERT_TRUE(code.has_value()) << server.transcript();
      EXPECT_EQ(*code, 1);
      EXPECT_NE(server.err().find(c.said), std::string::npos) << server.transcript();
      EXPECT_EQ(readFile(config_.file("registry.reg")), file) << "kept as written";
    }
  }
}

}  // namespace
}  // namespace brantlow::test
