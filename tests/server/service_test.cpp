// The headless server run as a service runs it, seen from outside: the
// socket and the notify socket systemd hands it, a reload by SIGHUP, the
// metrics page scraped during transfers and checked by promtool, and the
// journal's entries with their fields.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/headless_process.h"
#include "tests/support/server_fixture.h"
#include "tests/support/shell_command.h"
#include "tests/support/service_manager.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {
namespace {

std::string dword(const char* name, uint32_t value) {
  char line[64];
  std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, value);
  return line;
}

// A root with a file to serve and a registry file beside it.
class Service : public ::testing::Test {
 protected:
  Service() { root_.write("hello.txt", "hello from brantlow\n"); }

  std::string registry(const std::string& values) const {
    const std::string file = config_.file("registry.reg");
    writeFile(file, kRegistryHead + values);
    return file;
  }
  std::vector<std::string> arguments(const std::string& registryFile, bool withPort = true) const {
    std::vector<std::string> words = {"--headless", "--registry", registryFile, "--root", root_.path().string()};
    if (withPort) words.insert(words.end(), {"--port", "0"});
    return words;
  }
  static void terminate(HeadlessProcess& server) {
    server.signal(SIGTERM);
    const std::optional<int> code = server.waitForExit();
    ASSERT_TRUE(code.has_value()) << server.transcript();
    EXPECT_EQ(*code, 0) << server.transcript();
  }

  TempDir root_;
  TempDir config_;
};

// As a socket unit's ListenDatagram=127.0.0.1:0 makes it.
int boundUdpSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return -1;
  }
  port = ntohs(local.sin_port);
  return fd;
}

TEST_F(Service, UnderSystemdItServesThePassedSocketAndSaysWhereItStands) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  uint16_t port = 0;
  const int socket = boundUdpSocket(port);
  ASSERT_GE(socket, 0);
  // The registry's port is not the socket's: the socket is served.
  const std::string file = registry(dword("ServerPort", 9));
  Launch launch;
  launch.listenSockets = {socket};
  HeadlessProcess server(arguments(file, false), launch);
  ::close(socket);

  const std::string status = "Serving " + root_.path().string() + " on port " + std::to_string(port);
  EXPECT_EQ(manager.nextStartingWith("READY=1"), "READY=1\nSTATUS=" + status + ": 0 transfers, 0 bytes sent")
      << server.transcript();
  EXPECT_EQ(server.waitForPort(), port) << server.transcript();
  const TransferResult got = download(port, "hello.txt");
  EXPECT_TRUE(got.ok) << got.failure;
  // The status line follows what it does.
  const std::string done = "STATUS=" + status + ": 0 transfers, 20 bytes sent";
  EXPECT_EQ(manager.nextStartingWith(done), done);

  server.signal(SIGHUP);
  EXPECT_EQ(manager.nextStartingWith("RELOADING=1"), "RELOADING=1\nSTATUS=Reading the settings again");
  EXPECT_TRUE(manager.nextStartingWith("READY=1").starts_with("READY=1\nSTATUS=" + status));
  EXPECT_TRUE(server.waitForStderr("settings read again")) << server.transcript();
  EXPECT_TRUE(download(port, "hello.txt").ok) << "the reload left the socket as it was";

  terminate(server);
  EXPECT_EQ(manager.nextStartingWith("STOPPING=1"), "STOPPING=1\nSTATUS=Stopping");
}

TEST_F(Service, TwoPassedSocketsFailTheStartAndSayWhatToDo) {
  uint16_t port = 0;
  const int first = boundUdpSocket(port);
  const int second = boundUdpSocket(port);
  ASSERT_TRUE(first >= 0 && second >= 0);
  Launch launch;
  launch.listenSockets = {first, second};
  HeadlessProcess server(arguments(registry("")), launch);
  ::close(first);
  ::close(second);
  EXPECT_EQ(server.waitForExit(), 1) << server.transcript();
  EXPECT_NE(server.err().find("brantlow: systemd passed 2 sockets, and Brantlow serves one"), std::string::npos)
      << server.transcript();
  EXPECT_EQ(server.out(), "");
}

