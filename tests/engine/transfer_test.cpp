// Whole downloads and uploads in both modes, and how the transfer list shows
// them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using namespace std::string_literals;
using test::describe;
using test::pattern;

// True when `text` has the shape `shape`, in which 9 stands for any digit.
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

class TransferTest : public ::testing::Test {
 protected:
  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 30; }};
};

TEST_F(TransferTest, DownloadsAndUploadsOfEverySize) {
  struct Case {
    const char* name;
    size_t size;
    const char* blksize;  // null: no option
  };
  const Case cases[] = {
      {"empty", 0, nullptr},
      {"one byte", 1, nullptr},
      {"exactly one block", 512, nullptr},
      {"a block and a byte", 513, nullptr},
      {"four blocks", 2048, nullptr},
      {"1428-byte blocks", 100000, "1428"},
      {"exact multiple of 1428", 1428 * 3, "1428"},
      {"largest blocks", 30000, "4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Options options;
    if (c.blksize != nullptr) options = {{"blksize", c.blksize}};
    std::string content = pattern(c.size);
    server.root().write("down.bin", content);
    test::TransferResult got = test::download(server.port(), "down.bin", "octet", options);
    ASSERT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.content, content);

    test::TransferResult put = test::upload(server.port(), "up.bin", content, "octet", options);
    ASSERT_TRUE(put.ok) << put.failure;
    EXPECT_EQ(server.root().read("up.bin"), content);
  }
  EXPECT_TRUE(test::eventually([] { return statistics().filesSent == 8; }));
  Statistics stats = statistics();
  EXPECT_EQ(stats.filesReceived, 8u);
  EXPECT_EQ(stats.bytesSent, stats.bytesReceived);
}

TEST_F(TransferTest, NetasciiBothWays) {
  const std::string texts[] = {"",
                               "a\nb",
                               "one CR\r",
                               "mixed\r\nlines\nand\rmore\n",
                               std::string(511, 'x') + "\n" + "tail",
                               std::string(1000, '\n'),
                               std::string(1000, '\r')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    server.root().write("text.txt", text);
    test::TransferResult got = test::download(server.port(), "text.txt", "netascii");
    ASSERT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.content, test::toNetascii(text));

    test::TransferResult put = test::upload(server.port(), "sent.txt", test::toNetascii(text), "netascii");
    ASSERT_TRUE(put.ok) << put.failure;
    EXPECT_EQ(server.root().read("sent.txt"), text);
  }
  // A letter, LF and a letter go out as four bytes and count as four.
  server.root().write("three.txt", "a\nb");
  ASSERT_TRUE(test::download(server.port(), "three.txt", "netascii").ok);
  // The last ACK completes the row just after the client is done.
  EXPECT_TRUE(
      test::eventually([] { return TransferMonitor::instance().rows().back().cells[Elapsed].ends_with(", 4 bytes"); }));
}

TEST_F(TransferTest, NetasciiCarriesAPairAcrossBlocksAndPackets) {
  // The LF of the 512th byte's CR LF opens block 2.
  server.root().write("edge.txt", std::string(511, 'x') + "\ny");
  test::TftpPeer peer(server.port());
  peer.send(test::rrq("edge.txt", "netascii"));
  auto block = peer.receive();
  ASSERT_TRUE(block);
  EXPECT_EQ(test::parsePacket(*block).payload, std::string(511, 'x') + "\r");
  peer.send(test::ackPacket(1));
  block = peer.receive();
  ASSERT_TRUE(block);
  EXPECT_EQ(test::parsePacket(*block).payload, "\ny");
  peer.send(test::ackPacket(2));

  // Uploads: CR at the end of a packet and LF or NUL at the start of the
  // next; a CR before anything else is dropped.
  struct Case {
    std::string first, second, written;
  };
  const Case cases[] = {
      {std::string(511, 'a') + "\r", "\nb", std::string(511, 'a') + "\nb"},
      {std::string(511, 'a') + "\r", "\0b"s, std::string(511, 'a') + "\rb"},
      {std::string(511, 'a') + "\r", "b", std::string(511, 'a') + "b"},
      {std::string(512, 'a'), "c\rd\r", std::string(512, 'a') + "cd"},
  };
  for (const Case& c : cases) {
    test::TftpPeer up(server.port());
    up.send(test::wrq("split.txt", "netascii"));
    ASSERT_TRUE(up.receive());
    up.send(test::dataPacket(1, c.first));
    ASSERT_TRUE(up.receive());
    up.send(test::dataPacket(2, c.second));
    auto ack = up.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(describe(*ack), "ACK 2");
    EXPECT_EQ(server.root().read("split.txt"), c.written);
  }
}

