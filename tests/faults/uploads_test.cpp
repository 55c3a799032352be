// Uploads never destroy a file: whatever happens to an upload, the target
// holds either its old content or the whole new one, and an upload stays
// below the root whatever links the root holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core.h"
#include "engine/wire.h"
#include "platform/uploads.h"
#include "settings/settings.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::describe;
using test::TftpPeer;

std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Sends `blocks` full blocks of `fill` as an upload of `name`, and leaves the
// transfer waiting for the next.
void uploadPart(TftpPeer& peer, const std::string& name, int blocks, char fill) {
  peer.send(test::wrq(name));
  ASSERT_EQ(describe(peer.receive().value_or("")), "ACK 0");
  for (int block = 1; block <= blocks; ++block) {
    peer.send(test::dataPacket(static_cast<uint16_t>(block), std::string(512, fill)));
    ASSERT_EQ(describe(peer.receive().value_or("")), "ACK " + std::to_string(block));
  }
}

void finishUpload(TftpPeer& peer, int blocksSent, const std::string& tail) {
  peer.send(test::dataPacket(static_cast<uint16_t>(blocksSent + 1), tail));
  EXPECT_EQ(describe(peer.receive().value_or("")), "ACK " + std::to_string(blocksSent + 1));
}

class UploadsTest : public ::testing::Test {
 protected:
  test::ServerFixture server{[](ServerSettings& s) {
    s.TimeOut = 1;
    s.MaxRetries = 0;
  }};
};

TEST_F(UploadsTest, AnAbandonedUploadLeavesTheOldFileWholeAndNothingBeside) {
  server.root().write("boot.img", "the old image");
  const std::set<std::string> before = namesIn(server.root().path());
  {
    TftpPeer peer(server.port());
    uploadPart(peer, "boot.img", 3, 'n');
    EXPECT_EQ(server.root().read("boot.img"), "the old image") << "nothing in place before the last block";
    // The client falls silent: the server gives the transfer up.
    EXPECT_EQ(describe(peer.receive(5000).value_or("")), "ERROR 0 Too many retries");
  }
  {
    TftpPeer peer(server.port());
    uploadPart(peer, "boot.img", 2, 'e');
    peer.send(test::errorPacket(0, "cancelled"));
  }
  ASSERT_TRUE(test::eventually(test::allSlotsFree));
  EXPECT_EQ(server.root().read("boot.img"), "the old image");
  EXPECT_EQ(namesIn(server.root().path()), before) << "no temporary file is left";
}

TEST_F(UploadsTest, TwoUploadsToOneNameLeaveOneWholeFile) {
  TftpPeer first(server.port());
  TftpPeer second(server.port());
  uploadPart(first, "shared.bin", 4, 'a');
  uploadPart(second, "shared.bin", 4, 'b');
  finishUpload(first, 4, "first");
  EXPECT_EQ(server.root().read("shared.bin"), std::string(2048, 'a') + "first");
  finishUpload(second, 4, "second");
  EXPECT_EQ(server.root().read("shared.bin"), std::string(2048, 'b') + "second");
  EXPECT_EQ(namesIn(server.root().path()), std::set<std::string>{"shared.bin"});
}

TEST_F(UploadsTest, ADownloadReadsTheFileItStartedOnToItsEnd) {
  const std::string before(5000, 'o');
  server.root().write("firmware.bin", before);
  TftpPeer reader(server.port());
  reader.send(test::rrq("firmware.bin"));
  std::string got = test::parsePacket(reader.receive().value_or("")).payload;
  // The file is replaced while the download is in its first block.
  TftpPeer writer(server.port());
  uploadPart(writer, "firmware.bin", 1, 'n');
  finishUpload(writer, 1, "new");
  for (uint16_t block = 1; got.size() < before.size() + 1; ++block) {
    reader.send(test::ackPacket(block));
    auto data = reader.receive();
    ASSERT_TRUE(data);
    test::Packet packet = test::parsePacket(*data);
    ASSERT_EQ(packet.opcode, 3) << describe(*data);
    got += packet.payload;
    if (packet.payload.size() < 512) break;
  }
  EXPECT_EQ(got, before) << "the old file to its end";
  EXPECT_EQ(test::download(server.port(), "firmware.bin").content, std::string(512, 'n') + "new");
}

