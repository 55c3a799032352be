// An install of this build, checked file by file and run from where it was
// installed: it serves a download, its unit and menu entry pass their
// validators, and its man page renders and keeps up with the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "install_layout.h"
#include "process.h"
#include "settings/settings.h"
#include "tests/support/server_fixture.h"

namespace brantlow::test {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  // `cmake --install` of this build; with a DESTDIR the prefix is /usr, as
  // a package has it.
  void install(const fs::path& prefix, const fs::path& destdir = {}) {
    Environment environment{{"DESTDIR", destdir.string()}};
    Finished done = runCommand({BRANTLOW_TEST_CMAKE, "--install", BRANTLOW_TEST_BUILD_DIR, "--prefix", prefix.string()},
                               120, environment);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
  }
  // The folder that the installed files are below.
  fs::path installDestdir() {
    fs::path destdir = scratch_.path() / "destdir";
    install("/usr", destdir);
    return destdir / "usr";
  }

  TempDir scratch_;
};

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> result;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) result.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return result;
}

// The unit's command line as systemd runs it: a word $NAME becomes the words
// of the unit's Environment=NAME=... (none when it is empty), and `replaced`
// swaps an option's value.
std::vector<std::string> unitCommand(const std::string& unit, const std::map<std::string, std::string>& replaced = {}) {
  const std::string environment = keyValue(unit, "Environment");
  const size_t equals = environment.find('=');
  std::vector<std::string> command;
  for (const std::string& word : words(keyValue(unit, "ExecStart"))) {
    if (word.starts_with("$") && equals != std::string::npos && word.substr(1) == environment.substr(0, equals)) {
      for (const std::string& part : words(environment.substr(equals + 1))) command.push_back(part);
    } else if (!command.empty() && replaced.count(command.back()) != 0) {
      command.push_back(replaced.at(command.back()));
    } else {
      command.push_back(word);
    }
  }
  return command;
}

TEST_F(InstallTest, DestdirHoldsEveryFileBelowThePrefix) {
  fs::path destdir = scratch_.path() / "destdir";
  ASSERT_NO_FATAL_FAILURE(install("/usr", destdir));
  fs::path usr = destdir / "usr";

  for (const std::string& path : installedFiles()) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fs::is_regular_file(usr / path));
    EXPECT_GT(fs::exists(usr / path) ? fs::file_size(usr / path) : 0, 0u);
  }
  for (const std::string& path : installedFiles(false)) {
    SCOPED_TRACE("a build without the window leaves out " + path);
    EXPECT_FALSE(fs::exists(usr / path));
  }
  EXPECT_EQ(::access((usr / "bin/brantlow").c_str(), X_OK), 0);

  // An absolute destination would land outside the prefix, where DESTDIR and
  // a package's /usr never put it.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(destdir)) {
    if (!entry.is_directory()) {
      EXPECT_EQ(fs::relative(entry.path(), usr).native().rfind("..", 0), std::string::npos) << entry.path();
    }
  }

  // The unit is written at install time: it names the prefix of this install,
  // not that of the configure step.
  std::string unit = readFile(usr / "lib/systemd/system/brantlow.service");
  EXPECT_EQ(words(keyValue(unit, "ExecStart")).at(0), "/usr/bin/brantlow");

  if (kBuildHasWindow) {
    // Whatever help the window has, not just the two files it opens.
    fs::path sources = fs::path(std::getenv("BRANTLOW_SOURCE_DIR")) / "resources/help";
    for (const fs::directory_entry& entry : fs::directory_iterator(sources)) {
      SCOPED_TRACE(entry.path().filename().string());
      EXPECT_EQ(readFile(usr / "share/brantlow/help" / entry.path().filename()), readFile(entry.path()));
    }
  }
}

