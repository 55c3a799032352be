// The folded names of a folder, read once and again only when it changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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

TEST(NameIndexTest, FindsWithoutCaseAndReadsAFolderAgainOnlyOnceItChanged) {
  test::TempDir dir;
  NameIndex& index = NameIndex::shared();
  for (const char* name : {"boot.CFG", "BOOT.cfg", "pxelinux.0", "Menu.c32"}) dir.write(name, "x");
  settle(dir);
  const std::string folder = dir.path().string();

  const uint64_t before = index.folderReads();
  EXPECT_EQ(index.find(folder, "boot.cfg"), "BOOT.cfg") << "the first in byte order";
  EXPECT_EQ(index.find(folder, "PXELINUX.0"), "pxelinux.0");
  EXPECT_EQ(index.find(folder, "menu.C32"), "Menu.c32");
  EXPECT_EQ(index.find(folder, "missing.cfg"), "");
  EXPECT_EQ(index.find(folder, "pxelinux"), "") << "a prefix is no match";
  EXPECT_EQ(index.folderReads(), before + 1) << "one read for every look-up of a settled folder";

  dir.write("01-52-54-00-12-34-56", "new");
  EXPECT_EQ(index.find(folder, "01-52-54-00-12-34-56"), "01-52-54-00-12-34-56");
  EXPECT_EQ(index.folderReads(), before + 2) << "a new name changes the folder";
  ASSERT_EQ(std::remove(dir.file("BOOT.cfg").c_str()), 0);
  EXPECT_EQ(index.find(folder, "Boot.Cfg"), "boot.CFG");
  EXPECT_EQ(index.find(folder, "/"), "");
  EXPECT_EQ(index.find(dir.file("pxelinux.0"), "x"), "") << "a file is no folder";
  EXPECT_EQ(index.find(folder + "/gone", "x"), "");
}

TEST(NameIndexTest, AFolderChangedJustNowIsReadAgainAtEveryLookUp) {
  // Its time stamp may not move for a change that follows within its
  // granularity, so its names are not kept.
  test::TempDir dir;
  dir.write("a.TXT", "x");
  NameIndex& index = NameIndex::shared();
  const uint64_t before = index.folderReads();
  EXPECT_EQ(index.find(dir.path().string(), "A.txt"), "a.TXT");
  dir.write("b.TXT", "x");
  EXPECT_EQ(index.find(dir.path().string(), "B.txt"), "b.TXT");
  EXPECT_EQ(index.folderReads(), before + 2);
}

}  // namespace
}  // namespace brantlow::platform
