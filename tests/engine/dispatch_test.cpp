// Which transfer a datagram belongs to, and the answers to those that belong
// to none, over real UDP on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using namespace std::string_literals;
using test::describe;
using test::TftpPeer;

int highWaterMark() {
  EngineGuard guard;
  return processEngine().slots().highWaterMark();
}

int slotOfPort(uint16_t port) {
  EngineGuard guard;
  for (int i = 0; i < processEngine().slots().limit(); ++i) {
    const Connection& c = processEngine().slots().connection(i);
    if (processEngine().slots().inUse(i) && c.client.port() == port) return i;
  }
  return -1;
}

// Opens an upload that waits for DATA 1, holding its slot.
std::unique_ptr<TftpPeer> openUpload(uint16_t serverPort, const std::string& name) {
  auto peer = std::make_unique<TftpPeer>(serverPort);
  peer->send(test::wrq(name));
  auto answer = peer->receive();
  EXPECT_TRUE(answer && describe(*answer) == "ACK 0") << (answer ? describe(*answer) : "nothing");
  return peer;
}

class DispatchTest : public ::testing::Test {
 protected:
  // A long timeout keeps resent ACKs out of the answers under test.
  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 30; }};
};

TEST_F(DispatchTest, ANonRequestFromAStrangerIsNoRequest) {
  TftpPeer peer(server.port());
  for (const std::string& packet : {test::ackPacket(1), test::dataPacket(1, "x")}) {
    peer.send(packet);
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "\0\5\0\0No WRQ or RRQ received\0"s);
  }
  // An ERROR is never answered, so that two servers cannot bounce them.
  peer.send(test::errorPacket(0, "bye"));
  EXPECT_FALSE(peer.receive(300));
  EXPECT_EQ(highWaterMark(), 0);
}

TEST_F(DispatchTest, ASecondRequestFromTheSamePortIsDroppedAndTheFirstGoesOn) {
  auto holder = openUpload(server.port(), "below.bin");  // slot 0, freed below
  auto peer = openUpload(server.port(), "first.bin");    // slot 1
  holder->send(test::dataPacket(1, ""));
  ASSERT_TRUE(holder->receive());
  ASSERT_EQ(slotOfPort(peer->port()), 1);

  peer->send(test::rrq("first.bin"));
  EXPECT_FALSE(peer->receive(300)) << "no ERROR that would end the transfer";
  EXPECT_EQ(slotOfPort(peer->port()), 1);  // not moved to the free slot 0

  peer->send(test::dataPacket(1, "hello"));
  auto answer = peer->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), "ACK 1");
  EXPECT_EQ(server.root().read("first.bin"), "hello");
}

TEST_F(DispatchTest, TheSameHostFromAnotherPortIsAnotherTransfer) {
  auto first = openUpload(server.port(), "a.bin");
  auto second = openUpload(server.port(), "b.bin");
  EXPECT_EQ(slotOfPort(first->port()), 0);
  EXPECT_EQ(slotOfPort(second->port()), 1);
}

TEST_F(DispatchTest, TwentyTransfersFillTheTable) {
  std::vector<std::unique_ptr<TftpPeer>> peers;
  for (int i = 0; i < processEngine().slots().limit(); ++i)
    peers.push_back(openUpload(server.port(), 'f' + std::to_string(i)));
  TftpPeer late(server.port());
  late.send(test::rrq("f0"));
  auto answer = late.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), "ERROR 0 Exceeded number of connections");

  // Once the mark has reached 20, a stray packet gets the same answer, even
  // with slots free again.
  peers[3]->send(test::dataPacket(1, ""));
  ASSERT_TRUE(peers[3]->receive());
  late.send(test::ackPacket(1));
  answer = late.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), "ERROR 0 Exceeded number of connections");
  late.send(test::rrq("f3"));  // while a request takes the free slot
  answer = late.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), "DATA 1 (0 bytes)");
  EXPECT_EQ(slotOfPort(late.port()), 3);
}

TEST_F(DispatchTest, AFreedSlotIsTakenAgainAndTheMarkStays) {
  std::vector<std::unique_ptr<TftpPeer>> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(openUpload(server.port(), 'f' + std::to_string(i)));
  peers[2]->send(test::dataPacket(1, ""));
  ASSERT_TRUE(peers[2]->receive());
  // The client hears first, and its slot is free just after.
  ASSERT_TRUE(test::eventually([&] { return slotOfPort(peers[2]->port()) < 0; }));
  auto next = openUpload(server.port(), "next");
  EXPECT_EQ(slotOfPort(next->port()), 2);
  EXPECT_EQ(highWaterMark(), 5);
}

TEST_F(DispatchTest, IllegalPacketsFromATransferAreAnsweredAndTheTransferGoesOn) {
  auto peer = openUpload(server.port(), "up.bin");
  const std::string illegal[] = {"\1\3\0\1x"s,
                                 "\0\0"s,
                                 "\0\6blksize\0"
                                 "512\0"s,
                                 "\0\7"s,
                                 "\0\xff\0\0"s,
                                 "\0"s,
                                 "\0\3\0"s,
                                 "\0\4\0"s,
                                 "\0\3"s};
  for (const std::string& packet : illegal) {
    SCOPED_TRACE(describe(packet));
    peer->send(packet);
    auto answer = peer->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "ERROR 0 Illegal Packet");
  }
  peer->send(test::dataPacket(1, "still here"));
  auto answer = peer->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), "ACK 1");
  EXPECT_EQ(server.root().read("up.bin"), "still here");
}

TEST_F(DispatchTest, IllegalPacketsFromAStrangerAreStrayPackets) {
  TftpPeer peer(server.port());
  for (const std::string& packet : {"\0\6x\0"
                                    "1\0"s,
                                    "\0"s, "\0\4\0"s}) {
    peer.send(packet);
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "ERROR 0 No WRQ or RRQ received");
  }
}

TEST_F(DispatchTest, AnEmptyDatagramGetsNothing) {
  TftpPeer peer(server.port());
  peer.send("");
  EXPECT_FALSE(peer.receive(300));
  EXPECT_EQ(highWaterMark(), 0);
}

TEST(DispatchLimits, DatagramsLongerThanTheReceiveLengthAreDropped) {
  test::ServerFixture server([](ServerSettings& s) {
    s.MaxBlockSize = 512;
    s.TimeOut = 30;
  });
  auto peer = openUpload(server.port(), "up.bin");
  peer->send(test::dataPacket(1, std::string(513, 'x')));  // 517 bytes
  EXPECT_FALSE(peer->receive(300));
  peer->send(test::dataPacket(1, std::string(512, 'y')));  // 516 bytes
  auto answer = peer->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), "ACK 1");
}

}  // namespace
}  // namespace brantlow
