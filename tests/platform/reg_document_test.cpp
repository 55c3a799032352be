// The .reg codec: what it reads, what it writes, and that it changes nothing
// it was not asked to change.
#include "platform/reg_document.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/server_fixture.h"

namespace brantlow::platform {
namespace {

using test::fixture;
using test::kRegistryHead;
using test::readFile;
using test::TempDir;

constexpr std::string_view kKey = "HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow";
RegValue dword(uint32_t number) {
  return {REG_DWORD,
          {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
           static_cast<uint8_t>(number >> 24)}};
}

RegValue sz(std::u16string_view text) {
  RegValue value{REG_SZ, {}};
  for (char16_t unit : text) {
    value.data.push_back(static_cast<uint8_t>(unit & 0xFF));
    value.data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  value.data.push_back(0);
  value.data.push_back(0);
  return value;
}

std::string utf16File(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(RegDocument, ReadsEachKindOfLineAndSkipsWhatItCannotRead) {
  struct Case {
    const char* label;
    std::string text;
    std::string_view key;
    std::string_view name;
    std::optional<RegValue> expected;
  };
  const Case cases[] = {
      {"dword", kRegistryHead + "\"A\"=dword:00001000\n", kKey, "A", dword(0x1000)},
      {"dword with few digits", kRegistryHead + "\"A\"=dword:45\n", kKey, "A", dword(0x45)},
      {"spaces around =, upper-case digits", kRegistryHead + "\"A\" = dword:0000ABCD\n", kKey, "A", dword(0xABCD)},
      {"string escapes", kRegistryHead + "\"A\"=\"C:\\\\tftp \\\"x\\\"\"\n", kKey, "A", sz(u"C:\\tftp \"x\"")},
      {"escapes in the name", kRegistryHead + "\"A\\\"B\"=dword:1\n", kKey, "A\"B", dword(1)},
      {"UTF-8 string", kRegistryHead + "\"A\"=\"/srv/\xC3\xBC\xF0\x9F\x98\x80\"\n", kKey, "A",
       sz(u"/srv/\u00FC\U0001F600")},
      {"bytes that are not UTF-8", kRegistryHead + "\"A\"=\"\xFF\xC3\"\n", kKey, "A", sz(u"\u00FF\u00C3")},
      {"empty string", kRegistryHead + "\"A\"=\"\"\n", kKey, "A", sz(u"")},
      {"hex", kRegistryHead + "\"A\"=hex:de,ad,BE,ef\n", kKey, "A", RegValue{REG_BINARY, {0xde, 0xad, 0xbe, 0xef}}},
      {"empty hex", kRegistryHead + "\"A\"=hex:\n", kKey, "A", RegValue{REG_BINARY, {}}},
      {"hex(2)", kRegistryHead + "\"A\"=hex(2):25,00,00,00\n", kKey, "A", RegValue{REG_EXPAND_SZ, {0x25, 0, 0, 0}}},
      {"continued hex", kRegistryHead + "\"A\"=hex(4):01,02,\\\n  03,\\\n  04\n", kKey, "A", dword(0x04030201)},
      {"default value", kRegistryHead + "@=\"x\"\n", kKey, "", sz(u"x")},
      {"names without case",
       "Windows Registry Editor Version 5.00\n\n[hkey_local_machine\\SOFTWARE\\fennick\\BRANTLOW\\brantlow]\n"
       "\"maxblocksize\"=dword:00000200\n",
       kKey, "MaxBlockSize", dword(512)},
      {"REGEDIT4 header", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n\"A\"=dword:7\n",
       kKey, "A", dword(7)},
      {"no header at all", "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n\"A\"=dword:7\n", kKey, "A",
       dword(7)},
      {"CRLF line ends",
       "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\r\n"
       "\"A\"=hex:01,\\\r\n  02\r\n\"B\"=\"b\"\r\n",
       kKey, "B", sz(u"b")},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" + kRegistryHead + "\"A\"=dword:3\n", kKey, "A", dword(3)},
      {"UTF-16 file", utf16File(kRegistryHead + "\"A\"=\"w\"\n"), kKey, "A", sz(u"w")},
      {"a later line wins", kRegistryHead + "\"A\"=dword:1\n\"A\"=dword:2\n", kKey, "A", dword(2)},
      {"a later section wins", kRegistryHead + "\"A\"=dword:1\n\n" + kRegistryHead.substr(38) + "\"A\"=dword:2\n", kKey,
       "A", dword(2)},
      {"a removed value", kRegistryHead + "\"A\"=dword:1\n\"A\"=-\n", kKey, "A", std::nullopt},
      {"a removed key", kRegistryHead + "\"A\"=dword:1\n\n[-HKEY_LOCAL_MACHINE\\Software\\Fennick]\n", kKey, "A",
       std::nullopt},
      {"a key added again after its removal",
       "[-HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n" + kRegistryHead.substr(38) + "\"A\"=dword:4\n",
       kKey, "A", dword(4)},
      {"a value before any section", "\"A\"=dword:1\n" + kRegistryHead, kKey, "A", std::nullopt},
      {"a value of another key", kRegistryHead + "\"A\"=dword:1\n", "HKEY_LOCAL_MACHINE\\Software\\Fennick", "A",
       std::nullopt},
      {"garbage before a good line", kRegistryHead + "garbage ===\n\"x\n=dword:1\n\"A\"=dword:5\n", kKey, "A",
       dword(5)},
      {"nine digits", kRegistryHead + "\"A\"=dword:000000450\n", kKey, "A", std::nullopt},
      {"not hex", kRegistryHead + "\"A\"=dword:zz\n", kKey, "A", std::nullopt},
      {"unknown kind", kRegistryHead + "\"A\"=qword:1\n", kKey, "A", std::nullopt},
      {"unterminated string", kRegistryHead + "\"A\"=\"abc\n", kKey, "A", std::nullopt},
      {"text after the string", kRegistryHead + "\"A\"=\"abc\" x\n", kKey, "A", std::nullopt},
      {"bad byte in a list", kRegistryHead + "\"A\"=hex:01,zz\n", kKey, "A", std::nullopt},
      {"list cut after a comma", kRegistryHead + "\"A\"=hex:01,02,\\\n", kKey, "A", std::nullopt},
      {"a continuation that meets a section",
       kRegistryHead + "\"A\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\Software\\Next]\n\"B\"=dword:9\n",
       "HKEY_LOCAL_MACHINE\\Software\\Next", "B", dword(9)},
      {"cut off inside a dword", kRegistryHead + "\"A\"=dword:0000100", kKey, "A", std::nullopt},
      {"cut off inside a list", kRegistryHead + "\"A\"=hex:01,02", kKey, "A", std::nullopt},
      {"complete last line without its line end", kRegistryHead + "\"A\"=dword:00001000", kKey, "A", dword(0x1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegDocument document;
    document.parse(c.text);
    const RegValue* value = document.value(c.key, c.name);
    if (!c.expected) {
      EXPECT_EQ(value, nullptr);
    } else if (value == nullptr) {
      ADD_FAILURE() << "value not read";
    } else {
      EXPECT_EQ(value->type, c.expected->type);
      EXPECT_EQ(value->data, c.expected->data);
    }
  }
}

TEST(RegDocument, KnowsAKeyByItsSectionOrOneBelowIt) {
  RegDocument document;
  document.parse(kRegistryHead + "\"A\"=dword:1\n\n[-HKEY_LOCAL_MACHINE\\Software\\Gone]\n");
  EXPECT_TRUE(document.hasKey(kKey));
  EXPECT_TRUE(document.hasKey("HKEY_LOCAL_MACHINE\\software\\Fennick"));
  EXPECT_FALSE(document.hasKey("HKEY_LOCAL_MACHINE\\Software\\Fenn"));
  EXPECT_FALSE(document.hasKey("HKEY_LOCAL_MACHINE\\Software\\Gone"));
  EXPECT_FALSE(document.hasKey(std::string(kKey) + "\\Deeper"));
}

TEST(RegDocument, WritesBackUnchangedInputByteForByte) {
  const std::string inputs[] = {
      fixture("other-content.reg"),
      fixture("malformed.reg"),
      "Windows Registry Editor Version 5.00\r\n\r\n; crlf\r\n[HKEY_CURRENT_USER\\X]\r\n\"A\"=hex:01,\\\r\n  02\r\n",
      "\xEF\xBB\xBF" + kRegistryHead + "\"A\"=dword:1",
      utf16File(kRegistryHead + "\"A\"=\"\xC3\xA9\"\n"),
      kRegistryHead + "\n\n   \n;;\n\t\"A\" = dword:00000001   \n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    RegDocument document;
    document.parse(input);
    EXPECT_EQ(document.serialize(), input);
  }
}

TEST(RegDocument, SettingValuesChangesOnlyTheirLines) {
  RegDocument document;
  std::string input = fixture("other-content.reg");
  document.parse(input);
  // ServerPort holds these bytes already, so its line keeps its spelling.
  EXPECT_FALSE(document.setValue(kKey, "serverport", dword(0x1B39)));
  EXPECT_TRUE(document.setValue(kKey, "MaxBlockSize", dword(4096)));
  EXPECT_TRUE(document.setValue(kKey, "CheckDiskSpace", dword(0)));
  EXPECT_TRUE(document.setValue(kKey, "TimeOut", dword(0)));
  EXPECT_TRUE(document.setValue(kKey, "RootDirectory", sz(u"/srv/tftp")));
  EXPECT_EQ(document.serialize(),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "; Settings of this box, kept by hand and by Brantlow.\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Fennick]\n"
            "\"Owner\"=\"Lab \\\"B\\\" bench\"\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n"
            "; the port the lab firewall lets through\n"
            "\"ServerPort\"=dword:00001B39\n"
            "\"Banner\"=hex(2):25,00,55,00,53,00,45,00,52,00,25,00,00,00\n"
            "\"TimeOut\"=dword:00000000\n"
            "@=\"default value\"\n"
            "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
            "  17,18,19,1a,1b,1c,1d,1e,1f\n"
            "\"MaxBlockSize\"=dword:00001000\n"
            "\"CheckDiskSpace\"=dword:00000000\n"
            "\"RootDirectory\"=\"/srv/tftp\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Other\\Tool]\n"
            "\"Path\"=\"C:\\\\Program Files\\\\Tool\"\n"
            "\"Flags\"=hex(b):01,00,00,00,00,00,00,00\n");
}

TEST(RegDocument, NewKeysAndLinesFollowTheFileItLandsIn) {
  struct Case {
    const char* label;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "",
       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n"
       "\"MaxBlockSize\"=dword:00001000\n\"RootDirectory\"=\"/srv/tftp\"\n"},
      // The file's end stays as it was: without its last line end.
      {"CRLF file without its last line end", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"A\"=dword:1",
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"A\"=dword:1\r\n\r\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\r\n"
       "\"MaxBlockSize\"=dword:00001000\r\n\"RootDirectory\"=\"/srv/tftp\""},
      {"file cut off in its header", "Windows Reg",
       "Windows Registry Editor Version 5.00\n\nWindows Reg\n\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n"
       "\"MaxBlockSize\"=dword:00001000\n\"RootDirectory\"=\"/srv/tftp\""},
      {"LF file with its last line end", kRegistryHead + "\"A\"=dword:1\n",
       kRegistryHead + "\"A\"=dword:1\n\"MaxBlockSize\"=dword:00001000\n\"RootDirectory\"=\"/srv/tftp\"\n"},
      // A last line without its end may have been cut off: it is not read,
      // and stays where it was, the file's end.
      {"value last, without its line end", kRegistryHead + "\"A\"=dword:1",
       kRegistryHead + "\"MaxBlockSize\"=dword:00001000\n\"RootDirectory\"=\"/srv/tftp\"\n\"A\"=dword:1"},
      {"key removed earlier", "[-HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n",
       "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n"
       "\"MaxBlockSize\"=dword:00001000\n\"RootDirectory\"=\"/srv/tftp\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegDocument document;
    document.parse(c.input);
    document.setValue(kKey, "MaxBlockSize", dword(4096));
    document.setValue(kKey, "RootDirectory", sz(u"/srv/tftp"));
    EXPECT_EQ(document.serialize(), c.expected);
    RegDocument again;
    again.parse(document.serialize());
    ASSERT_NE(again.value(kKey, "MaxBlockSize"), nullptr);
    EXPECT_EQ(*again.value(kKey, "MaxBlockSize"), dword(4096));
  }
}

TEST(RegDocument, FormatsEachValueSoThatItReadsBackTheSame) {
  RegValue long_binary{REG_BINARY, {}};
  for (int i = 0; i < 300; ++i) long_binary.data.push_back(static_cast<uint8_t>(i));
  struct Case {
    RegValue value;
    std::string line;  // empty: only the round trip is checked
  };
  const Case cases[] = {
      {dword(42), "\"N\"=dword:0000002a"},
      {dword(0xFFFFFFFF), "\"N\"=dword:ffffffff"},
      {sz(u"/srv/tftp"), "\"N\"=\"/srv/tftp\""},
      {sz(u""), "\"N\"=\"\""},
      {sz(u"C:\\a \"b\""), "\"N\"=\"C:\\\\a \\\"b\\\"\""},
      {sz(u"\u00FC\U0001F600"), "\"N\"=\"\xC3\xBC\xF0\x9F\x98\x80\""},
      {RegValue{REG_SZ, {0x61, 0}}, "\"N\"=hex(1):61,00"},                    // no terminator
      {RegValue{REG_SZ, {0x61, 0, 0}}, "\"N\"=hex(1):61,00,00"},              // odd size
      {RegValue{REG_SZ, {0x61, 0, 0, 0, 0x62, 0, 0, 0}}, ""},                 // two texts
      {sz(u"a\nb"), "\"N\"=hex(1):61,00,0a,00,62,00,00,00"},                  // would break the line
      {sz(std::u16string(1, char16_t(0xD800))), "\"N\"=hex(1):00,d8,00,00"},  // lone surrogate
      {RegValue{REG_DWORD, {1, 2}}, "\"N\"=hex(4):01,02"},
      {RegValue{REG_BINARY, {}}, "\"N\"=hex:"},
      {RegValue{11, {1, 0, 0, 0, 0, 0, 0, 0}}, "\"N\"=hex(b):01,00,00,00,00,00,00,00"},
      {RegValue{REG_NONE, {7}}, "\"N\"=hex(0):07"},
      {long_binary, ""},
  };
  for (const Case& c : cases) {
    std::string line = formatValueLine("N", c.value);
    SCOPED_TRACE(line);
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line);
    }
    size_t start = 0;
    for (size_t end = line.find('\n'); start <= line.size(); end = line.find('\n', start)) {
      if (end == std::string::npos) end = line.size();
      EXPECT_LE(end - start, 80u);
      start = end + 1;
    }
    RegDocument document;
    document.parse(kRegistryHead + line + "\n");
    ASSERT_NE(document.value(kKey, "N"), nullptr);
    EXPECT_EQ(*document.value(kKey, "N"), c.value);
  }
}

// Wherever the file ends, what is read is what the whole file says, and every
// value whose line is complete is read.
TEST(RegDocument, AFileCutOffAnywhereYieldsWhatCouldBeRead) {
  const std::string full = fixture("other-content.reg") +
                           "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\n"
                           "\"MaxBlockSize\"=dword:00001000\n"
                           "\"RootDirectory\"=\"/srv/tftp\"\n";
  RegDocument whole;
  whole.parse(full);
  struct Probe {
    std::string_view key, name, needle;
  };
  const Probe probes[] = {
      {"HKEY_LOCAL_MACHINE\\Software\\Fennick", "Owner", "\"Owner\""},
      {kKey, "ServerPort", "\"ServerPort\""},
      {kKey, "Banner", "\"Banner\""},
      {kKey, "TimeOut", "\"TimeOut\""},
      {kKey, "", "@="},
      {kKey, "Blob", "\"Blob\""},
      {"HKEY_CURRENT_USER\\Software\\Other\\Tool", "Path", "\"Path\""},
      {"HKEY_CURRENT_USER\\Software\\Other\\Tool", "Flags", "\"Flags\""},
      {kKey, "MaxBlockSize", "\"MaxBlockSize\""},
      {kKey, "RootDirectory", "\"RootDirectory\""},
  };
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    RegDocument document;
    document.parse(std::string_view(full).substr(0, cut));
    for (const Probe& probe : probes) {
      const RegValue* expected = whole.value(probe.key, probe.name);
      ASSERT_NE(expected, nullptr) << probe.needle;
      size_t lineEnd = full.find('\n', full.find(probe.needle));
      while (full[lineEnd - 1] == '\\') lineEnd = full.find('\n', lineEnd + 1);
      const RegValue* value = document.value(probe.key, probe.name);
      if (value != nullptr) {
        EXPECT_EQ(*value, *expected) << probe.needle;
      } else {
        EXPECT_LE(cut, lineEnd) << probe.needle << " not read from its complete line";
      }
    }
  }
}

class RegFile : public ::testing::Test {
 protected:
  RegDocument withRoot(std::u16string_view root) {
    RegDocument document;
    document.parse(kRegistryHead);
    document.setValue(kKey, "RootDirectory", sz(root));
    return document;
  }
  TempDir dir_;
};

TEST_F(RegFile, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
  std::string path = dir_.file("a/b/registry.reg");
  std::string failure;
  ASSERT_TRUE(saveRegFile(path, withRoot(u"/x"), failure)) << failure;
  EXPECT_EQ(readFile(path), withRoot(u"/x").serialize());
  EXPECT_FALSE(dir_.exists("a/b/registry.reg.tmp"));

  RegDocument loaded;
  ASSERT_EQ(loadRegFile(path, loaded, failure), RegFileState::Loaded);
  EXPECT_EQ(*loaded.value(kKey, "RootDirectory"), sz(u"/x"));
}

TEST_F(RegFile, SaveKeepsTheModeAndTheLinkAndReplacesAStaleTemporaryFile) {
  std::string path = dir_.file("real.reg");
  dir_.write("real.reg", kRegistryHead);
  ::chmod(path.c_str(), 0640);
  dir_.write("real.reg.tmp", "left by a crash");
  std::filesystem::create_symlink(path, dir_.file("link.reg"));

  std::string failure;
  ASSERT_TRUE(saveRegFile(dir_.file("link.reg"), withRoot(u"/y"), failure)) << failure;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("link.reg")));
  EXPECT_EQ(readFile(path), withRoot(u"/y").serialize());
  EXPECT_FALSE(dir_.exists("real.reg.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(RegFile, ASaveThatFailsBeforeTheRenameLeavesTheOldFileWhole) {
  const std::string old = kRegistryHead + "\"RootDirectory\"=\"/old\"\n";
  std::string big(4096, 'x');
  struct Fault {
    const char* label;
    void (*arrange)(const TempDir& dir);
    void (*undo)();
  };
  const Fault faults[] = {
      {"the temporary file cannot be created",
       [](const TempDir& dir) { std::filesystem::create_directories(dir.path() / "registry.reg.tmp" / "busy"); },
       [] {}},
      {"the disk takes no more",
       [](const TempDir&) {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 1024;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       [] {
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = limit.rlim_max;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.label);
    TempDir dir;
    dir.write("registry.reg", old);
    fault.arrange(dir);
    std::string failure;
    bool saved = saveRegFile(dir.file("registry.reg"), withRoot(std::u16string(big.begin(), big.end())), failure);
    fault.undo();
    EXPECT_FALSE(saved);
    EXPECT_NE(failure.find("registry.reg"), std::string::npos) << failure;
    EXPECT_EQ(dir.read("registry.reg"), old);
  }
}

TEST_F(RegFile, LoadTellsAMissingFileFromOneThatCannotBeRead) {
  std::string failure;
  RegDocument document;
  EXPECT_EQ(loadRegFile(dir_.file("absent.reg"), document, failure), RegFileState::Missing);
  EXPECT_EQ(loadRegFile(dir_.file("absent/below.reg"), document, failure), RegFileState::Missing);

  std::filesystem::create_directory(dir_.path() / "folder.reg");
  EXPECT_EQ(loadRegFile(dir_.file("folder.reg"), document, failure), RegFileState::Unreadable);
  // A FIFO in its place must not hang the start-up.
  ASSERT_EQ(::mkfifo(dir_.file("fifo.reg").c_str(), 0600), 0);
  EXPECT_EQ(loadRegFile(dir_.file("fifo.reg"), document, failure), RegFileState::Unreadable);
  EXPECT_NE(failure.find("fifo.reg"), std::string::npos);
}

}  // namespace
}  // namespace brantlow::platform
