// Names as the original platform takes them: either separator, and letter
// case ignored where the exact name does not exist, for reads and uploads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/uploads.h"
#include "tests/support/server_fixture.h"

namespace brantlow::platform {
namespace {

TEST(PathComponentsTest, SplitsAtEitherSeparatorAndSkipsEmptyParts) {
  struct Case {
    const char* path;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {"", {}},
      {"\\/\\", {}},
      {"a", {"a"}},
      {"\\Boot\\BCD", {"Boot", "BCD"}},
      {"a//b\\/c/", {"a", "b", "c"}},
      {"./..\\x", {".", "..", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string_view> parts;
    for (std::string_view part : PathComponents(c.path)) parts.push_back(part);
    EXPECT_EQ(parts, c.parts);
  }
}

class NamesTest : public ::testing::Test {
 protected:
  NamesTest() {
    for (const char* name : {"Boot/BCD", "Boot/bcd", "boot.CFG/x", "Menu/Sub/file.TXT"}) root_.write(name, name);
  }
  std::string path(const std::string& name) const { return root_.path().string() + "/" + name; }
  test::TempDir root_;
};

TEST_F(NamesTest, AReadTakesTheExactNameFirstThenTheNameWithoutCase) {
  struct Case {
    const char* sent;
    const char* resolved;  // below the root
  };
  const Case cases[] = {
      {"Boot/BCD", "Boot/BCD"},
      {"Boot\\bcd", "Boot/bcd"},
      {"BOOT\\Bcd", "Boot/BCD"},  // the first in byte order
      {"menu//SUB/FILE.txt", "Menu/Sub/file.TXT"},
      {"menu/./sub/", "Menu/./Sub/"},
      {"Missing/menu/sub", "Missing/menu/sub"},  // nothing below a missing part is looked up
      {"menu/../BOOT.cfg", "Menu/../boot.CFG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(resolvePath(path(c.sent).c_str()), path(c.resolved));
  }
  EXPECT_EQ(existingName(root_.path().string(), "MISSING"), "");
}

TEST_F(NamesTest, AnUploadFindsItsFolderAndTargetTheSameWay) {
  struct Case {
    const char* sent;
    const char* target;  // the name it would replace or create; null: refused
  };
  const Case cases[] = {
      {"boot/BCD", "BCD"},
      {"BOOT/bcd", "bcd"},
      {"BOOT/Bcd", "BCD"},
      {"MENU\\sub\\File.txt", "file.TXT"},
      {"menu/sub/New.Txt", "New.Txt"},  // a new file takes the name as sent
      {"missing/New.txt", nullptr},
      {"menu/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    FileHandle file = kInvalidFile;
    PendingUpload upload;
    const UploadStart start = startUpload(root_.path().c_str(), c.sent, true, file, upload);
    EXPECT_EQ(start, c.target != nullptr ? UploadStart::Started : UploadStart::Denied);
    if (c.target != nullptr) {
      EXPECT_STREQ(upload.name, c.target);
    }
    closeFile(file);
    endUpload(upload);
  }
  FileHandle file = kInvalidFile;
  PendingUpload upload;
  EXPECT_EQ(startUpload(root_.path().c_str(), "boot/Bcd", false, file, upload), UploadStart::Exists);
}

}  // namespace
}  // namespace brantlow::platform
