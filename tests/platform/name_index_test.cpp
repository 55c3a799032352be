// The folded names of a folder: read once, kept up to date from the
// system's notices of its changes, read again only when those were lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/name_index.h"
#include "tests/support/server_fixture.h"

namespace brantlow::platform {
namespace {

// A folder whose names last changed a minute ago, as a served root mostly is.
void settle(const test::TempDir& dir) {
  timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec -= 60;
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
}

TEST(NameIndexTest, FindsWithoutCaseAndFollowsChangesWithoutReadingAgain) {
  test::TempDir dir;
  NameIndex& index = NameIndex::shared();
  for (const char* name : {"boot.CFG", "BOOT.cfg", "pxelinux.0", "Menu.c32"}) dir.write(name, "x");
  const std::string folder = dir.path().string();

  const uint64_t before = index.folderReads();
  EXPECT_EQ(index.find(folder, "boot.cfg"), "BOOT.cfg") << "the first in byte order";
  EXPECT_EQ(index.find(folder, "PXELINUX.0"), "pxelinux.0");
  EXPECT_EQ(index.find(folder, "menu.C32"), "Menu.c32");
  EXPECT_EQ(index.find(folder, "missing.cfg"), "");
  EXPECT_EQ(index.find(folder, "pxelinux"), "") << "a prefix is no match";

  // Names that come, go and move, every second as an upload would: no read.
  for (int i = 0; i < 5; ++i) {
    const std::string name = "01-52-54-00-12-34-5" + std::to_string(i);
    dir.write(name, "new");
    EXPECT_EQ(index.find(folder, name), name);
  }
  std::filesystem::rename(dir.path() / "Menu.c32", dir.path() / "MENU.C32");
  EXPECT_EQ(index.find(folder, "menu.c32"), "MENU.C32");
  ASSERT_EQ(std::remove(dir.file("pxelinux.0").c_str()), 0);
  EXPECT_EQ(index.find(folder, "PXELINUX.0"), "");
  EXPECT_EQ(index.folderReads(), before + 1) << "one read, and the changes told by the system";

  // The winner of two names that fold alike goes: the other is found.
  ASSERT_EQ(std::remove(dir.file("BOOT.cfg").c_str()), 0);
  EXPECT_EQ(index.find(folder, "Boot.Cfg"), "boot.CFG");
  EXPECT_EQ(index.find(folder, "/"), "");
  EXPECT_EQ(index.find(dir.file("MENU.C32"), "x"), "") << "a file is no folder";
  EXPECT_EQ(index.find(folder + "/gone", "x"), "");
}

TEST(NameIndexTest, AFolderReplacedUnderItsNameIsReadAfresh) {
  test::TempDir dir;
  dir.write("sub/Old.txt", "x");
  NameIndex& index = NameIndex::shared();
  const std::string folder = dir.file("sub");
  EXPECT_EQ(index.find(folder, "old.txt"), "Old.txt");
  std::filesystem::rename(folder, dir.file("moved"));
  dir.write("sub/New.txt", "x");
  EXPECT_EQ(index.find(folder, "new.txt"), "New.txt");
  EXPECT_EQ(index.find(folder, "old.txt"), "");
  EXPECT_EQ(index.find(dir.file("moved"), "OLD.TXT"), "Old.txt");
}

TEST(NameIndexTest, AChangeThatNoNoticeToldOfMakesTheFolderBeReadAgain) {
  // As on a network file system, where another machine's changes come with
  // no notice: only the folder's times tell of them.
  test::TempDir dir;
  dir.write("Remote.txt", "x");
  NameIndex index;
  const std::string folder = dir.path().string();
  EXPECT_EQ(index.find(folder, "remote.txt"), "Remote.txt");
  EXPECT_EQ(index.find(folder, "REMOTE.TXT"), "Remote.txt");
  EXPECT_EQ(index.folderReads(), 1u);
  settle(dir);
  EXPECT_EQ(index.find(folder, "remote.txt"), "Remote.txt");
  EXPECT_EQ(index.folderReads(), 2u);
  EXPECT_EQ(index.find(folder, "remote.txt"), "Remote.txt");
  EXPECT_EQ(index.folderReads(), 2u) << "and kept again";
}

TEST(NameIndexTest, LostNoticesMakeEveryFolderBeReadAgain) {
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 100'000) GTEST_SKIP() << "the system queues " << queued << " notices";
  test::TempDir dir;
  NameIndex index;
  ASSERT_GE(index.noticeDescriptor(), 0);
  const std::string folder = dir.path().string();
  EXPECT_EQ(index.find(folder, "x"), "");
  // More changes than the system queues before the next look-up.
  for (int i = 0; i <= queued; ++i) {
    const std::string name = dir.file("f" + std::to_string(i));
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  dir.write("Last.bin", "x");
  EXPECT_EQ(index.find(folder, "LAST.BIN"), "Last.bin");
  EXPECT_EQ(index.find(folder, "F0"), "f0");
  EXPECT_EQ(index.folderReads(), 2u);
}

TEST(NameIndexTest, LookUpsThatWaitForARereadShareIt) {
  // Without notices, a folder whose names changed just now is read again at
  // the next look-up, since its time stamp may not move for a change that
  // follows within its granularity; each read serves every look-up that
  // waited for it.
  test::TempDir dir;
  for (int i = 0; i < 20'000; ++i) dir.write("file-" + std::to_string(i), "");
  NameIndex index(NameIndex::kMostNames, false);
  const std::string folder = dir.path().string();
  EXPECT_EQ(index.find(folder, "FILE-1"), "file-1");
  EXPECT_EQ(index.find(folder, "FILE-2"), "file-2");
  EXPECT_EQ(index.folderReads(), 2u) << "unsettled: read again";
  constexpr int kLookUps = 8;
  const uint64_t before = index.folderReads();
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<int> found{0};
  for (int i = 0; i < kLookUps; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kLookUps) std::this_thread::yield();
      if (index.find(folder, "FILE-19999") == "file-19999") found.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), kLookUps);
  EXPECT_LT(index.folderReads() - before, static_cast<uint64_t>(kLookUps)) << "fewer reads than look-ups";
  EXPECT_GE(index.folderReads() - before, 1u);
  // Settled, it is kept.
  settle(dir);
  EXPECT_EQ(index.find(folder, "FILE-3"), "file-3");
  const uint64_t settled = index.folderReads();
  EXPECT_EQ(index.find(folder, "FILE-4"), "file-4");
  EXPECT_EQ(index.folderReads(), settled);
}

TEST(NameIndexTest, OneFolderAskedByTwoNamesIsOneEntryWithOneWatch) {
  // The root as joined for a download ("/srv/tftp") and for an upload
  // ("/srv/tftp/"), or through a link.
  test::TempDir dir;
  dir.write("Boot.img", "x");
  std::filesystem::create_directory_symlink(dir.path(), dir.path().string() + "-link");
  NameIndex index;
  const std::string folder = dir.path().string();
  for (const std::string& name : {folder + "/", folder + "-link", folder}) {
    EXPECT_EQ(index.find(name, "BOOT.IMG"), "Boot.img") << name;
    dir.write("new-" + std::to_string(name.size()), "x");
  }
  EXPECT_EQ(index.find(folder + "/", "NEW-" + std::to_string(folder.size())), "new-" + std::to_string(folder.size()));
  EXPECT_EQ(index.folderReads(), 1u);
  std::filesystem::remove(folder + "-link");
}

std::vector<std::string> g_logged;
void keep(std::string_view message) { g_logged.emplace_back(message); }

TEST(NameIndexTest, AFolderPastTheBoundIsFoundByExactNamesAloneAndSaysSoOnce) {
  test::TempDir dir;
  for (int i = 0; i < 30; ++i) dir.write("Name-" + std::to_string(i), "");
  settle(dir);
  NameIndex index(20);
  g_logged.clear();
  setLogSink(keep);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(index.find(dir.path().string(), "name-1"), "");
  setLogSink(nullptr);
  EXPECT_EQ(index.folderReads(), 1u) << "not read for every look-up";
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0], "the folder " + dir.path().string() +
                             " holds more than 20 names: its names are found only as they are written, not without "
                             "letter case");
  // Another folder is indexed as ever.
  test::TempDir small;
  small.write("Small.txt", "");
  EXPECT_EQ(index.find(small.path().string(), "small.TXT"), "Small.txt");
}

}  // namespace
}  // namespace brantlow::platform