// A lock-step download driven by hand, one block at a time.
class HeldDownload {
 public:
  HeldDownload(uint16_t port, const std::string& name) : peer_(port) { peer_.send(rrq(name)); }
  // The next block, acknowledged; false when none came.
  bool step() {
    std::optional<std::string> datagram = peer_.receive(10000);
    if (!datagram) return false;
    const Packet packet = parsePacket(*datagram);
    if (packet.opcode != 3 || packet.number != expected_) return false;
    content_ += packet.payload;
    last_ = packet.payload.size() < 512;
    peer_.send(ackPacket(expected_++));
    return true;
  }
  bool done() const { return last_; }
  const std::string& content() const { return content_; }

 private:
  TftpPeer peer_;
  uint16_t expected_ = 1;
  std::string content_;
  bool last_ = false;
};

TEST_F(Service, AReloadLeavesATransferRunningAndPutsTheNewTimeOutInForce) {
  const std::string image(20 * 512 + 7, 'x');
  root_.write("image.bin", image);
  const std::string file = registry(dword("TimeOut", 10) + dword("MaxRetries", 5));
  HeadlessProcess server(arguments(file));
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();

  HeldDownload running(port, "image.bin");
  for (int block = 0; block < 5; ++block) ASSERT_TRUE(running.step()) << server.transcript();
  writeFile(file, kRegistryHead + dword("TimeOut", 1) + dword("MaxRetries", 5));
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForStderr("settings read again")) << server.transcript();
  while (!running.done()) ASSERT_TRUE(running.step()) << server.transcript();
  EXPECT_EQ(running.content(), image);
  EXPECT_TRUE(server.waitForStdout("\tComplete\t")) << server.transcript();

  // A new transfer gets TimeOut 1: its first block is sent again within a
  // second, where the old 10 seconds would have kept it waiting.
  TftpPeer quiet(port);
  quiet.send(rrq("image.bin"));
  ASSERT_TRUE(quiet.receive(10000).has_value());
  const std::optional<std::string> again = quiet.receive(5000);
  ASSERT_TRUE(again.has_value()) << server.transcript();
  EXPECT_EQ(describe(*again), "DATA 1 (512 bytes)");
  quiet.send(errorPacket(0, "done"));

  terminate(server);
  EXPECT_NE(readFile(file).find(dword("TimeOut", 1)), std::string::npos) << "the reloaded value is what is saved";
}

// As the service runs: on systemd's socket and with --read-only. A reload
// that allows uploads in the file and changes the slots and the port keeps
// the run, its transfer with it, and this run's --read-only, which the stop
// does not write back.
TEST_F(Service, AReloadOnThePassedSocketKeepsTheTransfersAndTheReadOnlyRun) {
  const std::string image(20 * 512 + 7, 'x');
  root_.write("image.bin", image);
  uint16_t port = 0;
  const int socket = boundUdpSocket(port);
  ASSERT_GE(socket, 0);
  const std::string file = registry(dword("TimeOut", 10) + dword("AllowUploads", 0));
  Launch launch;
  launch.listenSockets = {socket};
  std::vector<std::string> words = arguments(file, false);
  words.push_back("--read-only");
  HeadlessProcess server(words, launch);
  ::close(socket);
  ASSERT_EQ(server.waitForPort(), port) << server.transcript();

  HeldDownload running(port, "image.bin");
  for (int block = 0; block < 5; ++block) ASSERT_TRUE(running.step()) << server.transcript();
  // The port is the socket's, whatever the file says.
  writeFile(file, kRegistryHead + dword("TimeOut", 10) + dword("AllowUploads", 1) + dword("MaxConnections", 5) +
                      dword("ServerPort", 9));
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForStderr("settings read again")) << server.transcript();
  while (!running.done()) ASSERT_TRUE(running.step()) << server.transcript();
  EXPECT_EQ(running.content(), image);
  EXPECT_EQ(upload(port, "new.bin", "new").failure, "Access violation");
  EXPECT_FALSE(root_.exists("new.bin"));

  terminate(server);
  const std::string saved = readFile(file);
  EXPECT_NE(saved.find(dword("AllowUploads", 1)), std::string::npos) << saved;
  EXPECT_NE(saved.find(dword("MaxConnections", 5)), std::string::npos) << saved;
}

