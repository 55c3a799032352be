// Where transfers answer from (TransferPorts): a windowed transfer from a
// port of its own by default, every transfer from the server's port or from
// a range when the setting says so; and what reaches a transfer on a port of
// its own by another way. The timers run on a fake clock that each test
// moves.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "platform/unicode.h"
#include "settings/settings.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::ackPacket;
using test::dataPacket;
using test::describe;
using test::pattern;
using test::TftpPeer;

constexpr int kQuietMs = 250;
// Outside the system's ephemeral ports, so that no socket of another test
// that lets the system choose takes them.
constexpr uint16_t kFirstOfRange = 61200;
constexpr uint16_t kLastOfRange = 61299;

void setTransferPorts(const char16_t* text) {
  ServerSettings& settings = serverSettings();
  setSettingText(settings, test::settingRow(u"TransferPorts"), text, kTransferPortsCapacity - 1);
  useSettings(settings);
}

// What arrives until the server falls quiet, described.
std::string arrivals(TftpPeer& peer) {
  std::string text;
  for (const std::string& datagram : peer.drain(kQuietMs)) text += (text.empty() ? "" : " ") + describe(datagram);
  return text;
}

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override { server.root().write("file.bin", pattern(512 * 6 + 5)); }
  void TearDown() override { setTransferPorts(u""); }

  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 1; }, test::TimerClock::Fake};
};

TEST_F(PortsTest, EachTransferAnswersFromThePortTheSettingSays) {
  enum class From { ServerPort, OwnPort, Range };
  struct Case {
    const char16_t* setting;
    bool upload;
    test::Options options;
    const char* answer;
    From from;
  };
  const Case cases[] = {
      {u"", false, {{"windowsize", "4"}}, "OACK windowsize=4", From::OwnPort},
      {u"", true, {{"windowsize", "4"}}, "OACK windowsize=4", From::OwnPort},
      {u"", false, {}, "DATA 1 (512 bytes)", From::ServerPort},
      {u"", true, {{"blksize", "1024"}}, "OACK blksize=1024", From::ServerPort},
      {u"", false, {{"windowsize", "1"}}, "OACK windowsize=1", From::ServerPort},
      {u"server", false, {{"windowsize", "4"}}, "OACK windowsize=4", From::ServerPort},
      {u" Server ", true, {{"windowsize", "4"}}, "OACK windowsize=4", From::ServerPort},
      {u"61200-61299", false, {}, "DATA 1 (512 bytes)", From::Range},
      {u"61200 - 61299", true, {}, "ACK 0", From::Range},
      {u"61200-61299", false, {{"windowsize", "4"}}, "OACK windowsize=4", From::Range},
      // Text of no known form is served as empty.
      {u"61299-61200", false, {{"windowsize", "4"}}, "OACK windowsize=4", From::OwnPort},
      {u"0-100", false, {}, "DATA 1 (512 bytes)", From::ServerPort},
      {u"everywhere", false, {{"windowsize", "4"}}, "OACK windowsize=4", From::OwnPort},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(index) + ": \"" + platform::utf16ToUtf8(c.setting) + "\" " +
                 (c.upload ? "WRQ " : "RRQ ") + (c.options.empty() ? "" : c.options[0].first));
    setTransferPorts(c.setting);
    TftpPeer peer(server.port());
    peer.send(c.upload ? test::wrq("up" + std::to_string(index) + ".bin", "octet", c.options)
                       : test::rrq("file.bin", "octet", c.options));
    EXPECT_EQ(describe(peer.receive().value_or("")), c.answer);
    const uint16_t port = peer.transferPort();
    switch (c.from) {
      case From::ServerPort:
        EXPECT_EQ(port, server.port());
        break;
      case From::OwnPort:
        EXPECT_NE(port, server.port());
        break;
      case From::Range:
        EXPECT_GE(port, kFirstOfRange);
        EXPECT_LE(port, kLastOfRange);
        break;
    }
    // The rest of the transfer follows that port.
    if (c.upload) {
      peer.send(dataPacket(1, "short"));
      EXPECT_EQ(arrivals(peer), "ACK 1");
      EXPECT_EQ(peer.transferPort(), port);
      EXPECT_EQ(server.root().read("up" + std::to_string(index) + ".bin"), "short");
    } else {
      peer.send(test::errorPacket(0, "enough"));
    }
    ++index;
  }
  EXPECT_TRUE(test::eventually(test::allSlotsFree));
}

