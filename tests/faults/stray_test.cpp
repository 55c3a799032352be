// Datagrams from senders without a transfer, fed to the dispatcher directly
// so that any source address can be had: each is answered and changes
// nothing, whatever the table held before.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal.h"
#include "platform/net.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"
#include "tests/support/send_recorder.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

void deliver(const sockaddr_in& from, const std::string& datagram) {
  EngineGuard guard;
  dispatchPacket(0, from, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
}

class StrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverSettings() = ServerSettings{};
    setRootDirectoryUtf8(serverSettings(), root.path().string());
    serverSettings().TimeOut = 30;
    TransferMonitor::instance().createList();
    allocateBuffers();
  }
  void TearDown() override { freeBuffers(); }
  test::TempDir root;
  test::SendRecorder sender;
};

TEST_F(StrayTest, AStrangerNeverReachesAFreedSlot) {
  // One finished download leaves slot 0 free, its row complete.
  root.write("a.txt", "abc");
  const sockaddr_in client = address("127.0.0.1", 40000);
  deliver(client, test::rrq("a.txt"));
  deliver(client, test::ackPacket(1));
  ASSERT_EQ(TransferMonitor::instance().row(0).cells[Status], "Complete");
  const Statistics before = statistics();

  for (const char* ip : {"0.0.0.0", "127.0.0.2"}) {
    for (uint16_t port : {0, 40000}) {
      const sockaddr_in stranger = address(ip, port);
      for (const std::string& datagram : {test::ackPacket(1), test::dataPacket(1, "x"), test::errorPacket(0, "bye")}) {
        SCOPED_TRACE(std::string(ip) + ":" + std::to_string(port) + " " + test::describe(datagram));
        sender.clear();
        deliver(stranger, datagram);
        const std::vector<test::SentDatagram> sent = sender.sent();
        if (test::parsePacket(datagram).opcode == ERROR) {
          EXPECT_TRUE(sent.empty()) << "an ERROR is never answered";
        } else {
          ASSERT_EQ(sent.size(), 1u);
          EXPECT_EQ(test::describe(sent[0].bytes), "ERROR 0 No WRQ or RRQ received");
          EXPECT_EQ(sent[0].to, platform::Address(stranger));
        }
        EXPECT_EQ(TransferMonitor::instance().row(0).cells[Status], "Complete");
        EXPECT_EQ(statistics().filesSent, before.filesSent);
        EXPECT_EQ(statistics().filesReceived, before.filesReceived);
      }
    }
  }
}

}  // namespace
}  // namespace brantlow
