// The key operations over a registry file, as the settings call them.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "tests/support/server_fixture.h"

namespace brantlow::platform {
namespace {

using test::kRegistryHead;
using test::TempDir;

constexpr std::u16string_view kSubKey = u"Software\\Fennick\\Brantlow\\Brantlow";
class Registry : public ::testing::Test {
 protected:
  std::string file() const { return dir_.file("registry.reg"); }
  TempDir dir_;
};

TEST_F(Registry, OpeningForReadingNeedsTheFileAndTheKey) {
  RegKey key = nullptr;
  EXPECT_EQ(regOpenKey(file(), RegistryRoot::LocalMachine, kSubKey, key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(dir_.exists("registry.reg"));

  dir_.write("registry.reg", kRegistryHead);
  struct Case {
    RegistryRoot root;
    std::u16string_view subKey;
    long expected;
  };
  const Case cases[] = {
      {RegistryRoot::LocalMachine, kSubKey, ERROR_SUCCESS},
      {RegistryRoot::LocalMachine, u"SOFTWARE\\fennick\\brantlow\\BRANTLOW", ERROR_SUCCESS},
      {RegistryRoot::LocalMachine, u"Software\\\\Fennick\\Brantlow\\Brantlow\\", ERROR_SUCCESS},
      {RegistryRoot::LocalMachine, u"Software\\Fennick", ERROR_SUCCESS},  // on the path of a key
      {RegistryRoot::LocalMachine, u"Software\\Fennick\\Brantlow\\Brantlow\\Deeper", ERROR_FILE_NOT_FOUND},
      {RegistryRoot::CurrentUser, kSubKey, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subKey.begin(), c.subKey.end()));
    EXPECT_EQ(regOpenKey(file(), c.root, c.subKey, key), c.expected);
    EXPECT_EQ(key != nullptr, c.expected == ERROR_SUCCESS);
    if (key != nullptr) {
      EXPECT_EQ(regCloseKey(key), ERROR_SUCCESS);
    }
  }
}

TEST_F(Registry, AQueryCopiesOnlyWhatFitsAndLeavesTheBufferOtherwise) {
  dir_.write("registry.reg", kRegistryHead + "\"MaxBlockSize\"=dword:00001000\n\"RootDirectory\"=\"ab\"\n");
  RegKey key = nullptr;
  ASSERT_EQ(regOpenKey(file(), RegistryRoot::LocalMachine, kSubKey, key), ERROR_SUCCESS);
  struct Case {
    std::u16string_view name;
    uint32_t bufferSize;
    long expected;
    uint32_t size;  // reported back
  };
  const Case cases[] = {
      {u"MaxBlockSize", 4, ERROR_SUCCESS, 4},    {u"maxblocksize", 16, ERROR_SUCCESS, 4},
      {u"MaxBlockSize", 3, ERROR_MORE_DATA, 4},  {u"MaxBlockSize", 0, ERROR_MORE_DATA, 4},
      {u"RootDirectory", 6, ERROR_SUCCESS, 6},   {u"RootDirectory", 5, ERROR_MORE_DATA, 6},
      {u"Absent", 16, ERROR_FILE_NOT_FOUND, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + " in " + std::to_string(c.bufferSize));
    uint8_t buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    uint32_t size = c.bufferSize;
    uint32_t type = 99;
    EXPECT_EQ(regQueryValue(key, c.name, &type, buffer, size), c.expected);
    EXPECT_EQ(size, c.size);
    size_t copied = c.expected == ERROR_SUCCESS ? c.size : 0;
    for (size_t i = copied; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xAA) << "byte " << i;
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(type, c.name == u"RootDirectory" ? REG_SZ : REG_DWORD);
      EXPECT_EQ(buffer[0], c.name == u"RootDirectory" ? 'a' : 0x00);
      EXPECT_EQ(buffer[1], c.name == u"RootDirectory" ? 0x00 : 0x10);
    }
  }
  uint32_t size = 0;
  EXPECT_EQ(regQueryValue(key, u"RootDirectory", nullptr, nullptr, size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  uint32_t value = 1;
  EXPECT_EQ(regSetValue(key, u"MaxBlockSize", REG_DWORD, &value, 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(regCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, ATypedReadTakesItsKindOfValueOnlyAndLeavesTheResultOtherwise) {
  dir_.write("registry.reg", kRegistryHead +
                                 "\"Dword\"=dword:00001000\n\"Short\"=hex(4):2c,01\n\"Long\"=hex(4):01,00,00,00,00\n"
                                 "\"Empty\"=hex:\n\"Text\"=\"ab\"\n\"Cut\"=hex(1):61,00,62\n");
  RegKey key = nullptr;
  ASSERT_EQ(regOpenKey(file(), RegistryRoot::LocalMachine, kSubKey, key), ERROR_SUCCESS);
  constexpr uint32_t kUntouched = 0xAAAAAAAA;
  struct Case {
    std::u16string_view name;
    long dword;  // regQueryDword
    long into;   // regQueryIntoDword
    uint32_t number;
    long text;  // regQueryIntoText, three units
    std::u16string_view units;
  };
  const Case cases[] = {
      {u"Dword", ERROR_SUCCESS, ERROR_SUCCESS, 0x1000, ERROR_SUCCESS, u"\x1000"},
      {u"Short", ERROR_INVALID_DATA, ERROR_SUCCESS, 300, ERROR_SUCCESS, u"\x012c"},
      {u"Long", ERROR_INVALID_DATA, ERROR_MORE_DATA, kUntouched, ERROR_SUCCESS, u"\x0001"},
      {u"Empty", ERROR_INVALID_DATA, ERROR_INVALID_DATA, kUntouched, ERROR_SUCCESS, u""},
      {u"Text", ERROR_INVALID_DATA, ERROR_MORE_DATA, kUntouched, ERROR_SUCCESS, u"ab"},
      {u"Cut", ERROR_INVALID_DATA, ERROR_SUCCESS, 0x620061, ERROR_SUCCESS, u"a"},
      {u"Absent", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, kUntouched, ERROR_FILE_NOT_FOUND, u"-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    uint32_t value = kUntouched;
    EXPECT_EQ(regQueryDword(key, c.name, value), c.dword);
    EXPECT_EQ(value, c.dword == ERROR_SUCCESS ? c.number : kUntouched);
    EXPECT_EQ(regQueryIntoDword(key, c.name, value), c.into);
    EXPECT_EQ(value, c.number);
    std::u16string text = u"-";
    EXPECT_EQ(regQueryIntoText(key, c.name, 3, text), c.text);
    EXPECT_EQ(text, c.units);
  }
  std::u16string text = u"-";
  EXPECT_EQ(regQueryIntoText(key, u"Text", 2, text), ERROR_MORE_DATA);
  EXPECT_EQ(text, u"-");
  EXPECT_EQ(regCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, AKeyOpenedForWritingSavesOnCloseAndOnlyWhenSomethingChanged) {
  RegKey key = nullptr;
  ASSERT_EQ(regCreateKey(dir_.file("new/folder/registry.reg"), RegistryRoot::LocalMachine, kSubKey, key),
            ERROR_SUCCESS);
  uint8_t port[4] = {0x39, 0x1B, 0, 0};
  ASSERT_EQ(regSetValue(key, u"ServerPort", REG_DWORD, port, 4), ERROR_SUCCESS);
  EXPECT_FALSE(dir_.exists("new/folder/registry.reg"));  // nothing before the flush
  ASSERT_EQ(regCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(dir_.read("new/folder/registry.reg"), kRegistryHead + "\"ServerPort\"=dword:00001b39\n");

  // The same bytes again: the file is not rewritten, its spelling stays.
  std::string spelt = kRegistryHead + "\"ServerPort\"=DWORD:00001B39\n";
  dir_.write("registry.reg", spelt);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_EQ(regCreateKey(file(), RegistryRoot::LocalMachine, kSubKey, key), ERROR_SUCCESS);
  ASSERT_EQ(regSetValue(key, u"serverport", REG_DWORD, port, 4), ERROR_SUCCESS);
  ASSERT_EQ(regCloseKey(key), ERROR_SUCCESS);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(dir_.read("registry.reg"), spelt);
}

TEST_F(Registry, AFileThatCannotBeReadIsNeverOverwritten) {
  // Larger than the reader takes: perhaps a registry of other programs too.
  dir_.write("registry.reg", kRegistryHead);
  std::filesystem::resize_file(file(), 17u << 20);
  RegKey key = nullptr;
  EXPECT_EQ(regCreateKey(file(), RegistryRoot::LocalMachine, kSubKey, key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  EXPECT_NE(regFailureText().find("registry.reg"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(file()), 17u << 20);
}

TEST_F(Registry, AFailedSaveIsReportedAndLeavesTheFileAsItWas) {
  dir_.write("registry.reg", kRegistryHead);
  std::filesystem::create_directories(dir_.path() / "registry.reg.tmp" / "busy");
  RegKey key = nullptr;
  ASSERT_EQ(regCreateKey(file(), RegistryRoot::LocalMachine, kSubKey, key), ERROR_SUCCESS);
  uint8_t value[4] = {1, 0, 0, 0};
  ASSERT_EQ(regSetValue(key, u"TimeOut", REG_DWORD, value, 4), ERROR_SUCCESS);
  EXPECT_EQ(regFlushKey(key), ERROR_WRITE_FAULT);
  EXPECT_NE(regFailureText().find("registry.reg.tmp"), std::string::npos) << regFailureText();
  EXPECT_EQ(regCloseKey(key), ERROR_WRITE_FAULT);
  EXPECT_EQ(dir_.read("registry.reg"), kRegistryHead);
}

}  // namespace
}  // namespace brantlow::platform
