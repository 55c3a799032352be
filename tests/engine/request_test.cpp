// Requests: the walk over their fields, the options and the refusals, as
// tables of a datagram in and the first answer out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "engine/internal.h"
#include "platform/files.h"
#include "engine/transfer_monitor.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using namespace std::string_literals;
using test::describe;

struct Exchange {
  const char* name;
  std::string request;
  std::string answer;  // as describe() gives it
};

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.root().write("a.txt", std::string(700, 'a'));
    server.root().write("empty", "");
  }
  std::string firstAnswer(const std::string& request) {
    test::TftpPeer peer(server.port());
    peer.send(request);
    auto answer = peer.receive();
    return answer ? describe(*answer) : "nothing";
  }
  void expectAll(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(firstAnswer(e.request), e.answer);
    }
  }
  test::ServerFixture server{[](ServerSettings& s) {
    s.TimeOut = 30;
    s.MaxBlockSize = 4096;
  }};
};

TEST_F(RequestTest, TheFieldsOfTheRequest) {
  expectAll({
      {"2-byte request", "\0\1"s, "ERROR 1 File not found"},
      {"unterminated name", "\0\1a.txt"s, "ERROR 1 File not found"},
      {"nothing after the name", "\0\1a.txt\0"s, "ERROR 4 Mode not netascii or octet"},
      {"empty mode", "\0\1a.txt\0\0"s, "ERROR 4 Mode not netascii or octet"},
      {"mode cut off by the end", "\0\1a.txt\0octet"s, "DATA 1 (512 bytes)"},
      {"OCTET", test::rrq("a.txt", "OCTET"), "DATA 1 (512 bytes)"},
      {"Octet", test::rrq("a.txt", "Octet"), "DATA 1 (512 bytes)"},
      {"NetASCII", test::rrq("a.txt", "NetASCII"), "DATA 1 (512 bytes)"},
      {"octets", test::rrq("a.txt", "octets"), "ERROR 4 Mode not netascii or octet"},
      {"bin", test::rrq("a.txt", "bin"), "ERROR 4 Mode not netascii or octet"},
      {"mail", test::rrq("a.txt", "mail"), "ERROR 4 Mode not netascii or octet"},
      {"missing file", test::rrq("nope.txt"), "ERROR 1 File not found"},
      {"a directory is not a file", test::rrq(""), "ERROR 1 File not found"},
      {"write with an empty name", test::wrq(""), "ERROR 2 Access violation"},
  });
  EXPECT_EQ(TransferMonitor::instance().rowCount(), 4);  // a row per accepted request only
}

TEST_F(RequestTest, OptionsComeBackInTheirOwnOrderAndCase) {
  expectAll({
      {"no options", test::rrq("a.txt"), "DATA 1 (512 bytes)"},
      {"tsize 0 on a read", test::rrq("a.txt", "octet", {{"tsize", "0"}}), "OACK tsize=700"},
      {"any case, any order", test::rrq("a.txt", "octet", {{"TIMEOUT", "5"}, {"BlkSize", "1024"}, {"TSize", "0"}}),
       "OACK tsize=700 blksize=1024 timeout=5"},
      {"timeout then tsize", test::rrq("a.txt", "octet", {{"timeout", "3"}, {"tsize", "0"}}),
       "OACK tsize=700 timeout=3"},
      {"blksize 8 is not acknowledged", test::rrq("a.txt", "octet", {{"blksize", "8"}}), "DATA 1 (512 bytes)"},
      {"blksize 9", test::rrq("a.txt", "octet", {{"blksize", "9"}}), "OACK blksize=9"},
      {"blksize above MaxBlockSize", test::rrq("a.txt", "octet", {{"blksize", "65464"}}), "OACK blksize=4096"},
      {"blksize of letters", test::rrq("a.txt", "octet", {{"blksize", "big"}}), "DATA 1 (512 bytes)"},
      {"digits then letters", test::rrq("a.txt", "octet", {{"blksize", "12ab"}}), "OACK blksize=12"},
      {"timeout 0", test::rrq("a.txt", "octet", {{"timeout", "0"}}), "DATA 1 (512 bytes)"},
      {"unknown option alone", test::rrq("a.txt", "octet", {{"multicast", "4"}}), "DATA 1 (512 bytes)"},
      {"no value taken for a name", test::rrq("a.txt", "octet", {{"multicast", "blksize"}, {"timeout", "3"}}),
       "OACK timeout=3"},
      {"cut inside an option name", test::rrq("a.txt") + "blks"s, "DATA 1 (512 bytes)"},
      {"a name without its value", test::rrq("a.txt") + "blksize\0"s, "DATA 1 (512 bytes)"},
      {"a cut value",
       test::rrq("a.txt", "octet", {{"tsize", "0"}}) + "blksize\0"
                                                       "1024"s,
       "OACK tsize=700"},
      {"the last blksize decides", test::rrq("a.txt", "octet", {{"blksize", "1024"}, {"blksize", "8"}}),
       "DATA 1 (512 bytes)"},
      {"tsize on a write is echoed", test::wrq("new.bin", "octet", {{"tsize", "12345"}}), "OACK tsize=12345"},
  });
}