TEST_F(Service, AFileThatDoesNotParseChangesNothingAndSaysWhy) {
  root_.write("good.map", "r ^alias$ hello.txt\n");
  root_.write("bad.map", "r ^a b\nz ^c d\n");
  const std::string file = registry(dword("MaxBlockSize", 1024));
  HeadlessProcess server(arguments(file));
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  auto grantedBlock = [port] {
    const TransferResult got = download(port, "hello.txt", "octet", {{"blksize", "4000"}});
    return got.ok ? oackBlockSize(got.oack) : 0;
  };
  ASSERT_EQ(grantedBlock(), 1024u);

  const std::string changed = dword("MaxBlockSize", 512);
  struct Case {
    const char* what;
    std::string content;  // of the registry file; empty: no file at all
    const char* said;
  };
  const Case cases[] = {
      {"a line that holds no value", changed + "\"TimeOut\"=dword:zz\n",
       "line 5: \"TimeOut\"=dword:zz is no value that can be read"},
      {"a number stored as text", changed + "\"TimeOut\"=\"5\"\n", "the value TimeOut is not a dword"},
      {"a text stored as a number", changed + dword("RootDirectory", 1), "the value RootDirectory is not a text"},
      {"no key of the program", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Other]\n",
       "has no section [HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]"},
      {"no file", "", "does not exist"},
      {"a map file that does not parse", changed + "\"RemapFile\"=\"" + root_.file("bad.map") + "\"\n",
       "bad.map, line 2: unknown operation 'z'"},
      {"a metrics address that is not one", changed + "\"MetricsAddress\"=\"localhost:9469\"\n",
       "the metrics address \"localhost:9469\" is not an address and a port"},
      {"a list of clients that does not read", changed + "\"AllowedClients\"=\"127.0.0.1 10.0.0.300\"\n",
       "AllowedClients: \"10.0.0.300\" is not an address or a prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content.empty()) {
      std::remove(file.c_str());
    } else {
      writeFile(file, c.content.starts_with("Windows") ? c.content : kRegistryHead + c.content);
    }
    server.signal(SIGHUP);
    ASSERT_TRUE(server.waitForStderr(c.said)) << server.transcript();
    const std::string& err = server.err();
    const size_t line = err.rfind('\n', err.find(c.said)) + 1;
    EXPECT_TRUE(err.substr(line).starts_with("brantlow: settings not reloaded: ")) << err.substr(line);
    EXPECT_EQ(grantedBlock(), 1024u) << "nothing changed";
  }
  writeFile(file, kRegistryHead + changed + "\"RemapFile\"=\"" + root_.file("good.map") + "\"\n");
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForStderr("settings read again")) << server.transcript();
  EXPECT_EQ(grantedBlock(), 512u);
  EXPECT_EQ(download(port, "alias").content, "hello from brantlow\n") << "the map file is read at a reload";
  terminate(server);
}