TEST_F(PortsTest, ARangeWithNoPortFreeRefusesTheRequest) {
  setTransferPorts(u"61200-61200");
  TftpPeer first(server.port());
  first.send(test::rrq("file.bin"));
  ASSERT_EQ(describe(first.receive().value_or("")), "DATA 1 (512 bytes)");
  ASSERT_EQ(first.transferPort(), kFirstOfRange);
  TftpPeer second(server.port());
  second.send(test::rrq("file.bin"));
  EXPECT_EQ(describe(second.receive().value_or("")), "ERROR 0 Exceeded number of connections");
  EXPECT_EQ(second.transferPort(), server.port()) << "a refusal comes from the server's port";
  // The first goes on.
  first.send(ackPacket(1));
  EXPECT_EQ(describe(first.receive().value_or("")), "DATA 2 (512 bytes)");
}

// What the transfer's client sends to the server's port instead of the
// transfer's, and what anyone else sends to the transfer's port, moves
// nothing: a forger who cannot see the port cannot drive the transfer.
TEST_F(PortsTest, ATransferOnItsOwnPortTakesOnlyWhatItsClientSendsThere) {
  TftpPeer peer(server.port());
  peer.send(test::rrq("file.bin", "octet", {{"windowsize", "2"}}));
  ASSERT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=2");
  const uint16_t own = peer.transferPort();
  ASSERT_NE(own, server.port());

  peer.sendTo(server.port(), ackPacket(0));
  EXPECT_EQ(arrivals(peer), "") << "an ACK to the server's port";
  TftpPeer stranger(own);
  stranger.send(ackPacket(0));
  EXPECT_EQ(arrivals(peer), "") << "another client's ACK to the transfer's port";
  EXPECT_EQ(arrivals(stranger), "");

  peer.send(ackPacket(0));
  EXPECT_EQ(arrivals(peer), "DATA 1 (512 bytes) DATA 2 (512 bytes)");
  // Once the first answer has been taken, a repeat of the request is dropped.
  peer.sendTo(server.port(), test::rrq("file.bin", "octet", {{"windowsize", "2"}}));
  EXPECT_EQ(arrivals(peer), "");
  peer.send(ackPacket(2));
  EXPECT_EQ(arrivals(peer), "DATA 3 (512 bytes) DATA 4 (512 bytes)");
}

// A repeat of the request before the first answer came is answered from the
// transfer's port, like the first answer.
TEST_F(PortsTest, ARepeatedRequestIsAnsweredFromTheTransfersPort) {
  TftpPeer peer(server.port());
  const std::string request = test::rrq("file.bin", "octet", {{"windowsize", "2"}});
  peer.send(request);
  ASSERT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=2");
  const uint16_t own = peer.transferPort();
  server.advance(200);  // later than a copy of the network's
  peer.send(request);
  EXPECT_EQ(arrivals(peer), "OACK windowsize=2");
  EXPECT_EQ(peer.transferPort(), own);
}

// An upload whose last ACK went missing: the client sends its last block
// again to the transfer's port, which tells it that the server is done, as
// the server's port does.
TEST_F(PortsTest, TheLastBlockOfAnUploadAgainHearsThatTheServerIsDone) {
  const uint32_t before = statistics().filesReceived;
  TftpPeer peer(server.port());
  peer.send(test::wrq("done.bin", "octet", {{"windowsize", "2"}}));
  ASSERT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=2");
  peer.send(dataPacket(1, pattern(512)));
  peer.send(dataPacket(2, "end"));
  EXPECT_EQ(arrivals(peer), "ACK 2");
  EXPECT_TRUE(test::eventually([&] { return statistics().filesReceived == before + 1; }));
  peer.send(dataPacket(2, "end"));
  EXPECT_EQ(arrivals(peer), "ERROR 0 No WRQ or RRQ received");
  EXPECT_NE(peer.transferPort(), server.port());
}

// A stop cuts a transfer on a port of its own as it cuts every other: its
// client hears "Server stopped" at once, and the slot is free; the port is
// gone with the run.
TEST_F(PortsTest, AStopEndsTheTransfersOnPortsOfTheirOwn) {
  TftpPeer peer(server.port());
  peer.send(test::rrq("file.bin", "octet", {{"windowsize", "2"}}));
  ASSERT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=2");
  peer.send(ackPacket(0));
  ASSERT_EQ(arrivals(peer), "DATA 1 (512 bytes) DATA 2 (512 bytes)");
  server.restart();
  EXPECT_EQ(arrivals(peer), "ERROR 0 Server stopped");
  EXPECT_TRUE(test::allSlotsFree());
  peer.send(ackPacket(2));
  peer.sendTo(server.port(), ackPacket(2));
  EXPECT_EQ(arrivals(peer), "ERROR 0 No WRQ or RRQ received");
}

}  // namespace
}  // namespace brantlow
