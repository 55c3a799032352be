// An upload into a file system that fills up, seen from outside the server:
// the child's file size limit stops the write as a full disk would.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <string>

#include "tests/support/headless_process.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::describe;
using test::pattern;
using test::TftpPeer;

TEST(DiskFullTest, AnUploadThatFillsTheDiskEndsWithAWriteErrorAndTheServerGoesOn) {
  constexpr rlim_t kLimit = 20000;
  const std::string original = pattern(50000);
  for (const std::string mode : {"octet", "netascii"}) {
    SCOPED_TRACE(mode);
    test::TempDir root;
    test::TempDir config;
    root.write("small.txt", "still served\n");
    root.write("big.bin", "the file before\n");
    test::HeadlessProcess server(
        {"--headless", "--registry", config.file("registry.reg"), "--port", "0", "--root", root.path().string()},
        kLimit);
    const uint16_t port = server.waitForPort();
    ASSERT_NE(port, 0) << server.transcript();

    const std::string wire = mode == "netascii" ? test::toNetascii(original) : original;
    TftpPeer peer(port);
    peer.send(test::wrq("big.bin", mode));
    auto answer = peer.receive(5000);
    ASSERT_TRUE(answer);
    ASSERT_EQ(describe(*answer), "ACK 0");
    std::string ending;
    for (uint16_t block = 1; block * size_t{512} < wire.size() + 512 && ending.empty(); ++block) {
      peer.send(test::dataPacket(block, wire.substr((block - 1) * size_t{512}, 512)));
      answer = peer.receive(5000);
      ASSERT_TRUE(answer) << "no answer to block " << block;
      if (describe(*answer) != "ACK " + std::to_string(block)) ending = describe(*answer);
    }
    EXPECT_EQ(ending, "ERROR 3 File write error");
    // The file that was there stays whole, and nothing else appears.
    EXPECT_EQ(root.read("big.bin"), "the file before\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), std::filesystem::directory_iterator()),
              2);

    // The slot is free again: the same client may ask again at once.
    peer.send(test::wrq("after.bin", mode));
    answer = peer.receive(5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "ACK 0");
    peer.send(test::dataPacket(1, "ok"));
    answer = peer.receive(5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "ACK 1");
    EXPECT_EQ(root.read("after.bin"), "ok");

    test::TransferResult download = test::download(port, "small.txt");
    EXPECT_TRUE(download.ok) << download.failure;
    EXPECT_EQ(download.content, "still served\n");
    EXPECT_TRUE(server.waitForStdout("File write error")) << server.transcript();
    EXPECT_TRUE(server.running()) << server.transcript();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0) << server.transcript();
  }
}

}  // namespace
}  // namespace brantlow
