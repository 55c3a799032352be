// Files that change under a transfer, and a root too long for the path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::describe;
using test::TftpPeer;

// A root whose UTF-8 bytes alone pass 255 bytes, which a joined path once
// could not: three folders of 45 two-byte letters below the temporary folder.
std::string letters() {
  std::string name;
  for (int i = 0; i < 45; ++i) name += "\xc3\xa9";
  return name;
}

void longRoot(ServerSettings& settings) {
  std::string root = rootDirectoryUtf8(settings) + "/" + letters() + "/" + letters() + "/" + letters();
  std::filesystem::create_directories(root);
  setRootDirectoryUtf8(settings, root);
}

std::vector<std::string> entriesBeside(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(LongRootTest, ALongRootIsServedWholeAndNothingLandsBesideIt) {
  test::ServerFixture server{longRoot};
  const std::filesystem::path base = server.root().path() / letters() / letters();
  ASSERT_TRUE(test::upload(server.port(), "x.bin", "inside").ok);
  EXPECT_EQ(test::readFile((base / letters() / "x.bin").string()), "inside");
  EXPECT_EQ(test::download(server.port(), "x.bin").content, "inside");
  // The folder that holds the root, where a path cut inside the root's last
  // name would land, holds the root alone.
  EXPECT_EQ(entriesBeside(base), std::vector<std::string>{letters()});
}

struct Change {
  const char* name;
  const char* mode;
  int afterBlocks;  // the change happens once this many blocks have arrived
  std::function<void(const std::filesystem::path&)> change;
  size_t expectedLength;  // of the decoded content; npos: any prefix
};

class ChangingFileTest : public ::testing::Test {
 protected:
  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 30; }};
};

TEST_F(ChangingFileTest, ADownloadEndsCleanlyWhateverHappensToItsFile) {
  // Twenty full blocks and a short one: more than one read ahead holds, so
  // that a change after block 2 reaches the server at the second read.
  const size_t ahead = kFileBufferSize;
  const std::string original = test::pattern(20 * 512 + 100);
  const std::vector<Change> changes = {
      {"truncated to nothing", "octet", 2, [](auto& p) { std::filesystem::resize_file(p, 0); }, ahead},
      {"truncated beyond what was read", "octet", 2,
       [](auto& p) { std::filesystem::resize_file(p, kFileBufferSize + 808); }, ahead + 808},
      {"truncated at what was read", "octet", 2, [](auto& p) { std::filesystem::resize_file(p, kFileBufferSize); },
       ahead},
      {"deleted", "octet", 2, [](auto& p) { std::filesystem::remove(p); }, original.size()},
      {"replaced by a shorter file", "octet", 2,
       [](auto& p) {
         std::filesystem::remove(p);
         std::ofstream(p) << "new";
       },
       original.size()},
      {"truncated, netascii", "netascii", 2, [](auto& p) { std::filesystem::resize_file(p, 0); }, std::string::npos},
      {"deleted, netascii", "netascii", 2, [](auto& p) { std::filesystem::remove(p); }, original.size()},
  };
  for (size_t row = 0; row < changes.size(); ++row) {
    const Change& c = changes[row];
    SCOPED_TRACE(c.name);
    const std::string name = 'f' + std::to_string(row) + ".txt";
    server.root().write(name, original);
    TftpPeer peer(server.port());
    peer.send(test::rrq(name, c.mode));
    std::string wire;
    bool ended = false;
    for (uint16_t expected = 1; expected < 100 && !ended;) {
      auto datagram = peer.receive(5000);
      ASSERT_TRUE(datagram) << "no block " << expected;
      test::Packet packet = test::parsePacket(*datagram);
      ASSERT_EQ(packet.opcode, 3) << describe(*datagram);
      if (packet.number != expected) continue;
      wire += packet.payload;
      if (expected == c.afterBlocks) c.change(server.root().path() / name);
      peer.send(test::ackPacket(packet.number));
      ended = packet.payload.size() < 512;
      ++expected;
    }
    ASSERT_TRUE(ended);
    const std::string content = std::string(c.mode) == "netascii" ? test::fromNetascii(wire) : wire;
    EXPECT_EQ(content, original.substr(0, content.size()));
    if (c.expectedLength != std::string::npos) {
      EXPECT_EQ(content.size(), c.expectedLength);
    }
    EXPECT_TRUE(test::eventually(test::allSlotsFree));
    EXPECT_EQ(TransferMonitor::instance().row(static_cast<int>(row)).cells[Status], "Complete");
    EXPECT_FALSE(peer.receive(300)) << "the server went on after the last block";
  }
}

}  // namespace
}  // namespace brantlow