TEST(TransferWrap, BlockNumbersWrapPast65535) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  std::string content = pattern(9 * 65536 + 100);  // past block 65535 with 9-byte blocks
  server.root().write("wrap.bin", content);
  test::TransferResult got = test::download(server.port(), "wrap.bin", "octet", {{"blksize", "9"}});
  ASSERT_TRUE(got.ok) << got.failure;
  EXPECT_EQ(got.content, content);
  test::TransferResult put = test::upload(server.port(), "wrapped.bin", content, "octet", {{"blksize", "9"}});
  ASSERT_TRUE(put.ok) << put.failure;
  EXPECT_EQ(server.root().read("wrapped.bin"), content);
}

TEST_F(TransferTest, UploadFailuresEndTheTransferAndLeaveTheOldFile) {
  struct Case {
    const char* name;
    std::string bad;
    std::string answer;
  };
  const Case cases[] = {
      {"oversized", test::dataPacket(3, std::string(513, 'z')), "ERROR 0 Data packet size > max size"},
      {"oversized before block check", test::dataPacket(9, std::string(513, 'z')),
       "ERROR 0 Data packet size > max size"},
      {"two behind", test::dataPacket(1, "z"), "ERROR 0 Block # < Next Block - 1"},
      {"ahead", test::dataPacket(4, "z"), "ERROR 0 Block # > Next Block"},
  };
  server.root().write("part.bin", "the file before");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TftpPeer peer(server.port());
    peer.send(test::wrq("part.bin"));
    ASSERT_TRUE(peer.receive());
    peer.send(test::dataPacket(1, std::string(512, '1')));
    ASSERT_TRUE(peer.receive());
    peer.send(test::dataPacket(2, std::string(512, '2')));
    ASSERT_TRUE(peer.receive());
    peer.send(test::dataPacket(2, std::string(512, '2')));  // a repeat is acknowledged again
    auto again = peer.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(describe(*again), "ACK 2");
    peer.send(c.bad);
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), c.answer);
    EXPECT_EQ(server.root().read("part.bin"), "the file before") << "an upload put in place only once whole";
    peer.send(test::dataPacket(3, "late"));  // the transfer is gone
    answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "ERROR 0 No WRQ or RRQ received");
    TransferRow row = TransferMonitor::instance().rows().back();
    EXPECT_EQ(row.cells[Status], "Abort");
  }
  EXPECT_EQ(statistics().filesReceived, 0u);
}

TEST(TransferRefusals, OverwriteFileDecidesBetweenExistsAndAccess) {
  test::ServerFixture noOverwrite([](ServerSettings& s) {
    s.TimeOut = 30;
    s.OverwriteFile = 0;
  });
  noOverwrite.root().write("there.bin", "keep");
  test::TransferResult put = test::upload(noOverwrite.port(), "there.bin", "new");
  EXPECT_EQ(put.errorCode, 6);
  EXPECT_EQ(put.failure, "File already exists");
  EXPECT_EQ(noOverwrite.root().read("there.bin"), "keep");
  EXPECT_EQ(test::upload(noOverwrite.port(), "fresh.bin", "new").ok, true);
}

TEST(TransferRefusals, AFileThatCannotBeCreatedIsAnAccessViolation) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  server.root().write("dir/file", "x");
  for (const char* name : {"missing/dir/x.bin", "dir"}) {
    test::TransferResult put = test::upload(server.port(), name, "new");
    EXPECT_EQ(put.errorCode, 2) << name;
    EXPECT_EQ(put.failure, "Access violation");
  }
  EXPECT_EQ(TransferMonitor::instance().rowCount(), 0);
}

