// Datagrams from senders without a transfer, fed to the dispatcher directly
// so that any source address can be had: each is answered and changes
// nothing, whatever the table held before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal.h"
#include "platform/net.h"
#include "engine/transfer_monitor.h"
#include "tests/support/dispatcher_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::ipv4Address;

using StrayTest = test::DispatcherTest;

TEST_F(StrayTest, AStrangerNeverReachesAFreedSlot) {
  // One finished download leaves slot 0 free, its row complete.
  root.write("a.txt", "abc");
  const sockaddr_in client = ipv4Address("127.0.0.1", 40000);
  deliver(client, test::rrq("a.txt"));
  deliver(client, test::ackPacket(1));
  ASSERT_EQ(TransferMonitor::instance().row(0).cells[Status], "Complete");
  const Statistics before = statistics();

  for (const char* ip : {"0.0.0.0", "127.0.0.2"}) {
    for (uint16_t port : {0, 40000}) {
      const sockaddr_in stranger = ipv4Address(ip, port);
      for (const std::string& datagram : {test::ackPacket(1), test::dataPacket(1, "x"), test::errorPacket(0, "bye")}) {
        SCOPED_TRACE(std::string(ip) + ":" + std::to_string(port) + " " + test::describe(datagram));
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
