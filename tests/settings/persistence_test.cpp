// loadSettings and saveSettings against real registry files.
#include "settings/persistence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log.h"
#include "tests/support/headless_process.h"
#include "tests/support/server_fixture.h"

namespace brantlow {
namespace {

using test::countOf;
using test::fixture;
using test::kDefaultRegistryFile;
using test::kRegistryHead;
using test::TempDir;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of `before` is in `after`, in the same order.
::testing::AssertionResult keepsEveryLine(const std::string& before, const std::string& after) {
  std::vector<std::string> kept = linesOf(after);
  size_t at = 0;
  for (const std::string& line : linesOf(before)) {
    while (at < kept.size() && kept[at] != line) ++at;
    if (at == kept.size()) return ::testing::AssertionFailure() << "lost or moved: " << line << "\nin:\n" << after;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Every stored setting alike; a text's whole buffer, past its terminator too.
bool sameStoredSettings(const ServerSettings& a, const ServerSettings& b) {
  for (const SettingInfo& info : kSettingTable) {
    bool same =
        info.isString() ? std::ranges::equal(info.text.read(a), info.text.read(b)) : a.*info.dword == b.*info.dword;
    if (!same) return false;
  }
  return true;
}

class Persistence : public ::testing::Test {
 protected:
  Persistence() {
    serverSettings() = ServerSettings{};
    setRegistryFile(dir_.file("cfg/registry.reg"));
  }
  void store(const std::string& text) const { dir_.write("cfg/registry.reg", text); }
  std::string stored() const { return dir_.read("cfg/registry.reg"); }
  TempDir dir_;
};

TEST_F(Persistence, FirstRunKeepsTheDefaultsAndWritesThemAll) {
  EXPECT_EQ(loadSettings(), 0);
  EXPECT_TRUE(sameStoredSettings(serverSettings(), ServerSettings{}));
  EXPECT_FALSE(dir_.exists("cfg"));  // loading creates nothing
  EXPECT_TRUE(saveSettings());
  EXPECT_EQ(stored(), kDefaultRegistryFile);
}

TEST_F(Persistence, AFileWithSomeValuesLeavesTheOthersAtTheirDefaults) {
  store(fixture("partial.reg"));
  EXPECT_EQ(loadSettings(), 1);
  ServerSettings expected;
  expected.TimeOut = 7;
  expected.CheckDiskSpace = 1;
  EXPECT_TRUE(sameStoredSettings(serverSettings(), expected));
  saveSettings();
  std::string text = stored();
  EXPECT_TRUE(keepsEveryLine(fixture("partial.reg"), text));
  for (const SettingInfo& info : kSettingTable) {
    std::string name = '"' + std::string(info.name, info.name + std::char_traits<char16_t>::length(info.name)) + "\"=";
    EXPECT_EQ(countOf(text, name), 1) << name;
  }
}

TEST_F(Persistence, WhatIsSavedLoadsBackTheSame) {
  std::u16string longest(255, u'r');
  longest[0] = u'/';
  struct Case {
    const char* label;
    void (*change)(ServerSettings&);
  };
  static std::u16string s_longest;
  s_longest = longest;
  const Case cases[] = {
      {"defaults", [](ServerSettings&) {}},
      {"every number at its edge",
       [](ServerSettings& s) {
         s.MaxBlockSize = 0xFFFFFFFF, s.CheckDiskSpace = 7, s.TimeOut = 0, s.MaxRetries = 0xFFFFFFFF;
         s.ServerPort = 0x10045, s.OverwriteFile = 0;
       }},
      {"a root of 255 characters", [](ServerSettings& s) { setRootDirectory(s, s_longest); }},
      {"a root that needs escapes", [](ServerSettings& s) { setRootDirectory(s, u"C:\\tftp \"root\"\\"); }},
      {"a root beyond ASCII", [](ServerSettings& s) { setRootDirectory(s, u"/srv/\u00FCber/\U0001F600"); }},
      {"a root that UTF-8 cannot carry", [](ServerSettings& s) { setRootDirectory(s, u"/a\xD800z"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerSettings saved;
    c.change(saved);
    saveSettings(saved);
    serverSettings() = ServerSettings{};
    setRootDirectory(serverSettings(), u"/previous");
    EXPECT_EQ(loadSettings(), 1);
    EXPECT_TRUE(sameStoredSettings(serverSettings(), saved)) << stored();
  }
}

TEST_F(Persistence, ARootDirectoryIsAlwaysATerminatedTextOfAtMost255Characters) {
  auto units = [](int count, const char* unit) {
    std::string list;
    for (int i = 0; i < count; ++i) list += std::string(i > 0 ? "," : "") + unit;
    return list;
  };
  struct Case {
    const char* label;
    std::string line;
    std::u16string expected;
  };
  const Case cases[] = {
      {"255 characters, read whole", "\"RootDirectory\"=\"/" + std::string(254, 'r') + "\"",
       u"/" + std::u16string(254, u'r')},
      {"256 characters: 514 bytes, more than the setting holds", "\"RootDirectory\"=\"" + std::string(256, 'r') + "\"",
       u"/previous"},
      {"512 bytes without a terminator", "\"RootDirectory\"=hex(1):" + units(256, "61,00"), std::u16string(255, u'a')},
      {"a short text without a terminator", "\"RootDirectory\"=hex(1):61,00,62,00", u"ab"},
      {"an odd number of bytes", "\"RootDirectory\"=hex(1):61,00,62", u"a"},
      {"a text cut at the terminator", "\"RootDirectory\"=hex(1):61,00,00,00,62,00,00,00", u"a"},
      {"the terminator alone", "\"RootDirectory\"=\"\"", u""},
      {"nothing at all", "\"RootDirectory\"=hex:", u""},
      {"a dword, taken as the bytes it holds", "\"RootDirectory\"=dword:00410042", u"BA"},
      {"a surrogate pair across the 255th character",
       "\"RootDirectory\"=hex(1):" + units(254, "61,00") + ",3d,d8,00,de", std::u16string(254, u'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store(kRegistryHead + c.line + "\n");
    serverSettings() = ServerSettings{};
    setRootDirectory(serverSettings(), u"/previous");
    loadSettings();
    const ServerSettings& s = serverSettings();
    EXPECT_EQ(std::u16string(rootDirectoryText(s)), c.expected);
    // Nothing of the previous text lingers behind the terminator.
    for (size_t i = c.expected.size(); i < kRootDirectoryCapacity; ++i) ASSERT_EQ(s.RootDirectory[i], 0) << i;
  }
}

TEST_F(Persistence, ANumberIsEitherTheStoredValueOrWhatItWas) {
  struct Case {
    const char* label;
    std::string line;
    uint32_t expected;
  };
  const Case cases[] = {
      {"stored as is, without bounds", "\"MaxBlockSize\"=dword:00002710", 10000},
      {"zero", "\"MaxBlockSize\"=dword:00000000", 0},
      {"eight bytes are too many", "\"MaxBlockSize\"=hex(4):00,02,00,00,00,00,00,00", 4096},
      {"a long string is too many", "\"MaxBlockSize\"=\"4096\"", 4096},
      {"fewer bytes are the number they hold", "\"MaxBlockSize\"=hex:2c,01", 300},
      {"no bytes change nothing", "\"MaxBlockSize\"=hex:", 4096},
      {"the type is not compared", "\"MaxBlockSize\"=\"x\"", 'x'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store(kRegistryHead + c.line + "\n\"TimeOut\"=dword:00000009\n");
    serverSettings() = ServerSettings{};
    loadSettings();
    EXPECT_EQ(serverSettings().MaxBlockSize, c.expected);
    EXPECT_EQ(serverSettings().TimeOut, 9u);
  }
}

TEST_F(Persistence, EverythingElseInTheFileSurvivesALoadAndASave) {
  const char* names[] = {"other-content.reg", "malformed.reg"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string before = fixture(name);
    store(before);
    serverSettings() = ServerSettings{};
    EXPECT_EQ(loadSettings(), 1);
    saveSettings();
    std::string after = stored();
    EXPECT_TRUE(keepsEveryLine(before, after));
    serverSettings() = ServerSettings{};
    loadSettings();
    ServerSettings reloaded = serverSettings();
    serverSettings() = ServerSettings{};
    store(before);
    loadSettings();
    EXPECT_TRUE(sameStoredSettings(reloaded, serverSettings()));
  }
}

TEST_F(Persistence, AMalformedOrCutOffFileGivesWhatCouldBeRead) {
  store(fixture("malformed.reg"));
  EXPECT_EQ(loadSettings(), 1);
  ServerSettings expected;
  expected.MaxRetries = 9;
  expected.CheckDiskSpace = 1;
  setRootDirectory(expected, u"@ROOT@");
  EXPECT_TRUE(sameStoredSettings(serverSettings(), expected));

  std::string whole = fixture("other-content.reg");
  store(whole.substr(0, whole.find("17,18")));  // inside the continued hex list
  serverSettings() = ServerSettings{};
  EXPECT_EQ(loadSettings(), 1);
  EXPECT_EQ(serverSettings().ServerPort, 0x1B39u);
  EXPECT_EQ(serverSettings().TimeOut, 5u);
}

std::string g_logged;
void keepLogged(std::string_view message) { g_logged += std::string(message) + "\n"; }

TEST_F(Persistence, ASaveThatFailsSaysSoAndLeavesTheFile) {
  store(fixture("partial.reg"));
  std::filesystem::create_directories(dir_.path() / "cfg" / "registry.reg.tmp" / "busy");
  serverSettings().TimeOut = 1;
  platform::setLogSink(keepLogged);
  const SettingsSave save = saveSettings();
  platform::setLogSink(nullptr);
  EXPECT_FALSE(save);
  const std::string& message = g_logged;
  EXPECT_NE(message.find("settings not saved"), std::string::npos) << message;
  EXPECT_NE(message.find("registry.reg.tmp"), std::string::npos) << message;
  EXPECT_NE(save.failure.find("registry.reg.tmp"), std::string::npos) << save.failure;
  EXPECT_EQ(stored(), fixture("partial.reg"));
}

TEST(RegistryPlace, IsUnderTheUsersConfigurationFolder) {
  struct Case {
    const char* config;  // XDG_CONFIG_HOME; null: unset
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/brantlow/registry.reg"},
      {"", "/home/u", "/home/u/.config/brantlow/registry.reg"},
      {nullptr, "/home/u", "/home/u/.config/brantlow/registry.reg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config != nullptr ? c.config : "unset");
    if (c.config != nullptr) {
      ::setenv("XDG_CONFIG_HOME", c.config, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(defaultRegistryFile(), c.expected);
  }
}

}  // namespace
}  // namespace brantlow