TEST_F(TransferTest, TheRowOfATransfer) {
  server.root().write("row.txt", std::string(1000, 'r'));
  ASSERT_TRUE(test::download(server.port(), "row.txt", "netascii").ok);
  ASSERT_TRUE(test::upload(server.port(), "row.bin", std::string(1000, 'u')).ok);
  ASSERT_TRUE(test::download(server.port(), "row.txt").ok);
  ASSERT_TRUE(test::upload(server.port(), "row2.txt", "t", "netascii").ok);
  // A client is told before its row changes: the rows are waited for.
  ASSERT_TRUE(test::eventually([] {
    return TransferMonitor::instance().row(2).cells[Status] == "Complete" &&
           TransferMonitor::instance().row(3).cells[Status] == "Complete";
  }));
  std::vector<TransferRow> rows = TransferMonitor::instance().rows();
  ASSERT_EQ(rows.size(), 4u);
  const char* modes[] = {"Asc-Snd", "Bin-Rcv", "Bin-Snd", "Asc-Rcv"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].cells[Status], "Complete");
    EXPECT_EQ(rows[i].cells[ClientIp], "127.0.0.1");
    EXPECT_EQ(rows[i].cells[Mode], modes[i]);
    EXPECT_TRUE(hasShape(rows[i].cells[StartTime], "99:99:99 ")) << rows[i].cells[StartTime];
  }
  EXPECT_EQ(rows[0].cells[File], server.root().file("row.txt"));
  EXPECT_TRUE(hasShape(rows[0].cells[Elapsed], "99:99.99, 1000 bytes")) << rows[0].cells[Elapsed];
  EXPECT_NE(rows[1].cells[Elapsed].find(", 1000 bytes"), std::string::npos);
}

TEST_F(TransferTest, AnUnreadableFileEndsTheDownloadWithAReadError) {
  // A directory opened for reading fails its first read; a file can do the
  // same on a failing disk. The blocks already read ahead still go out.
  server.root().write("blocks.bin", std::string(3 * kFileBufferSize, 'b'));
  test::TftpPeer peer(server.port());
  peer.send(test::rrq("blocks.bin"));
  ASSERT_TRUE(peer.receive());
  {
    EngineGuard guard;
    Connection& c = processEngine().slots().connection(0);
    platform::closeFile(c.fileHandle);
    c.fileHandle = ::open(server.root().path().c_str(), O_RDONLY | O_DIRECTORY);
  }
  const uint16_t readAhead = kFileBufferSize / 512;
  std::optional<std::string> answer;
  for (uint16_t block = 1; block <= readAhead; ++block) {
    peer.send(test::ackPacket(block));
    answer = peer.receive();
    ASSERT_TRUE(answer);
    if (block < readAhead) {
      ASSERT_EQ(describe(*answer), "DATA " + std::to_string(block + 1) + " (512 bytes)");
    }
  }
  EXPECT_EQ(describe(*answer), "ERROR 0 File read error");
  // The client hears first; the engine lock waits for the rest of the end.
  EngineGuard guard;
  EXPECT_EQ(TransferMonitor::instance().row(0).cells[Status], "Abort");
  EXPECT_EQ(TransferMonitor::instance().row(0).cells[Elapsed], "File read error");
  EXPECT_EQ(statistics().filesSent, 0u);
  EXPECT_FALSE(processEngine().slots().inUse(0));
}

// A client that sends DATA into its own download: the dispatcher hands it to
// the receiving side whichever way the transfer runs, and the file open for
// reading refuses the write. What the download sends never changes.
TEST_F(TransferTest, DataIntoADownloadEndsItWithAWriteError) {
  const std::string content = pattern(512 * 20);
  server.root().write("sent.bin", content);
  test::TftpPeer peer(server.port());
  peer.send(test::rrq("sent.bin"));
  ASSERT_EQ(describe(peer.receive().value_or("")), "DATA 1 (512 bytes)");
  peer.send(test::ackPacket(1));
  const std::string second = peer.receive().value_or("");
  ASSERT_EQ(describe(second), "DATA 2 (512 bytes)");
  EXPECT_TRUE(second.substr(4) == content.substr(512, 512));
  peer.send(test::dataPacket(2, std::string(512, 'x')));
  EXPECT_EQ(describe(peer.receive().value_or("")), "ERROR 3 File write error");
  EXPECT_TRUE(test::eventually(test::allSlotsFree));
  EXPECT_TRUE(server.root().read("sent.bin") == content);
}

}  // namespace
}  // namespace brantlow