TEST_F(RequestTest, BytesBeyondTheDatagramNeverCount) {
  // A long request fills the receive buffer; the short ones after it are
  // read from their own bytes only.
  expectAll({
      {"long first", test::rrq("a.txt", "octet", {{"blksize", "1024"}, {"timeout", "7"}}),
       "OACK blksize=1024 timeout=7"},
      {"mode cut short", "\0\1a.txt\0oct"s, "ERROR 4 Mode not netascii or octet"},
      {"name cut short", "\0\1a.tx"s, "ERROR 1 File not found"},
      {"options gone", "\0\1a.txt\0octet\0"s, "DATA 1 (512 bytes)"},
  });
}

TEST_F(RequestTest, TsizeOfAFileOfTwoGibibytesAndMore) {
  for (int64_t size : {int64_t{3} << 30, (int64_t{5} << 30) + 7}) {
    int fd = ::open(server.root().file("sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    EXPECT_EQ(firstAnswer(test::rrq("sparse", "octet", {{"tsize", "0"}})), "OACK tsize=" + std::to_string(size));
  }
}

uint64_t g_freeBytes = 0;
bool fixedFreeSpace(const char*, uint64_t& bytes) {
  bytes = g_freeBytes;
  return true;
}
bool failingFreeSpace(const char*, uint64_t&) { return false; }

using FreeSpaceQuery = bool (*)(const char*, uint64_t&);
// The query the process's engine asks; null gives it the system's back.
void useFreeSpace(FreeSpaceQuery query) {
  EngineOps ops = processEngine().ops();
  ops.freeBytes = query != nullptr ? query : EngineOps::system().freeBytes;
  processEngine().replaceOpsForTesting(ops);
}

TEST(FreeSpace, TheTestRefusesOnlyWhatDoesNotFit) {
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 30;
    s.CheckDiskSpace = 1;
  });
  server.root().write("kept.bin", "old content");
  g_freeBytes = 1000;
  useFreeSpace(fixedFreeSpace);
  struct Case {
    const char* tsize;
    FreeSpaceQuery query;
    std::string answer;
  };
  const Case cases[] = {
      {"1001", fixedFreeSpace, "ERROR 3 Not enough disk space available"},
      {"-1", fixedFreeSpace, "ERROR 3 Not enough disk space available"},
      {"1000", fixedFreeSpace, "OACK tsize=1000"},
      {"99999999999", failingFreeSpace, "OACK tsize=99999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tsize);
    useFreeSpace(c.query);
    test::TftpPeer peer(server.port());
    peer.send(test::wrq("kept.bin", "octet", {{"tsize", c.tsize}}));
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), c.answer);
    if (c.answer.starts_with("ERROR")) {
      EXPECT_EQ(server.root().read("kept.bin"), "old content");
    }
    peer.send(test::errorPacket(0, "done"));  // ends an accepted one again
  }
  useFreeSpace(nullptr);
  EXPECT_FALSE(server.root().exists("new.bin"));
}

TEST(FreeSpace, NotAskedWithoutCheckDiskSpace) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  g_freeBytes = 0;  // would refuse anything, if it were asked
  useFreeSpace(fixedFreeSpace);
  test::TftpPeer peer(server.port());
  peer.send(test::wrq("x.bin", "octet", {{"tsize", "5000"}}));
  auto answer = peer.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), "OACK tsize=5000");
  useFreeSpace(nullptr);
}

TEST(FreeSpace, EverySizeARequestNamesMustFit) {
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 30;
    s.CheckDiskSpace = 1;
  });
  g_freeBytes = 1000;
  useFreeSpace(fixedFreeSpace);
  const Exchange exchanges[] = {
      {"too large, then small", test::wrq("x.bin", "octet", {{"tsize", "1001"}, {"tsize", "10"}}),
       "ERROR 3 Not enough disk space available"},
      {"small, then too large", test::wrq("x.bin", "octet", {{"tsize", "10"}, {"tsize", "1001"}}),
       "ERROR 3 Not enough disk space available"},
      {"both fit: the last is echoed", test::wrq("x.bin", "octet", {{"tsize", "10"}, {"tsize", "20"}}),
       "OACK tsize=20"},
  };
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    test::TftpPeer peer(server.port());
    peer.send(e.request);
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), e.answer);
    peer.send(test::errorPacket(0, "done"));
  }
  useFreeSpace(nullptr);
}

