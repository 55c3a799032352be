// Windowed transfers (RFC 7440) as the client sees them on the wire: what the
// windowsize option is granted, the windows a download sends and sends
// again, and the ACKs of a windowed upload. The timers run on a fake clock
// that each test moves.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "settings/settings.h"
#include "tests/support/pattern.h"
#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::ackPacket;
using test::dataPacket;
using test::describe;
using test::pattern;
using test::TftpPeer;

// How long a check that nothing (more) arrives waits.
constexpr int kQuietMs = 250;

void setWindowSize(uint32_t windowSize) {
  serverSettings().WindowSize = windowSize;
  useSettings(serverSettings());
}

// What arrives until the server falls quiet: DATA as its block number alone,
// anything else described, separated by spaces ("1 2 3 ACK 4").
std::string arrivals(TftpPeer& peer) {
  std::string text;
  for (const std::string& datagram : peer.drain(kQuietMs)) {
    test::Packet p = test::parsePacket(datagram);
    if (!text.empty()) text += ' ';
    text += p.opcode == DATA ? std::to_string(p.number) : describe(datagram);
  }
  return text;
}

// True once the row of the file `name` shows "Complete" with `bytes`.
bool rowCompletes(const std::string& name, size_t bytes) {
  return test::eventually([&] {
    const std::string tail = ", " + std::to_string(bytes) + " bytes";
    for (const TransferRow& row : TransferMonitor::instance().rows()) {
      const std::string& file = row.cells[File];
      const std::string& elapsed = row.cells[Elapsed];
      if (file.ends_with("/" + name)) {
        return row.cells[Status] == "Complete" && elapsed.size() > tail.size() && elapsed.ends_with(tail);
      }
    }
    return false;
  });
}

class WindowTest : public ::testing::Test {
 protected:
  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 1; }, test::TimerClock::Fake};

  // A download of `content` under `name` in windows of `window`, the OACK
  // taken and ACK 0 sent: the first window is on its way.
  void startDownload(TftpPeer& peer, const std::string& name, const std::string& content, int window,
                     const char* mode = "octet") {
    server.root().write(name, content);
    peer.send(test::rrq(name, mode, {{"windowsize", std::to_string(window)}}));
    ASSERT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=" + std::to_string(window));
    peer.send(ackPacket(0));
  }
};

