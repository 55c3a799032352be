// The headless server seen from outside: its command line, its registry file
// across runs, one copy per registry file, signals, and its rows on stdout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/headless_process.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {
namespace {

// `text` matches `shape` character for character, a 9 in it standing for any digit.
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A root with files to serve and a registry file beside it.
class Headless : public ::testing::Test {
 protected:
  Headless() { root_.write("hello.txt", "hello from brantlow\n"); }

  std::string registry(const std::string& name = "registry.reg") const { return config_.file(name); }
  std::vector<std::string> arguments(const std::string& registryFile, bool withRoot = true) const {
    std::vector<std::string> words = {"--headless", "--registry", registryFile, "--port", "0"};
    if (withRoot) words.insert(words.end(), {"--root", root_.path().string()});
    return words;
  }
  // Stops it as systemd would and expects an orderly end.
  static void terminate(HeadlessProcess& server, int signal = SIGTERM) {
    server.signal(signal);
    std::optional<int> code = server.waitForExit();
    ASSERT_TRUE(code.has_value()) << "still running\n" << server.transcript();
    EXPECT_EQ(*code, 0) << server.transcript();
  }
  static void expectServes(uint16_t port, const std::string& name = "hello.txt",
                           const std::string& content = "hello from brantlow\n") {
    ASSERT_NE(port, 0);
    TransferResult result = download(port, name);
    EXPECT_TRUE(result.ok) << result.failure;
    EXPECT_EQ(result.content, content);
  }

  TempDir root_;
  TempDir config_;
};

TEST_F(Headless, HelpAndVersionExitZero) {
  struct Case {
    const char* option;
    const char* shows;
  };
  for (Case c : {Case{"--help", "--registry FILE"}, Case{"--version", "brantlow 1."}}) {
    SCOPED_TRACE(c.option);
    HeadlessProcess program({c.option});
    EXPECT_EQ(program.waitForExit(), 0) << program.transcript();
    EXPECT_NE(program.out().find(c.shows), std::string::npos) << program.transcript();
  }
}

TEST_F(Headless, ABadCommandLineExitsNonZeroWithAMessage) {
  const std::vector<std::string> cases[] = {
      {"--headless", "--bogus"},
      {"--headless", "--port", "70000"},
      {"--headless", "--port"},
      {"--headless", "--registry", ""},
  };
  for (const std::vector<std::string>& words : cases) {
    SCOPED_TRACE(words.back());
    HeadlessProcess program(words);
    std::optional<int> code = program.waitForExit();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(program.err().find("brantlow: "), std::string::npos) << program.transcript();
    EXPECT_EQ(program.out(), "");
  }
}

TEST_F(Headless, FirstRunWritesTheDefaultsButNotThisRunsOverrides) {
  std::string file = config_.file("not/yet/there/registry.reg");
  HeadlessProcess server(arguments(file));
  expectServes(server.waitForPort());
  terminate(server);
  EXPECT_EQ(readFile(file), kDefaultRegistryFile);
}

TEST_F(Headless, AStartRemovesTheUnfinishedUploadsOfAKilledServer) {
  const std::string leftover = ".brantlow-upload-" + std::string(32, 'c');
  root_.write(leftover, "half an upload");
  HeadlessProcess server(arguments(registry()));
  expectServes(server.waitForPort());
  EXPECT_FALSE(root_.exists(leftover));
  EXPECT_NE(server.err().find("brantlow: removed 1 unfinished upload left in " + root_.path().string()),
            std::string::npos)
      << server.transcript();
  terminate(server);
}

TEST_F(Headless, TheSoftLimitOfOpenFilesIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit given = saved;
  // Where the process may raise it, a hard limit above the 65,536 that the
  // server once stopped at.
  unsigned long most = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> most;
  if (most > 100'000) given.rlim_max = 100'000;
  given.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &given) != 0) {
    given.rlim_max = saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  }
  HeadlessProcess server(arguments(registry()));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(server.waitForPort(), 0) << server.transcript();
  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  uint64_t soft = 0;
  uint64_t hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(hard, given.rlim_max) << line;
  EXPECT_EQ(soft, given.rlim_max) << line;
  terminate(server);
}