TEST_F(UploadsTest, TheReplacedFilesPermissionsStay) {
  server.root().write("config.txt", "old");
  ASSERT_EQ(::chmod(server.root().file("config.txt").c_str(), 0640), 0);
  ASSERT_TRUE(test::upload(server.port(), "config.txt", "new").ok);
  struct stat info {};
  ASSERT_EQ(::stat(server.root().file("config.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(server.root().read("config.txt"), "new");
  // A new file gets 0644 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(test::upload(server.port(), "fresh.txt", "fresh").ok);
  ASSERT_EQ(::stat(server.root().file("fresh.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~mask);
}

TEST_F(UploadsTest, WhatTheOldOpenRefusedIsRefusedAtOnce) {
  std::filesystem::create_directories(server.root().path() / "folder");
  for (const char* name : {"folder", "missing/file.bin", "folder/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::upload(server.port(), name, "x").failure, "Access violation");
  }
  EXPECT_EQ(namesIn(server.root().path()), std::set<std::string>{"folder"});
}

TEST(UploadsWithoutOverwrite, AnAbandonedUploadLetsTheRetryThroughAndAnExistingFileStays) {
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 1;
    s.MaxRetries = 0;
    s.OverwriteFile = 0;
  });
  {
    TftpPeer peer(server.port());
    uploadPart(peer, "new.cfg", 2, 'x');
    peer.send(test::errorPacket(0, "gone"));
  }
  ASSERT_TRUE(test::eventually(test::allSlotsFree));
  EXPECT_FALSE(server.root().exists("new.cfg")) << "no stub that refuses every retry";
  ASSERT_TRUE(test::upload(server.port(), "new.cfg", "retried").ok);
  EXPECT_EQ(server.root().read("new.cfg"), "retried");
  EXPECT_EQ(test::upload(server.port(), "new.cfg", "again").failure, "File already exists");

  // Two at once to a new name: the first to finish has it, the second is
  // told at its end, and nothing changed for it.
  TftpPeer first(server.port());
  TftpPeer second(server.port());
  uploadPart(first, "race.bin", 1, 'f');
  uploadPart(second, "race.bin", 1, 's');
  finishUpload(first, 1, "first");
  second.send(test::dataPacket(2, "second"));
  EXPECT_EQ(describe(second.receive().value_or("")), "ERROR 6 File already exists");
  EXPECT_EQ(server.root().read("race.bin"), std::string(512, 'f') + "first");
  EXPECT_EQ(namesIn(server.root().path()), (std::set<std::string>{"new.cfg", "race.bin"}));
}

// Where the file system shows an upload in progress under its hidden name.
class HiddenUploadsTest : public UploadsTest {
 protected:
  HiddenUploadsTest() { platform::useHiddenNamesForTesting(true); }
  ~HiddenUploadsTest() override { platform::useHiddenNamesForTesting(false); }
  // The names beside `known` in the root.
  std::vector<std::string> hiddenNames(const std::set<std::string>& known) const {
    std::vector<std::string> names;
    for (const std::string& name : namesIn(server.root().path())) {
      if (known.count(name) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(HiddenUploadsTest, AnUploadInProgressCannotBeGuessedReadOrReplaced) {
  server.root().write("boot.img", "the old image");
  TftpPeer first(server.port());
  TftpPeer second(server.port());
  uploadPart(first, "boot.img", 2, 'f');
  uploadPart(second, "boot.img", 2, 's');
  const std::vector<std::string> hidden = hiddenNames({"boot.img"});
  ASSERT_EQ(hidden.size(), 2u);
  for (const std::string& name : hidden) {
    SCOPED_TRACE(name);
    // The prefix and 32 hex digits of random, different for each upload.
    EXPECT_EQ(name.rfind(".brantlow-upload-", 0), 0u);
    EXPECT_EQ(name.size(), std::string(".brantlow-upload-").size() + 32);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 17), std::string::npos);
    for (const std::string& asked :
         {name, "/" + name, "./" + name, std::string(".BRANTLOW-Upload-") + name.substr(17)}) {
      EXPECT_EQ(test::download(server.port(), asked).failure, "File not found") << asked;
      EXPECT_EQ(test::upload(server.port(), asked, "mine").failure, "Access violation") << asked;
    }
  }
  EXPECT_NE(hidden[0], hidden[1]);
  finishUpload(first, 2, "first");
  EXPECT_EQ(server.root().read("boot.img"), std::string(1024, 'f') + "first");
  finishUpload(second, 2, "second");
  EXPECT_EQ(server.root().read("boot.img"), std::string(1024, 's') + "second");
  EXPECT_EQ(namesIn(server.root().path()), std::set<std::string>{"boot.img"}) << "nothing hidden is left";
  // A name that only resembles the prefix is any file's.
  server.root().write(".brantlow-uploads.txt", "mine");
  EXPECT_EQ(test::download(server.port(), ".brantlow-uploads.txt").content, "mine");
}

TEST(LeftoverUploads, OnlyAKilledServersOwnFilesInTheRootGo) {
  test::TempDir root;
  const std::string hex(32, 'a');
  const std::string leftover = ".brantlow-upload-" + hex;
  root.write(leftover, "partial");
  root.write(".brantlow-upload-" + std::string(32, '0'), "partial too");
  // Not of the exact pattern, not a regular file, not in the root, or held.
  const std::vector<std::string> kept = {
      ".brantlow-upload-1234-5",
      ".brantlow-upload-" + std::string(32, 'A'),
      ".brantlow-upload-" + hex + "x",
      ".brantlow-upload-" + std::string(31, 'a'),
      "sub/" + leftover,
      "held/.brantlow-upload-" + hex,
  };
  for (const std::string& name : kept) root.write(name, "kept");
  std::filesystem::create_directory(root.path() / (".brantlow-upload-" + std::string(32, 'd')));
  std::filesystem::create_symlink(root.file("sub/" + leftover),
                                  root.path() / (".brantlow-upload-" + std::string(32, 'e')));
  const std::string held = ".brantlow-upload-" + std::string(32, 'b');
  root.write(held, "an upload of another server on this root");
  const int holder = ::open(root.file(held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  EXPECT_EQ(platform::removeLeftoverUploads(root.path().c_str()), 2);
  EXPECT_FALSE(root.exists(leftover));
  for (const std::string& name : kept) EXPECT_TRUE(root.exists(name)) << name;
  EXPECT_TRUE(root.exists(held));
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / (".brantlow-upload-" + std::string(32, 'd'))));
  EXPECT_TRUE(std::filesystem::is_symlink(root.path() / (".brantlow-upload-" + std::string(32, 'e'))));
  ::close(holder);
}

// How many folders had been flushed as each ACK left, the server's ACKs
// sent through here.
std::mutex g_acksLock;
std::vector<uint64_t> g_flushesAtAck;
platform::Result<size_t> sendNotingFlushes(platform::Socket socket, const void* data, size_t length,
                                           const platform::Address& to) {
  if (length >= 4 && static_cast<const uint8_t*>(data)[1] == ACK) {
    std::lock_guard lock(g_acksLock);
    g_flushesAtAck.push_back(platform::folderFlushes());
  }
  return platform::sendDatagram(socket, data, length, to);
}

TEST(UploadsOnDisk, TheFolderIsFlushedAfterTheNameIsGivenAndBeforeTheLastAck) {
  // A new name linked in place, and an old file replaced by a rename.
  for (const uint32_t overwrite : {0u, 1u}) {
    SCOPED_TRACE(overwrite != 0 ? "replacing" : "linking");
    static uint32_t overwriteFile;
    overwriteFile = overwrite;
    test::ServerFixture server([](ServerSettings& s) { s.OverwriteFile = overwriteFile; });
    if (overwrite != 0) server.root().write("done.bin", "old");
    EngineOps ops = EngineOps::system();
    ops.send = sendNotingFlushes;
    processEngine().replaceOpsForTesting(ops);
    {
      std::lock_guard lock(g_acksLock);
      g_flushesAtAck.clear();
    }
    const uint64_t before = platform::folderFlushes();
    ASSERT_TRUE(test::upload(server.port(), "done.bin", std::string(700, 'd')).ok);
    processEngine().replaceOpsForTesting(EngineOps::system());
    std::lock_guard lock(g_acksLock);
    EXPECT_EQ(g_flushesAtAck, (std::vector<uint64_t>{before, before, before + 1})) << "ACK 0, ACK 1, the last ACK";
    EXPECT_EQ(server.root().read("done.bin"), std::string(700, 'd'));
  }
}

TEST(UploadsBelowTheRoot, LinksInTheRootLeadNoUploadOutside) {
  test::TempDir top;
  top.write("outside/secret.txt", "secret");
  top.write("root/inside/kept.txt", "kept");
  static std::string rootPath;
  rootPath = top.file("root");
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 30;
    setRootDirectoryUtf8(s, rootPath);
  });
  const std::filesystem::path root = top.path() / "root";
  std::filesystem::create_directory_symlink(top.path() / "outside", root / "outlink");
  std::filesystem::create_directory_symlink(top.path() / "outside" / "none", root / "dangling-folder");
  std::filesystem::create_symlink(top.path() / "outside" / "new.txt", root / "dangling");
  std::filesystem::create_symlink(top.path() / "outside" / "secret.txt", root / "secret-link");
  std::filesystem::create_directory_symlink("inside", root / "inner-link");

  // Downloads follow the links the administrator placed in the root.
  EXPECT_EQ(test::download(server.port(), "secret-link").content, "secret");
  // Uploads never leave it: a folder outside is refused, and a link to a
  // file is replaced by the upload, not written through.
  for (const char* name : {"outlink/secret.txt", "outlink/new.txt", "dangling-folder/new.txt", "OUTLINK/new.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::upload(server.port(), name, "evil").failure, "Access violation");
  }
  ASSERT_TRUE(test::upload(server.port(), "dangling", "here").ok);
  ASSERT_TRUE(test::upload(server.port(), "secret-link", "here too").ok);
  EXPECT_FALSE(std::filesystem::is_symlink(root / "dangling"));
  EXPECT_EQ(top.read("root/dangling"), "here");
  EXPECT_EQ(top.read("root/secret-link"), "here too");
  EXPECT_EQ(top.read("outside/secret.txt"), "secret");
  EXPECT_EQ(namesIn(top.path() / "outside"), std::set<std::string>{"secret.txt"});
  // A link that stays below the root leads where it points.
  ASSERT_TRUE(test::upload(server.port(), "inner-link/new.txt", "inner").ok);
  EXPECT_EQ(top.read("root/inside/new.txt"), "inner");
}

}  // namespace
}  // namespace brantlow