TEST_F(Service, AScrapeDuringTransfersPassesPromtool) {
  if (!have("curl")) GTEST_SKIP() << "curl is missing";
  if (!have("promtool")) GTEST_SKIP() << "promtool is missing (Debian's prometheus package)";
  root_.write("image.bin", std::string(64 * 1024, 'm'));
  // A long timeout: the blocks held unacknowledged are not sent again.
  HeadlessProcess server(arguments(registry(dword("TimeOut", 30) + "\"MetricsAddress\"=\"127.0.0.1:0\"\n")));
  const uint16_t port = server.waitForPort();
  ASSERT_NE(port, 0) << server.transcript();
  const std::string said = "brantlow: metrics at ";
  ASSERT_TRUE(server.waitForStderr(said)) << server.transcript();
  const size_t at = server.err().find(said) + said.size();
  const std::string url = server.err().substr(at, server.err().find('\n', at) - at);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/metrics")) << url;

  // Two transfers held at their first block, three done, one refused.
  std::vector<std::unique_ptr<TftpPeer>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<TftpPeer>(port));
    held.back()->send(rrq("image.bin"));
    ASSERT_TRUE(held.back()->receive(10000).has_value());
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(download(port, "hello.txt").ok);
  EXPECT_EQ(download(port, "missing.txt").errorCode, 1);
  // Counted by now: the rows and the refusal's line come after the counts.
  for (int i = 0; i < 200 && countOf(server.out(), "\tComplete\t") < 3; ++i) server.collect(50);
  ASSERT_TRUE(server.waitForStderr("refused\t")) << server.transcript();

  const Ran scrape = run("curl --silent --show-error --fail --max-time 10 '" + url + "'");
  ASSERT_EQ(scrape.status, 0) << scrape.output;
  config_.write("page.txt", scrape.output);
  const Ran check = run("promtool check metrics < " + config_.file("page.txt"));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "") << "promtool's lint found something";
  for (const char* line : {
           "\nbrantlow_requests_total{kind=\"read\"} 6\n", "\nbrantlow_refusals_total{code=\"1\"} 1\n",
           "\nbrantlow_transfers_total{direction=\"download\",outcome=\"completed\"} 3\n",
           "\nbrantlow_transfers_running 2\n", "\nbrantlow_slots_in_use 2\n", "\nbrantlow_slots 20\n",
           "\nbrantlow_sent_bytes_total 1084\n",  // three times 20, and a block to each held
       }) {
    EXPECT_NE(scrape.output.find(line), std::string::npos) << line << scrape.output;
  }
  for (auto& peer : held) peer->send(errorPacket(0, "enough"));
  terminate(server);
}

TEST_F(Service, UnderSystemdRefusalsAndEndedTransfersReachTheJournalWithFields) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  if (!have("unshare") || !have("stat")) GTEST_SKIP() << "unshare or stat is missing (util-linux, coreutils)";
  // The journal's socket, where sd_journal_send looks for it, inside a
  // mount namespace of the server's own; and stderr named as the journal's
  // stream, as systemd names it.
  UnixDatagramSocket journal("socket");
  ASSERT_TRUE(journal.bound());
  Launch launch;
  launch.wrapper = {"/usr/bin/unshare",
                    "--mount",
                    "--",
                    "/bin/sh",
                    "-c",
                    "mount -t tmpfs none /run/systemd && ln -s " + journal.folder().path().string() +
                        " /run/systemd/journal && JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" "
                        "\"$@\""};
  HeadlessProcess server(arguments(registry("")), launch);
  const uint16_t port = server.waitForPort();
  if (port == 0 && server.err().find("mount") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << server.err();
  }
  ASSERT_NE(port, 0) << server.transcript();
  EXPECT_TRUE(download(port, "hello.txt").ok);
  EXPECT_EQ(download(port, "missing.txt").errorCode, 1);

  std::vector<std::vector<std::string>> entries;
  for (int i = 0; i < 2; ++i) entries.push_back(journalFieldsOf(journal.next(10000)));
  auto has = [](const std::vector<std::string>& fields, const std::string& field) {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
  };
  const auto sent = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return has(e, "OUTCOME=completed"); });
  ASSERT_NE(sent, entries.end()) << server.transcript();
  for (const std::string& field : {std::string("CLIENT=127.0.0.1"), std::string("BYTES=20"),
                                   "FILE=" + root_.file("hello.txt"), std::string("DIRECTION=download")}) {
    EXPECT_TRUE(has(*sent, field)) << field;
  }
  const auto refused = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return has(e, "OUTCOME=refused"); });
  ASSERT_NE(refused, entries.end()) << server.transcript();
  for (const char* field : {"CLIENT=127.0.0.1", "FILE=missing.txt", "ERROR=1", "ERROR_TEXT=File not found"}) {
    EXPECT_TRUE(has(*refused, field)) << field;
  }
  // The lines on stderr keep their format beside the journal's entries.
  EXPECT_TRUE(server.waitForStderr("refused\t127.0.0.1:")) << server.transcript();
  terminate(server);
}

}  // namespace
}  // namespace brantlow::test