TEST_F(Headless, ASaveThatFailsSaysSoOnStderr) {
  const std::string file = registry();
  HeadlessProcess server(arguments(file));
  expectServes(server.waitForPort());
  std::filesystem::create_directories(file + ".tmp/busy");  // where the save writes first
  terminate(server);
  EXPECT_NE(server.err().find("brantlow: settings not saved: cannot replace " + file + ".tmp"), std::string::npos)
      << server.transcript();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Headless, StoredValuesAreNormalisedAtStartUpAndWrittenBack) {
  struct Case {
    const char* storedBlockSize;
    const char* storedTimeOut;
    const char* savedBlockSize;
    const char* negotiated;  // for a client asking for the largest block
  };
  const Case cases[] = {
      {"00002710", "00000000", "00002710", "10000"},  // a TimeOut of 0 that stays
      {"ffffffff", "00000002", "0000ffb8", "65464"},
      {"00000000", "00000002", "00000200", "512"},
      {"0000012c", "00000002", "0000012c", "300"},
  };
  root_.write("big.bin", std::string(20000, 'b'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedBlockSize);
    // Retries to spare: with a TimeOut of 0 the timers run at their floor.
    std::string stored = kRegistryHead + "\"MaxBlockSize\"=dword:" + c.storedBlockSize +
                         "\n\"TimeOut\"=dword:" + c.storedTimeOut +
                         "\n\"MaxRetries\"=dword:00000064\n\"RootDirectory\"=\"" + root_.path().string() + "\"\n";
    std::string file = registry(std::string(c.storedBlockSize) + ".reg");
    writeFile(file, stored);
    HeadlessProcess server(arguments(file, false));
    uint16_t port = server.waitForPort();
    ASSERT_NE(port, 0) << server.transcript();
    TransferResult result = download(port, "big.bin", "octet", {{"blksize", "65464"}});
    EXPECT_TRUE(result.ok) << result.failure;
    EXPECT_EQ(result.content.size(), 20000u);
    EXPECT_EQ(result.oack, oackPayload({{"blksize", c.negotiated}}));
    terminate(server);
    std::string saved = readFile(file);
    EXPECT_NE(saved.find(std::string("\"MaxBlockSize\"=dword:") + c.savedBlockSize + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find(std::string("\"TimeOut\"=dword:") + c.storedTimeOut + "\n"), std::string::npos) << saved;
  }
}

// The root is not overridden here, so what is saved is what was loaded.
// (Serving from it is another matter: the joined path of a request is cut at
// 255 characters, which leaves no room for a name.)
TEST_F(Headless, ARootDirectoryOf255CharactersIsReadWhole) {
  std::string base = root_.path().string() + "/";
  ASSERT_LT(base.size(), 250u) << "the temporary folder's name is too long for this test";
  std::string root = base + std::string(255 - base.size(), 'd');
  ASSERT_EQ(root.size(), 255u);
  std::filesystem::create_directories(root);
  std::string file = registry();
  writeFile(file, kRegistryHead + "\"RootDirectory\"=\"" + root + "\"\n");

  HeadlessProcess server(arguments(file, false));
  ASSERT_NE(server.waitForPort(), 0) << server.transcript();
  EXPECT_NE(server.err().find("serving " + root + " on"), std::string::npos) << server.transcript();
  terminate(server);
  EXPECT_EQ(readFile(file), kRegistryHead + "\"RootDirectory\"=\"" + root + "\"\n" +
                                "\"MaxBlockSize\"=dword:00001000\n"
                                "\"CheckDiskSpace\"=dword:00000000\n"
                                "\"TimeOut\"=dword:00000002\n"
                                "\"MaxRetries\"=dword:00000002\n"
                                "\"ServerPort\"=dword:00000045\n"
                                "\"OverwriteFile\"=dword:00000001\n"
                                "\"ServerAddress\"=\"\"\n"
                                "\"WindowSize\"=dword:00000040\n"
                                "\"MaxConnections\"=dword:00000014\n"
                                "\"AllowUploads\"=dword:00000001\n"
                                "\"AllowedClients\"=\"\"\n"
                                "\"TransferPorts\"=\"\"\n"
                                "\"RemapFile\"=\"\"\n"
                                "\"MetricsAddress\"=\"\"\n"
                                "\"ClientFolders\"=dword:00000000\n"
                                "\"FirmwareQuirks\"=dword:00000001\n");
}

TEST_F(Headless, EverythingElseInTheFileSurvivesARun) {
  std::string before = fixture("other-content.reg");
  std::string file = registry();
  writeFile(file, before);
  HeadlessProcess server(arguments(file));
  expectServes(server.waitForPort());
  terminate(server);
  // The stored port and timeout keep their lines; the values the file
  // lacked follow the last value of the key.
  EXPECT_EQ(readFile(file), replaced(before, "1e,1f\n",
                                     "1e,1f\n"
                                     "\"MaxBlockSize\"=dword:00001000\n"
                                     "\"CheckDiskSpace\"=dword:00000000\n"
                                     "\"MaxRetries\"=dword:00000002\n"
                                     "\"OverwriteFile\"=dword:00000001\n"
                                     "\"RootDirectory\"=\"\"\n"
                                     "\"ServerAddress\"=\"\"\n"
                                     "\"WindowSize\"=dword:00000040\n"
                                     "\"MaxConnections\"=dword:00000014\n"
                                     "\"AllowUploads\"=dword:00000001\n"
                                     "\"AllowedClients\"=\"\"\n"
                                     "\"TransferPorts\"=\"\"\n"
                                     "\"RemapFile\"=\"\"\n"
                                     "\"MetricsAddress\"=\"\"\n"
                                     "\"ClientFolders\"=dword:00000000\n"
                                     "\"FirmwareQuirks\"=dword:00000001\n"));
}

TEST_F(Headless, AMalformedOrCutOffFileStillStartsWithWhatCouldBeRead) {
  const std::string root = root_.path().string();
  struct Case {
    const char* label;
    std::string text;
    bool rootInFile;  // then served without --root, which shows it was read
  };
  const Case cases[] = {
      {"malformed lines", replaced(fixture("malformed.reg"), "@ROOT@", root), true},
      {"cut off in a value", kRegistryHead + "\"RootDirectory\"=\"" + root + "\"\n\"MaxRetries\"=dword:0000", true},
      {"cut off in the root", kRegistryHead + "\"MaxRetries\"=dword:00000009\n\"RootDirectory\"=\"" + root, false},
      {"not a registry file at all",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\n\xff\xfe\n[\n\"",
                   17),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string file = registry();
    writeFile(file, c.text);
    HeadlessProcess server(arguments(file, !c.rootInFile));
    expectServes(server.waitForPort());
    terminate(server);
    std::string saved = readFile(file);
    EXPECT_EQ(countOf(saved, "\"MaxBlockSize\"=dword:00001000\n"), 1) << saved;
  }
}

TEST_F(Headless, WithoutARegistryOptionTheFileLivesUnderTheConfigurationFolder) {
  ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  HeadlessProcess server({"--headless", "--port", "0", "--root", root_.path().string()});
  expectServes(server.waitForPort());
  terminate(server);
  EXPECT_NE(readFile(config_.file("brantlow/registry.reg")).find("\"MaxBlockSize\"=dword:00001000\n"),
            std::string::npos);
}

TEST_F(Headless, ASecondCopyOnTheSameFileHandsOverAndExitsZero) {
  std::string file = registry();
  HeadlessProcess first(arguments(file));
  uint16_t port = first.waitForPort();
  ASSERT_NE(port, 0) << first.transcript();

  HeadlessProcess second(arguments(file));
  EXPECT_EQ(second.waitForExit(), 0) << second.transcript();
  EXPECT_NE(second.err().find("already running"), std::string::npos) << second.transcript();
  EXPECT_EQ(second.err().find("on UDP port"), std::string::npos) << "the second copy served";
  EXPECT_TRUE(first.waitForStdout("front\n")) << first.transcript();
  EXPECT_FALSE(std::filesystem::exists(file)) << "the second copy touched the registry file";

  expectServes(port);
  terminate(first);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(Headless, CopiesOnDifferentFilesServeSideBySide) {
  HeadlessProcess first(arguments(registry("a.reg")));
  HeadlessProcess second(arguments(registry("b.reg")));
  uint16_t firstPort = first.waitForPort();
  uint16_t secondPort = second.waitForPort();
  EXPECT_NE(firstPort, secondPort);
  expectServes(firstPort);
  expectServes(secondPort);
  terminate(first);
  terminate(second);
  EXPECT_EQ(first.out().find("front"), std::string::npos);
}

TEST_F(Headless, ATerminationSignalDuringTransfersShutsDownInOrder) {
  root_.write("big.bin", std::string(1 << 20, 'x'));
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    std::string file = registry(std::to_string(signal) + ".reg");
    writeFile(file, kRegistryHead + "\"MaxRetries\"=dword:00000005\n");
    HeadlessProcess server(arguments(file));
    uint16_t port = server.waitForPort();
    ASSERT_NE(port, 0) << server.transcript();

    // A download and an upload, each left in the middle.
    TftpPeer reader(port);
    reader.send(rrq("big.bin"));
    std::optional<std::string> block = reader.receive(10000);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(describe(*block), "DATA 1 (512 bytes)");
    TftpPeer writer(port);
    writer.send(wrq("up.bin"));
    std::optional<std::string> ack = writer.receive(10000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(describe(*ack), "ACK 0");
    writer.send(dataPacket(1, std::string(512, 'u')));
    ack = writer.receive(10000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(describe(*ack), "ACK 1");
    EXPECT_TRUE(server.waitForStdout("\tGetting\t")) << server.transcript();
    EXPECT_TRUE(server.waitForStdout("\tPutting\t")) << server.transcript();

    terminate(server, signal);
    std::string saved = readFile(file);
    EXPECT_NE(saved.find("\"MaxRetries\"=dword:00000005\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"RootDirectory\"=\"\"\n"), std::string::npos) << saved;
    EXPECT_EQ(countOf(saved, "=dword:"), 11) << saved;
  }
}

TEST_F(Headless, APortAlreadyTakenFailsWithTheSystemsReason) {
  test::PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  std::string port = std::to_string(holder.port());

  HeadlessProcess server({"--headless", "--registry", registry(), "--port", port, "--root", root_.path().string()});
  std::optional<int> code = server.waitForExit();
  holder.release();
  ASSERT_TRUE(code.has_value()) << server.transcript();
  EXPECT_NE(*code, 0);
  EXPECT_NE(server.err().find("cannot serve UDP port " + port), std::string::npos) << server.transcript();
  EXPECT_NE(server.err().find(std::strerror(EADDRINUSE)), std::string::npos) << server.transcript();
  // The way out, in words.
  EXPECT_NE(server.err().find("brantlow: UDP port " + port +
                              " is in use by another program; choose another with --port or ServerPort\n"),
            std::string::npos)
      << server.transcript();
  EXPECT_EQ(server.out(), "") << "no row tells of a failed start";
}

TEST_F(Headless, AStartThatFailsLeavesTheRegistryFileAsItWas) {
  test::PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  // Values that a run would normalise and complete, and a last line end.
  const std::string stored = kRegistryHead + "\"MaxBlockSize\"=dword:00002000\n\"TimeOut\"=dword:00000000\n";
  writeFile(registry(), stored);
  HeadlessProcess server({"--headless", "--registry", registry(), "--port", std::to_string(holder.port()), "--root",
                          root_.path().string()});
  std::optional<int> code = server.waitForExit();
  ASSERT_TRUE(code.has_value()) << server.transcript();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(readFile(registry()), stored);
}

// No root folder, neither stored nor given: the server never serves the
// folder it was started in. It does not start, says why, and writes nothing.
TEST_F(Headless, WithoutARootItDoesNotStartAndWritesNothing) {
  struct Case {
    const char* label;
    const char* stored;  // null: no registry file
    std::vector<std::string> root;
  };
  const std::string emptyRoot = kRegistryHead + "\"RootDirectory\"=\"\"\n";
  const Case cases[] = {
      {"no file, no --root", nullptr, {}},
      {"an empty RootDirectory", emptyRoot.c_str(), {}},
      {"an empty --root", nullptr, {"--root", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = registry();
    std::filesystem::remove(file);
    if (c.stored != nullptr) writeFile(file, c.stored);
    std::vector<std::string> words = arguments(file, false);
    words.insert(words.end(), c.root.begin(), c.root.end());
    HeadlessProcess server(words);
    std::optional<int> code = server.waitForExit();
    ASSERT_TRUE(code.has_value()) << server.transcript();
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(server.err(), "brantlow: no root folder: give --root DIR or set RootDirectory\n");
    EXPECT_EQ(server.out(), "");
    if (c.stored != nullptr) {
      EXPECT_EQ(readFile(file), c.stored);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

// --read-only refuses every upload for this run, tells each in a refusal
// line, and is not written back.
TEST_F(Headless, ReadOnlyRefusesEveryUploadForThisRunAlone) {
  const std::string file = registry();
  std::vector<std::string> words = arguments(file);
  words.push_back("--read-only");
  HeadlessProcess server(words);
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  const TransferResult up = upload(port, "new.txt", "new");
  EXPECT_FALSE(up.ok);
  EXPECT_EQ(up.errorCode, 2);
  EXPECT_EQ(up.failure, "Access violation");
  expectServes(port);
  EXPECT_TRUE(server.waitForStderr("\tWRQ\tnew.txt\tERROR 2 Access violation\n")) << server.transcript();
  terminate(server);
  EXPECT_FALSE(root_.exists("new.txt"));
  EXPECT_NE(readFile(file).find("\"AllowUploads\"=dword:00000001\n"), std::string::npos) << readFile(file);
}

// A setting in the way stops the start, told on one line with its way out,
// and nothing is written: a list of allowed clients that does not read
// never opens the server to everyone, and a map file that does not parse
// never serves without its rules.
TEST_F(Headless, ASettingThatDoesNotReadStopsTheStartOnOneLine) {
  root_.write("bad.map", "r ^a b\nz ^c d\n");
  struct Case {
    std::string stored;
    std::string said;
  };
  const Case cases[] = {
      {"\"AllowedClients\"=\"192.0.2.0/24, fd00::/129\"\n",
       "brantlow: AllowedClients: \"fd00::/129\" is not an address or a prefix: list addresses and prefixes such "
       "as 192.0.2.7, 192.0.2.0/24 or fd00::/8, separated by commas or blanks\n"},
      {"\"RemapFile\"=\"" + root_.file("bad.map") + "\"\n",
       "brantlow: remap file " + root_.file("bad.map") +
           ", line 2: unknown operation 'z' (the operations are r, g, i, e, s, a, G, P, 4, 6 and ~): correct the "
           "remap file, or name another with RemapFile\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string stored = kRegistryHead + c.stored;
    writeFile(registry(), stored);
    HeadlessProcess server(arguments(registry()));
    std::optional<int> code = server.waitForExit();
    ASSERT_TRUE(code.has_value()) << server.transcript();
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(server.err(), c.said);
    EXPECT_EQ(readFile(registry()), stored);
  }
}

TEST_F(Headless, AClientsTextCannotSteerTheTerminal) {
  root_.write("long.bin", std::string(2000, 'l'));
  HeadlessProcess server(arguments(registry()));
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  TftpPeer peer(port);
  peer.send(rrq("long.bin"));
  ASSERT_TRUE(peer.receive());
  // CR, a title change ended by BEL, and a CSI of eight bits.
  peer.send(errorPacket(0,
                        "done\r\x1b]0;owned\x07\x9b"
                        "2J\x7f"));
  ASSERT_TRUE(server.waitForStdout("\tAbort\t", 5000)) << server.transcript();
  terminate(server);
  std::vector<std::vector<std::string>> rows = rowLines(server.out());
  ASSERT_EQ(rows.size(), 2u) << server.transcript();
  EXPECT_EQ(rows[1][7], "done\\x0d\\x1b]0;owned\\x07\\x9b2J\\x7f");
  for (char c : server.out()) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || byte == '\t' || (byte >= 0x20 && byte != 0x7f)) << "control " << int{byte};
  }
}

TEST_F(Headless, EachChangeOfARowIsALineOnStdoutWithItsCellsEscaped) {
  std::filesystem::create_directories(root_.path() / "sub");
  root_.write("tab\there.txt", "tabbed");
  root_.write("sub/file.txt", "below");
  std::string file = registry();
  HeadlessProcess server(arguments(file));
  uint16_t port = server.waitForPort();
  expectServes(port, "tab\there.txt", "tabbed");
  expectServes(port, "sub\\file.txt", "below");
  ASSERT_TRUE(server.waitForStdout("\tComplete\t", 5000));
  terminate(server);

  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
  };
  const std::string root = root_.path().string();
  std::vector<std::vector<std::string>> rows = rowLines(server.out());
  ASSERT_EQ(rows.size(), 4u) << server.transcript();
  struct Expected {
    const char* index;
    const char* status;
    std::string file;
    size_t bytes;
  };
  const Expected expected[] = {
      {"0", "Putting", root + "/tab\there.txt", 0},
      {"0", "Complete", root + "/tab\there.txt", 6},
      {"1", "Putting", root + "/sub\\file.txt", 0},
      {"1", "Complete", root + "/sub\\file.txt", 5},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string>& row = rows[i];
    ASSERT_EQ(row.size(), 8u) << "row, index and six cells";
    EXPECT_EQ(row[1], expected[i].index);
    EXPECT_EQ(row[2], expected[i].status);
    EXPECT_EQ(row[3], "127.0.0.1");
    EXPECT_EQ(row[4], escaped(expected[i].file));
    EXPECT_EQ(row[5], "Bin-Snd");
    EXPECT_TRUE(hasShape(row[6], "99:99:99 ")) << row[6];
    if (expected[i].bytes == 0) {
      EXPECT_EQ(row[7], "");
    } else {
      EXPECT_TRUE(hasShape(row[7], "99:99.99, " + std::to_string(expected[i].bytes) + " bytes")) << row[7];
    }
  }
}

// The stderr lines that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST_F(Headless, StdoutThatNobodyReadsStallsNeitherTheTimersNorTheSignals) {
  const std::string file = registry();
  writeFile(file, kRegistryHead + "\"TimeOut\"=dword:00000001\n\"MaxRetries\"=dword:00000005\n");
  root_.write("three.bin", std::string(1500, '3'));
  HeadlessProcess server(arguments(file));
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  // A pager left open: stdout's pipe fills with the first rows, and stays full.
  server.stopReadingStdout();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(download(port, "hello.txt").ok) << i;
  // A download whose first block is lost is still served by its resend.
  TftpPeer peer(port);
  peer.send(rrq("three.bin"));
  ASSERT_EQ(describe(peer.receive().value_or("")), "DATA 1 (512 bytes)");
  EXPECT_EQ(describe(peer.receive(5000).value_or("nothing")), "DATA 1 (512 bytes)") << "resent";
  for (uint16_t block = 1; block <= 3; ++block) {
    peer.send(ackPacket(block));
    if (block < 3) {
      EXPECT_EQ(describe(peer.receive().value_or("")).rfind("DATA ", 0), 0u);
    }
  }
  server.signal(SIGTERM);
  std::optional<int> code = server.waitForExit(10000);
  ASSERT_TRUE(code.has_value()) << "SIGTERM waits on the full pipe\n" << server.transcript();
  EXPECT_EQ(*code, 0);
  // What reached stdout is whole lines, in order.
  server.readStdoutAgain();
  server.collect(500);
  std::vector<std::string> lines = linesStartingWith(server.out(), "");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("row\t", 0) == 0 || line.rfind("dropped\t", 0) == 0) << line;
  }
}

TEST_F(Headless, EachRefusedRequestIsALineOnStderrAndStdoutKeepsItsRows) {
  root_.write("big.bin", std::string(5000, 'b'));
  std::string file = registry();
  writeFile(file, kRegistryHead + "\"OverwriteFile\"=dword:00000000\n\"MaxRetries\"=dword:00000005\n");
  HeadlessProcess server(arguments(file));
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();

  struct Case {
    const char* name;
    std::string request;
    std::string expected;  // after "refused<TAB>127.0.0.1:<port><TAB>"
  };
  const Case cases[] = {
      {"a missing file", rrq("missing.txt"), "RRQ\tmissing.txt\tERROR 1 File not found"},
      {"a name that leaves the root", rrq("../outside.txt"), "RRQ\t../outside.txt\tERROR 2 Access violation"},
      {"a bad mode", rrq("hello.txt", "mail"), "RRQ\thello.txt\tERROR 4 Mode not netascii or octet"},
      {"an existing file", wrq("hello.txt"), "WRQ\thello.txt\tERROR 6 File already exists"},
      {"a name with controls", rrq("no\tsuch\x1b[2J"), "RRQ\tno\\tsuch\\x1b[2J\tERROR 1 File not found"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TftpPeer peer(port);
    peer.send(c.request);
    std::optional<std::string> answer = peer.receive(10000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(describe(*answer).rfind("ERROR ", 0), 0u) << describe(*answer);
    expected.push_back("refused\t127.0.0.1:" + std::to_string(peer.port()) + "\t" + c.expected);
  }
  // Another request from the port of a running transfer: logged, and not
  // answered.
  TftpPeer reader(port);
  reader.send(rrq("big.bin"));
  ASSERT_TRUE(reader.receive(10000).has_value());
  reader.send(rrq("hello.txt"));
  EXPECT_FALSE(reader.receive(300).has_value());
  expected.push_back("refused\t127.0.0.1:" + std::to_string(reader.port()) +
                     "\tRRQ\thello.txt\tdropped: Connection already active on this port");
  // A stray packet that is no request is answered, and not logged.
  TftpPeer stray(port);
  stray.send(ackPacket(1));
  ASSERT_TRUE(stray.receive(10000).has_value());
  expectServes(port);

  ASSERT_TRUE(server.waitForStderr("dropped: Connection already active")) << server.transcript();
  terminate(server);
  EXPECT_EQ(linesStartingWith(server.err(), "refused\t"), expected) << server.transcript();
  EXPECT_EQ(server.err().find("suppressed"), std::string::npos);
  // stdout: the rows and nothing else.
  std::vector<std::string> outLines = linesStartingWith(server.out(), "");
  ASSERT_FALSE(outLines.empty());
  for (const std::string& line : outLines) EXPECT_EQ(line.rfind("row\t", 0), 0u) << line;
  EXPECT_EQ(rowLines(server.out()).size(), outLines.size());
}

TEST_F(Headless, AFloodOfRefusalsIsCountedWhereItIsNotPrinted) {
  HeadlessProcess server(arguments(registry()));
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  constexpr int kRequests = 300;
  TftpPeer peer(port);
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    peer.send(rrq("missing-" + std::to_string(i)));
    // Lock-step, so that no datagram is lost to a full socket buffer.
    answered += peer.receive(10000).has_value() ? 1 : 0;
  }
  ASSERT_EQ(answered, kRequests) << "the server refuses every request, however many";
  terminate(server);

  const std::vector<std::string> printed = linesStartingWith(server.err(), "refused\t");
  uint64_t leftOut = 0;
  for (const std::string& line : linesStartingWith(server.err(), "suppressed\t")) {
    const uint64_t count = std::stoull(line.substr(std::string("suppressed\t").size()));
    EXPECT_GT(count, 0u) << line;
    leftOut += count;
  }
  EXPECT_GE(printed.size(), 50u) << "the first 50 of a second are always printed";
  EXPECT_EQ(printed.size() + leftOut, static_cast<uint64_t>(kRequests)) << server.err();
  EXPECT_NE(printed.front().find("\tRRQ\tmissing-0\tERROR 1 File not found"), std::string::npos) << printed.front();
}

}  // namespace
}  // namespace brantlow::test