TEST(Paths, TheJoinOfRootAndName) {
  struct Case {
    const char* root;
    const char* name;
    const char* path;  // null: nothing joined
  };
  const Case cases[] = {
      // No root is no folder: neither the working directory nor /.
      {"", "\\a.txt", nullptr},
      {"", "a.txt", nullptr},
      {"\\Temp", "a.txt", "\\Temp/a.txt"},
      {"\\Temp\\", "a.txt", "\\Temp/a.txt"},
      {"\\Temp\\", "\\a.txt", "\\Temp/a.txt"},
      {"\\Temp/", "/a.txt", "\\Temp/a.txt"},
      {"\\Temp", "sub\\a.txt", "\\Temp/sub\\a.txt"},
      {"/", "/a.txt", "/a.txt"},
      {"/srv/tftp", "", "/srv/tftp/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.name);
    setRootDirectoryUtf8(serverSettings(), c.root);
    char path[kPathCapacity];
    size_t offset = 0;
    EXPECT_EQ(buildPath(rootDirectoryUtf8(serverSettings()), path, c.name, std::strlen(c.name), offset),
              c.path != nullptr);
    EXPECT_STREQ(path, c.path != nullptr ? c.path : "");
  }
  // A path is never cut: as long as the system takes, or nothing.
  setRootDirectoryUtf8(serverSettings(), "/srv");
  char path[kPathCapacity];
  size_t offset = 0;
  const std::string longest(kPathCapacity - 1 - 5, 'n');
  ASSERT_TRUE(buildPath(rootDirectoryUtf8(serverSettings()), path, longest.c_str(), longest.size(), offset));
  EXPECT_EQ(std::string(path), "/srv/" + longest);
  EXPECT_EQ(offset, 5u);
  const std::string tooLong = longest + "n";
  EXPECT_FALSE(buildPath(rootDirectoryUtf8(serverSettings()), path, tooLong.c_str(), tooLong.size(), offset));
  EXPECT_STREQ(path, "");
}

TEST(Paths, NamesMatchWithoutLetterCaseButTheExactNameWins) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  server.root().write("boot/bcd", "lower");
  EXPECT_EQ(test::download(server.port(), "\\Boot\\BCD").content, "lower");
  server.root().write("Boot/BCD", "exact");
  EXPECT_EQ(test::download(server.port(), "\\Boot\\BCD").content, "exact");
  EXPECT_EQ(test::download(server.port(), "boot/bcd").content, "lower");
  // A new file takes its name as sent, inside the folder that matched.
  ASSERT_TRUE(test::upload(server.port(), "BOOT/New.Cfg", "cfg").ok);
  EXPECT_TRUE(server.root().exists("Boot/New.Cfg"));
}

TEST(Paths, ALongNameIsKeptWholeOrRefused) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  const std::string root = server.root().path().string();
  // A name that takes the joined path past 255 bytes is kept whole: the
  // upload is stored and shown under all of it, and a download finds the
  // file that its full name names, never one that a cut-off start would.
  const std::string name = std::string(240, 'x') + ".txt";
  const int row = TransferMonitor::instance().rowCount();
  ASSERT_TRUE(test::upload(server.port(), name, "whole").ok);
  EXPECT_EQ(server.root().read(name), "whole");
  EXPECT_EQ(TransferMonitor::instance().row(row).cells[File], root + "/" + name);
  server.root().write("hello.txt", "hello");
  EXPECT_EQ(test::download(server.port(), std::string(229, '/') + "hello.txt.anything").failure, "File not found");
  EXPECT_EQ(test::download(server.port(), std::string(229, '/') + "hello.txt").content, "hello");
  // Past what the system takes, the request is refused rather than cut.
  std::string deep;
  while (root.size() + deep.size() < kPathCapacity) deep += "d/";
  EXPECT_EQ(test::download(server.port(), deep + "hello.txt").failure, "File not found");
  EXPECT_EQ(test::upload(server.port(), deep + "new.txt", "new").failure, "Access violation");
}

TEST(Paths, NamesThatLeaveTheRootAreRefused) {
  test::TempDir top;
  top.write("outside/secret.txt", "secret");
  top.write("root/inside.txt", "inside");
  static std::string rootPath;
  rootPath = top.file("root");
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 30;
    setRootDirectoryUtf8(s, rootPath);
  });
  for (const char* name : {"../outside/secret.txt", "..\\outside\\secret.txt", "a/../../outside/secret.txt",
                           "\\..\\outside\\secret.txt", "..", "inside.txt/../../outside/secret.txt"}) {
    SCOPED_TRACE(name);
    test::TransferResult read = test::download(server.port(), name);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.errorCode, 2);
    EXPECT_EQ(read.failure, "Access violation");
    test::TransferResult written = test::upload(server.port(), name, "overwritten");
    EXPECT_EQ(written.failure, "Access violation");
  }
  EXPECT_EQ(top.read("outside/secret.txt"), "secret");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(top.file("outside")), std::filesystem::directory_iterator()),
      1);
  // Dots inside a name are no way out and stay allowed.
  top.write("root/a..b", "dots");
  EXPECT_EQ(test::download(server.port(), "a..b").content, "dots");
}

}  // namespace
}  // namespace brantlow