TEST_F(InstallTest, InstalledProgramServesADownloadAndShutsDownOnSigterm) {
  fs::path usr;
  ASSERT_NO_FATAL_FAILURE(usr = installDestdir());
  fs::path root = scratch_.path() / "root";
  fs::create_directories(root);
  std::string content;
  for (int i = 0; i < 1500; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(root / "boot.img", std::ios::binary) << content;
  fs::path registry = scratch_.path() / "state/registry.reg";

  Child server({(usr / "bin/brantlow").string(), "--headless", "--registry", registry.string(), "--port", "0", "--root",
                root.string()},
               scratch_.path());
  std::smatch match;
  std::regex serving("on UDP port ([0-9]+)");
  std::string err;
  ASSERT_TRUE(eventually([&] { return std::regex_search(err = server.err(), match, serving); }, 60000)) << err;
  std::string port = match[1];

  fs::path received = scratch_.path() / "received";
  Finished curl = runCommand({"curl", "--silent", "--show-error", "--max-time", "60", "--output", received.string(),
                              "tftp://127.0.0.1:" + port + "/boot.img"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(readFile(received), content);

  std::string out;
  ASSERT_TRUE(eventually([&] { return (out = server.out()).find("\tComplete\t") != std::string::npos; }, 30000)) << out;
  std::string completeLine = out.substr(out.find("row\t0\tComplete"));
  completeLine = completeLine.substr(0, completeLine.find('\n'));
  std::regex row(
      "row\t0\tComplete\t127\\.0\\.0\\.1\t[^\t]*boot\\.img\tBin-Snd\t[0-9]{2}:[0-9]{2}:[0-9]{2} \t"
      "[0-9]{2}:[0-9]{2}\\.[0-9]{2}, 1500 bytes");
  EXPECT_TRUE(std::regex_match(completeLine, row)) << completeLine;

  server.signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.wait(60, status));
  EXPECT_EQ(status, 0) << server.err();
  // Saved at shutdown without this run's --port and --root, which the unit
  // passes every time.
  std::string saved = readFile(registry);
  EXPECT_NE(saved.find("\"ServerPort\"=dword:00000045"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(root.string()), std::string::npos) << saved;
}

TEST_F(InstallTest, DesktopEntryValidatesAndNamesTheInstalledProgramAndIcon) {
  if (!kBuildHasWindow) GTEST_SKIP() << "a build without the window installs no menu entry";
  if (!haveTool("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is missing (desktop-file-utils)";
  fs::path usr;
  ASSERT_NO_FATAL_FAILURE(usr = installDestdir());
  fs::path entry = usr / "share/applications/brantlow.desktop";

  Finished validate = runCommand({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validate.status, 0);
  EXPECT_EQ(validate.out + validate.err, "");

  std::string text = readFile(entry);
  std::vector<std::string> exec = words(keyValue(text, "Exec"));
  ASSERT_FALSE(exec.empty());
  EXPECT_TRUE(fs::is_regular_file(usr / "bin" / exec[0])) << exec[0];
  EXPECT_EQ(exec.size(), 1u) << "the window takes no file arguments";
  std::string icon = keyValue(text, "Icon");
  EXPECT_TRUE(fs::is_regular_file(usr / "share/icons/hicolor/scalable/apps" / (icon + ".svg"))) << icon;
}

TEST_F(InstallTest, UnitMatchesItsUserAndFoldersAndVerifies) {
  fs::path prefix = scratch_.path() / "prefix";
  ASSERT_NO_FATAL_FAILURE(install(prefix));
  fs::path unitPath = prefix / "lib/systemd/system/brantlow.service";
  std::string unit = readFile(unitPath);

  // The command line parses: --version is answered only after every option
  // before it was read.
  std::vector<std::string> command = unitCommand(unit);
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command[0], (prefix / "bin/brantlow").string());
  command.push_back("--version");
  Finished version = runCommand(command);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("brantlow ") + BRANTLOW_TEST_VERSION + "\n");

  // The folders the program writes are the ones the sandbox leaves writable.
  auto argumentAfter = [&](const std::string& option) {
    for (size_t i = 0; i + 1 < command.size(); ++i) {
      if (command[i] == option) return command[i + 1];
    }
    return std::string();
  };
  EXPECT_EQ(argumentAfter("--root"), keyValue(unit, "ReadWritePaths"));
  EXPECT_EQ(fs::path(argumentAfter("--registry")).parent_path(),
            fs::path("/var/lib") / keyValue(unit, "StateDirectory"));
  std::string tmpfiles = readFile(prefix / "lib/tmpfiles.d/brantlow.conf");
  EXPECT_NE(tmpfiles.find("d " + argumentAfter("--root") + " "), std::string::npos) << tmpfiles;
  std::string sysusers = readFile(prefix / "lib/sysusers.d/brantlow.conf");
  EXPECT_NE(sysusers.find("u " + keyValue(unit, "User") + " "), std::string::npos) << sysusers;
  // systemd binds port 69 and passes the socket, so the service holds no
  // capability at all, and tells systemd when it serves.
  EXPECT_NE(unit.find("\nCapabilityBoundingSet=\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("AmbientCapabilities="), std::string::npos) << unit;
  EXPECT_EQ(keyValue(unit, "Type"), "notify");
  EXPECT_EQ(keyValue(unit, "Requires"), "brantlow.socket");
  const fs::path socketPath = prefix / "lib/systemd/system/brantlow.socket";
  std::string socket = readFile(socketPath);
  EXPECT_EQ(keyValue(socket, "ListenDatagram"), "69");
  EXPECT_EQ(keyValue(socket, "BindIPv6Only"), "both");

  if (!haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing (systemd)";
  // A unit that cannot fail shows whether verify works in this container.
  fs::path reference = scratch_.path() / "brantlow-reference.service";
  std::ofstream(reference) << "[Unit]\nDescription=reference\n\n[Service]\nExecStart=/bin/true\n";
  Finished works = runCommand({"systemd-analyze", "verify", "--man=no", reference.string()});
  if (works.status != 0 || !works.err.empty()) {
    GTEST_SKIP() << "systemd-analyze verify does not run here: " << works.err;
  }
  Finished verify = runCommand({"systemd-analyze", "verify", "--man=no", unitPath.string(), socketPath.string()});
  EXPECT_EQ(verify.status, 0);
  EXPECT_EQ(verify.err, "");
}

// The service serves read-only until the administrator allows uploads: its
// own command line, run on a folder and a port of the test's, refuses an
// upload and leaves the folder as it was, and serves downloads.
TEST_F(InstallTest, TheServiceServesReadOnlyUntilUploadsAreAllowed) {
  fs::path prefix = scratch_.path() / "prefix";
  ASSERT_NO_FATAL_FAILURE(install(prefix));
  const std::string unit = readFile(prefix / "lib/systemd/system/brantlow.service");
  EXPECT_EQ(keyValue(unit, "Environment"), "BRANTLOW_OPTIONS=--read-only");
  EXPECT_EQ(keyValue(unit, "EnvironmentFile"), "-/etc/default/brantlow");
  fs::path root = scratch_.path() / "root";
  fs::create_directories(root);
  std::ofstream(root / "boot.img") << "boot";
  std::vector<std::string> command =
      unitCommand(unit, {{"--registry", (scratch_.path() / "registry.reg").string()}, {"--root", root.string()}});
  ASSERT_NE(std::find(command.begin(), command.end(), "--read-only"), command.end());
  command.insert(command.end(), {"--port", "0"});

  Child server(command, scratch_.path());
  std::smatch match;
  std::string err;
  ASSERT_TRUE(eventually(
      [&] { return std::regex_search(err = server.err(), match, std::regex("on UDP port ([0-9]+)")); }, 60000))
      << err;
  const std::string url = "tftp://127.0.0.1:" + std::string(match[1]);
  fs::path upload = scratch_.path() / "upload.bin";
  std::ofstream(upload) << "not wanted";
  Finished put =
      runCommand({"curl", "--silent", "--max-time", "30", "--upload-file", upload.string(), url + "/new.bin"});
  EXPECT_NE(put.status, 0) << "the upload was taken";
  EXPECT_FALSE(fs::exists(root / "new.bin"));
  fs::path received = scratch_.path() / "received";
  Finished get = runCommand({"curl", "--silent", "--max-time", "30", "--output", received.string(), url + "/boot.img"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(readFile(received), "boot");
  EXPECT_TRUE(eventually(
      [&] { return server.err().find("\tWRQ\tnew.bin\tERROR 2 Access violation") != std::string::npos; }, 10000))
      << server.err();
  server.signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.wait(60, status));
  EXPECT_EQ(status, 0) << server.err();
}

TEST_F(InstallTest, SysusersAndTmpfilesGiveTheServiceUserItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a folder for another user needs root";
  if (!haveTool("systemd-sysusers") || !haveTool("systemd-tmpfiles")) GTEST_SKIP() << "systemd is missing";
  fs::path usr;
  ASSERT_NO_FATAL_FAILURE(usr = installDestdir());
  fs::path system = scratch_.path() / "system";
  fs::create_directories(system / "etc");

  Finished users =
      runCommand({"systemd-sysusers", "--root=" + system.string(), (usr / "lib/sysusers.d/brantlow.conf").string()});
  ASSERT_EQ(users.status, 0) << users.err;
  Finished folders = runCommand(
      {"systemd-tmpfiles", "--create", "--root=" + system.string(), (usr / "lib/tmpfiles.d/brantlow.conf").string()});
  ASSERT_EQ(folders.status, 0) << folders.err;

  std::smatch match;
  std::string passwd = readFile(system / "etc/passwd");
  ASSERT_TRUE(std::regex_search(passwd, match, std::regex("(^|\n)brantlow:x:([0-9]+):"))) << passwd;
  struct stat info {};
  ASSERT_EQ(::stat((system / "srv/tftp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, static_cast<uid_t>(std::stoul(match[2])));
  EXPECT_NE(info.st_mode & S_IWUSR, 0u) << "uploads are written by the service user";
}

TEST_F(InstallTest, ManPageRendersCleanlyAndCoversTheOptionsAndSettings) {
  if (!haveTool("man")) GTEST_SKIP() << "man is missing (man-db)";
  fs::path usr;
  ASSERT_NO_FATAL_FAILURE(usr = installDestdir());

  // Without hyphenation and justification, so that names and defaults
  // stay whole in the text.
  Finished page =
      runCommand({"man", "--warnings", "--nh", "--nj", "-l", (usr / "share/man/man1/brantlow.1.gz").string()}, 120,
                 {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.err, "");
  const std::string& text = page.out;

  Finished help = runCommand({(usr / "bin/brantlow").string(), "--help"});
  ASSERT_EQ(help.status, 0);
  std::set<std::string> options;
  std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  ASSERT_FALSE(options.empty());
  for (const std::string& name : options) {
    SCOPED_TRACE(name);
    EXPECT_NE(text.find(name), std::string::npos);
  }

  // Each stored value has its own entry, headed by its name, whose first line
  // gives the program's default; a number, as it reads and perhaps as the
  // file stores it, with no markup left in the rendered text.
  const ServerSettings defaults;
  for (const SettingInfo& setting : kSettingTable) {
    std::string name(setting.name, setting.name + std::char_traits<char16_t>::length(setting.name));
    SCOPED_TRACE(name);
    std::string expected =
        setting.dword != nullptr ? "Default " + std::to_string(defaults.*setting.dword) : "Default empty";
    size_t heading = text.find("\n       " + name + "\n");
    ASSERT_NE(heading, std::string::npos);
    std::string entry = text.substr(heading, 200);
    const size_t at = entry.find(expected);
    EXPECT_NE(at, std::string::npos) << entry;
    if (setting.dword != nullptr && at != std::string::npos) {
      char stored[16];
      std::snprintf(stored, sizeof stored, " (%08x).", defaults.*setting.dword);
      const std::string rest = entry.substr(at + expected.size(), std::strlen(stored));
      EXPECT_TRUE(rest.starts_with(".") || rest == stored) << entry;
    }
  }
}

}  // namespace
}  // namespace brantlow::test