TEST_F(WindowTest, TheOptionIsGrantedUpToWindowSize) {
  struct Case {
    const char* name;
    test::Options options;
    uint32_t windowSize;  // the setting
    const char* answer;   // to a read request
  };
  const Case cases[] = {
      {"below the setting", {{"windowsize", "16"}}, 64, "OACK windowsize=16"},
      {"above the setting", {{"windowsize", "100"}}, 64, "OACK windowsize=64"},
      {"the largest value", {{"windowsize", "65535"}, {"blksize", "128"}}, 1024, "OACK blksize=128 windowsize=1024"},
      {"one, granted as lock step", {{"windowsize", "1"}}, 64, "OACK windowsize=1"},
      {"digits up to another byte", {{"windowsize", "8abc"}}, 64, "OACK windowsize=8"},
      {"the last occurrence decides", {{"windowsize", "8"}, {"windowsize", "2"}}, 64, "OACK windowsize=2"},
      {"the last occurrence refuses", {{"windowsize", "8"}, {"windowsize", "0"}}, 64, "DATA 1 (512 bytes)"},
      {"zero", {{"windowsize", "0"}}, 64, "DATA 1 (512 bytes)"},
      {"past 65535", {{"windowsize", "65536"}}, 64, "DATA 1 (512 bytes)"},
      {"no digits", {{"windowsize", "many"}}, 64, "DATA 1 (512 bytes)"},
      {"WindowSize 1 never grants it", {{"windowsize", "16"}}, 1, "DATA 1 (512 bytes)"},
      {"after the other options",
       {{"windowsize", "8"}, {"timeout", "3"}, {"blksize", "1024"}, {"tsize", "0"}},
       64,
       "OACK tsize=3000 blksize=1024 timeout=3 windowsize=8"},
  };
  server.root().write("granted.bin", pattern(3000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setWindowSize(c.windowSize);
    TftpPeer peer(server.port());
    peer.send(test::rrq("granted.bin", "octet", c.options));
    EXPECT_EQ(describe(peer.receive().value_or("")), c.answer);
    peer.send(test::errorPacket(0, "enough"));
  }
  // Uploads are granted alike.
  setWindowSize(64);
  TftpPeer peer(server.port());
  peer.send(test::wrq("granted-up.bin", "octet", {{"windowsize", "16"}}));
  EXPECT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=16");
}

// The grant bound to what a client's receive buffer takes: at most 128 KiB of
// blocks a window, whatever WindowSize allows.
TEST_F(WindowTest, AWindowHoldsAtMost128KiBOfBlocks) {
  struct Case {
    const char* blksize;
    const char* window;  // granted, when 64 are asked for
  };
  const Case cases[] = {{"512", "64"},  {"1428", "64"}, {"2048", "64"}, {"4096", "32"},
                        {"8192", "16"}, {"6144", "21"}, {"65464", "2"}};
  serverSettings().MaxBlockSize = kLargestBlockSize;
  useSettings(serverSettings());
  server.root().write("capped.bin", pattern(100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blksize);
    TftpPeer peer(server.port());
    peer.send(test::rrq("capped.bin", "octet", {{"blksize", c.blksize}, {"windowsize", "64"}}));
    EXPECT_EQ(describe(peer.receive().value_or("")),
              std::string("OACK blksize=") + c.blksize + " windowsize=" + c.window);
    peer.send(test::errorPacket(0, "enough"));
  }
}

// After the first window of a download, the client's ACKs decide what
// follows. One of the whole window starts the next. One inside the window
// is first taken as a gap, after which the window starts again; once the
// client keeps a cadence inside the window (the same count of blocks again,
// or any ACK after one that slid), each ACK slides it: only blocks not sent
// yet go out. A repeat of the last ACK says that what followed was lost: the
// window after it goes out again at once, once for each ACK repeated. The
// timer sends the window again from the first block not acknowledged.
TEST_F(WindowTest, AcksSlideTheWindowAndARepeatSendsItAgain) {
  struct Case {
    const char* name;
    std::vector<uint16_t> acks;  // after blocks 1 to 4 arrived, ACK 0 sent before them
    const char* next;            // what follows at once
    const char* afterExpiry;     // and when the timer expires
  };
  const Case cases[] = {
      {"the whole window", {4}, "5 6 7 8", "5 6 7 8"},
      {"a gap after the first block", {1}, "2 3 4 5", "2 3 4 5"},
      {"a gap after several blocks", {3}, "4 5 6 7", "4 5 6 7"},
      {"every block", {1, 2, 3, 4}, "2 3 4 5 6 7 8", "5 6 7 8"},
      {"every block, an ACK lost", {1, 2, 4}, "2 3 4 5 6 7 8", "5 6 7 8"},
      {"every other block", {2, 4}, "3 4 5 6 7 8", "5 6 7 8"},
      {"two gaps", {1, 3}, "2 3 4 5 4 5 6 7", "4 5 6 7"},
      {"a repeat: the first block lost", {0}, "1 2 3 4", "1 2 3 4"},
      {"a repeat answered once", {0, 0}, "1 2 3 4", "1 2 3 4"},
      {"a repeat after a gap", {2, 2}, "3 4 5 6 3 4 5 6", "3 4 5 6"},
      {"a repeat after each of two ACKs", {1, 1, 2, 2}, "2 3 4 5 2 3 4 5 6 3 4 5 6", "3 4 5 6"},
      {"past what was sent", {9}, "", "1 2 3 4"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TftpPeer peer(server.port());
    startDownload(peer, "acked" + std::to_string(index++) + ".bin", pattern(512 * 10 + 100), 4);
    ASSERT_EQ(arrivals(peer), "1 2 3 4");
    for (uint16_t ack : c.acks) peer.send(ackPacket(ack));
    EXPECT_EQ(arrivals(peer), c.next);
    ASSERT_GT(server.runNextTimer(), 0);
    EXPECT_EQ(arrivals(peer), c.afterExpiry);
    peer.send(test::errorPacket(0, "enough"));
  }
}

// Whole downloads with no timer at all. A client that ACKs every block gets
// each block once, but for the window after its first ACK, which the server
// cannot tell from a gap report: lost ACKs change nothing. A per-window
// client that loses a block reports the gap at once (the first block of a
// window by repeating its last ACK) and gets the window again after it, so
// that no loss waits for a timer.
TEST_F(WindowTest, NoBlockIsSentMoreThanTheClientNeeds) {
  const std::string content = pattern(512 * 150 + 7);
  struct Case {
    const char* name;
    bool ackEveryBlock;  // else at the end of each window of 8
    int dropAckEvery;    // every Nth ACK lost on the way, 0 for none
    int loseEvery;       // the first arrival of every block n with n % loseEvery == loseAt lost, 0 for none
    int loseAt;
    size_t most;  // DATA that may arrive: 151 blocks in windows of 8
  };
  const Case cases[] = {
      {"an ACK of every block", true, 0, 0, 0, 151 + 7},
      {"an ACK of every block, every tenth lost", true, 10, 0, 0, 151 + 7},
      {"the first block of each window lost", false, 0, 8, 1, 2 * 151},
      // 14 blocks lost, each costing at most the window after it.
      {"a block inside most windows lost", false, 0, 11, 6, 151 + 14 * 8},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TftpPeer peer(server.port());
    const std::string name = "needed" + std::to_string(index++) + ".bin";
    startDownload(peer, name, content, 8);
    std::string received;
    uint16_t inOrder = 0;
    size_t arrived = 0;
    int sinceAck = 0;
    int acks = 0;
    std::set<uint16_t> lost;
    bool gapReported = false;
    for (std::optional<std::string> datagram; (datagram = peer.receive(kQuietMs));) {
      test::Packet p = test::parsePacket(*datagram);
      ASSERT_EQ(p.opcode, DATA) << describe(*datagram);
      ++arrived;
      if (c.loseEvery != 0 && p.number % c.loseEvery == c.loseAt && lost.insert(p.number).second) continue;
      if (p.number != inOrder + 1) {
        // A gap (RFC 7440): the last block in order acknowledged once, and
        // the blocks after it dropped.
        if (!c.ackEveryBlock && !gapReported && p.number > inOrder + 1) {
          gapReported = true;
          sinceAck = 0;
          peer.send(ackPacket(inOrder));
        }
        continue;
      }
      gapReported = false;
      received += p.payload;
      inOrder = p.number;
      const bool last = p.payload.size() < 512;
      if (c.ackEveryBlock || ++sinceAck == 8 || last) {
        sinceAck = 0;
        if (c.dropAckEvery == 0 || ++acks % c.dropAckEvery != 0 || last) peer.send(ackPacket(inOrder));
      }
      if (last) break;
    }
    EXPECT_TRUE(received == content) << "the content differs";
    EXPECT_LE(arrived, c.most);
    EXPECT_TRUE(rowCompletes(name, content.size()));
  }
}

TEST_F(WindowTest, TheLastWindowIsResentUntilItsAckComes) {
  {
    SCOPED_TRACE("a lost final ACK");
    TftpPeer peer(server.port());
    startDownload(peer, "final.bin", pattern(512 * 5 + 100), 4);
    ASSERT_EQ(arrivals(peer), "1 2 3 4");
    peer.send(ackPacket(4));
    ASSERT_EQ(arrivals(peer), "5 6");
    // The ACK of 6 is lost; then it comes.
    ASSERT_GT(server.runNextTimer(), 0);
    EXPECT_EQ(arrivals(peer), "5 6");
    peer.send(ackPacket(6));
    EXPECT_TRUE(rowCompletes("final.bin", 512 * 5 + 100));
    server.advance(10'000);
    EXPECT_EQ(arrivals(peer), "") << "nothing after the last ACK";
  }
  {
    SCOPED_TRACE("a client gone silent");
    serverSettings().MaxRetries = 2;
    useSettings(serverSettings());
    TftpPeer peer(server.port());
    startDownload(peer, "silent.bin", pattern(512 * 10), 4);
    ASSERT_EQ(arrivals(peer), "1 2 3 4");
    // MaxRetries counts windows, not blocks.
    for (int resend = 0; resend < 2; ++resend) {
      ASSERT_GT(server.runNextTimer(), 0);
      EXPECT_EQ(arrivals(peer), "1 2 3 4") << resend;
    }
    ASSERT_GT(server.runNextTimer(), 0);
    EXPECT_EQ(arrivals(peer), "ERROR 0 Too many retries");
    EXPECT_TRUE(test::allSlotsFree());
  }
}

TEST_F(WindowTest, AWindowLargerThanTheFileSendsTheFile) {
  struct Case {
    const char* name;
    size_t size;
    const char* blocks;
    uint16_t last;
  };
  const Case cases[] = {
      {"three blocks", 512 * 2 + 7, "1 2 3", 3},
      {"whole blocks, then an empty one", 512 * 2, "1 2 3", 3},
      {"an empty file", 0, "1", 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TftpPeer peer(server.port());
    const std::string name = "small" + std::to_string(index++) + ".bin";
    startDownload(peer, name, pattern(c.size), 64);
    EXPECT_EQ(arrivals(peer), c.blocks);
    peer.send(ackPacket(c.last));
    EXPECT_TRUE(rowCompletes(name, c.size));
  }
}

// A client that loses blocks and ACKs in a pattern: every block it receives
// again carries the bytes it carried the first time, and the file arrives
// whole, in octet as in netascii, whose CR LF pairs fall across the edges
// of blocks and of windows.
TEST_F(WindowTest, WindowsSentAgainCarryTheSameBytes) {
  std::string text;
  for (int i = 0; text.size() < 512 * 40; ++i) {
    // Line ends at every offset over the rounds, so that some fall on the
    // last byte of a block.
    text += std::string(static_cast<size_t>(i % 37), 'x') + (i % 5 == 0 ? "\r" : "\n");
  }
  struct Case {
    const char* mode;
    std::string content;
    std::string wire;
  };
  const Case cases[] = {
      {"octet", pattern(512 * 30 + 11), pattern(512 * 30 + 11)},
      {"netascii", text, test::toNetascii(text)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TftpPeer peer(server.port());
    const std::string name = "again" + std::to_string(index++) + ".txt";
    startDownload(peer, name, c.content, 4, c.mode);
    std::map<uint16_t, std::string> blocks;  // no wrap: the file is small
    uint16_t inOrder = 0;
    bool last = false;
    for (int round = 0; !last && round < 200; ++round) {
      for (const std::string& datagram : peer.drain(kQuietMs)) {
        test::Packet p = test::parsePacket(datagram);
        ASSERT_EQ(p.opcode, DATA) << describe(datagram);
        auto [at, fresh] = blocks.emplace(p.number, p.payload);
        EXPECT_TRUE(fresh || at->second == p.payload) << "block " << p.number << " changed";
        if (p.number == inOrder + 1) {
          inOrder = p.number;
          last = p.payload.size() < 512;
        }
      }
      if (last) break;
      switch (round % 3) {
        case 0:  // the last block of the window lost
          peer.send(ackPacket(static_cast<uint16_t>(inOrder - 1)));
          inOrder = static_cast<uint16_t>(inOrder - 1);
          break;
        case 1:  // the ACK lost: the timer sends the window again
          ASSERT_GT(server.runNextTimer(), 0);
          break;
        default:
          peer.send(ackPacket(inOrder));
      }
    }
    ASSERT_TRUE(last);
    peer.send(ackPacket(inOrder));
    std::string received;
    for (const auto& [number, payload] : blocks) received += payload;
    EXPECT_EQ(received.size(), c.wire.size());
    EXPECT_TRUE(received == c.wire) << "the content differs";
    // The row counts the bytes of the file once, however often they went.
    EXPECT_TRUE(rowCompletes(name, c.wire.size()));
  }
}

// A windowed upload: the server acknowledges a window's last block at once,
// a gap once, and a repeat of the last block in order.
TEST_F(WindowTest, UploadsAreAcknowledgedByWindows) {
  struct Case {
    const char* name;
    std::vector<uint16_t> sent;  // full blocks, 512 bytes each
    const char* acks;
  };
  const Case cases[] = {
      {"a whole window", {1, 2, 3, 4}, "ACK 4"},
      {"part of a window", {1, 2}, ""},
      {"a gap at the start, answered once", {2, 3, 4}, "ACK 0"},
      {"a gap in the middle, answered once", {1, 2, 4, 5}, "ACK 2"},
      {"a gap at the end", {1, 2, 3, 5}, "ACK 3"},
      {"the window starts after the last ACK", {1, 2, 4, 3, 4, 5, 6}, "ACK 2 ACK 6"},
      {"two windows", {1, 2, 3, 4, 5, 6, 7, 8}, "ACK 4 ACK 8"},
      {"an older block again", {1, 2, 3, 1}, ""},
      {"the last block in order again", {1, 2, 2}, "ACK 2"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TftpPeer peer(server.port());
    peer.send(test::wrq("up" + std::to_string(index++) + ".bin", "octet", {{"windowsize", "4"}}));
    ASSERT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=4");
    for (uint16_t block : c.sent) peer.send(dataPacket(block, pattern(512, block)));
    EXPECT_EQ(arrivals(peer), c.acks);
    peer.send(test::errorPacket(0, "enough"));
  }
  {
    SCOPED_TRACE("an expiry");
    TftpPeer peer(server.port());
    peer.send(test::wrq("expiry.bin", "octet", {{"windowsize", "4"}}));
    ASSERT_EQ(describe(peer.receive().value_or("")), "OACK windowsize=4");
    peer.send(dataPacket(1, pattern(512, 1)));
    peer.send(dataPacket(2, pattern(512, 2)));
    ASSERT_EQ(arrivals(peer), "");
    // The ACK of the last block in order, after which the client's window
    // starts again.
    ASSERT_GT(server.runNextTimer(), 0);
    EXPECT_EQ(arrivals(peer), "ACK 2");
    for (uint16_t block = 3; block <= 6; ++block) peer.send(dataPacket(block, pattern(512, block)));
    EXPECT_EQ(arrivals(peer), "ACK 6");
    // A short block ends it, acknowledged at once, and the file is whole.
    peer.send(dataPacket(7, "end"));
    EXPECT_EQ(arrivals(peer), "ACK 7");
    std::string expected;
    for (uint16_t block = 1; block <= 6; ++block) expected += pattern(512, block);
    EXPECT_TRUE(server.root().read("expiry.bin") == expected + "end");
  }
}

// Whole transfers in windows past the wrap of the block numbers: blksize 9
// and window 16 put block 65535 and block 0 in one window.
TEST(WindowWrapTest, BlockNumbersWrapInsideAWindow) {
  test::ServerFixture server;
  const std::string content = pattern(9 * 65550 + 3);
  server.root().write("wrap.bin", content);
  const test::Options options = {{"blksize", "9"}, {"windowsize", "16"}};
  test::TransferResult down = test::retryingDownload(server.port(), "wrap.bin", "octet", options);
  ASSERT_TRUE(down.ok) << down.failure;
  EXPECT_TRUE(down.content == content) << "the download differs";
  test::TransferResult up = test::retryingUpload(server.port(), "wrap-up.bin", content, "octet", options);
  ASSERT_TRUE(up.ok) << up.failure;
  EXPECT_TRUE(server.root().read("wrap-up.bin") == content) << "the upload differs";
  EXPECT_EQ(down.oack, test::oackPayload(options));
  EXPECT_EQ(up.oack, test::oackPayload(options));
}

}  // namespace
}  // namespace brantlow
