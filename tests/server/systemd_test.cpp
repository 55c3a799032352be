// Under systemd: the notify messages as a service manager reads them from
// the socket in NOTIFY_SOCKET, a socket passed to a child as systemd passes
// it (descriptor 3, LISTEN_FDS, LISTEN_PID), the status line and the
// journal's fields.
#include "server/systemd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/service_manager.h"

namespace brantlow::systemd {
namespace {

using test::NotifySocket;

TEST(SystemdTest, NotifyMessagesReachTheServiceManager) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  EXPECT_TRUE(notifyReady("Serving /srv/tftp on port 69: 0 transfers, 0 bytes sent"));
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Serving /srv/tftp on port 69: 0 transfers, 0 bytes sent");
  EXPECT_TRUE(notifyStatus("two\nlines"));
  EXPECT_EQ(manager.next(), "STATUS=two lines") << "a newline would start another assignment";
  EXPECT_TRUE(notifyReloading());
  EXPECT_EQ(manager.next(), "RELOADING=1\nSTATUS=Reading the settings again");
  EXPECT_TRUE(notifyStopping());
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=Stopping");

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notifyReady("not under systemd"));
  EXPECT_EQ(manager.next(200), "") << "without NOTIFY_SOCKET nothing is sent";
}

TEST(SystemdTest, StatusLineSaysWhatTheServerDoes) {
  EXPECT_EQ(statusText({"/srv/tftp", 69, 3, 1200000000}), "Serving /srv/tftp on port 69: 3 transfers, 1.2 GB sent");
  EXPECT_EQ(statusText({"/srv/tftp", 6969, 1, 1}), "Serving /srv/tftp on port 6969: 1 transfer, 1 byte sent");
  struct Row {
    uint64_t bytes;
    const char* text;
  };
  for (const Row& row :
       {Row{0, "0 bytes"}, Row{999, "999 bytes"}, Row{1000, "1.0 kB"}, Row{1049, "1.0 kB"}, Row{1050, "1.1 kB"},
        Row{999949, "999.9 kB"}, Row{999950, "1.0 MB"}, Row{1234567890123, "1.2 TB"}, Row{UINT64_MAX, "18.4 EB"}}) {
    EXPECT_EQ(byteText(row.bytes), row.text) << row.bytes;
  }
}

// The test program, started with `socket` as descriptor 3 and the variables
// systemd sets; `pidOffset` makes LISTEN_PID name another process.
struct Activated {
  pid_t pid = -1;
  int out = -1;  // the child's stdout
  std::string firstLine() {
    std::string line;
    char c = 0;
    pollfd ready{out, POLLIN, 0};
    while (::poll(&ready, 1, 10000) == 1 && ::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  int exitCode() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Activated activate(int socket, bool withVariables, int pidOffset = 0) {
  int pipe[2];
  EXPECT_EQ(::pipe(pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe between fork and exec, but for the variables, which
    // name the child's own pid and so cannot be made before.
    ::dup2(pipe[1], STDOUT_FILENO);
    if (socket >= 0) ::dup2(socket, 3);
    if (socket == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
    char fds[] = "LISTEN_FDS=1";
    char pidText[64];
    std::snprintf(pidText, sizeof pidText, "LISTEN_PID=%d", static_cast<int>(::getpid()) + pidOffset);
    char* variables[] = {fds, pidText, nullptr};
    char* none[] = {nullptr};
    char* arguments[] = {const_cast<char*>(BRANTLOW_ACTIVATION_CHILD), nullptr};
    ::execve(arguments[0], arguments, withVariables ? variables : none);
    ::_exit(127);
  }
  ::close(pipe[1]);
  return {pid, pipe[0]};
}

int boundSocket(int type, uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (type == SOCK_STREAM) ::listen(fd, 1);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(SystemdTest, APassedUdpSocketIsServedAndTheVariablesAreGone) {
  uint16_t port = 0;
  const int passed = boundSocket(SOCK_DGRAM, port);
  Activated child = activate(passed, true);
  ::close(passed);
  ASSERT_EQ(child.firstLine(), "sockets 1");

  uint16_t clientPort = 0;
  const int client = boundSocket(SOCK_DGRAM, clientPort);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  ASSERT_EQ(::sendto(client, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server), 4);
  pollfd ready{client, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char answer[16] = {};
  sockaddr_in from{};
  socklen_t length = sizeof from;
  EXPECT_EQ(::recvfrom(client, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &length), 4);
  EXPECT_STREQ(answer, "ping");
  EXPECT_EQ(ntohs(from.sin_port), port) << "answered from the socket systemd bound";
  ::close(client);
  EXPECT_EQ(child.exitCode(), 0);
}

TEST(SystemdTest, AStreamSocketIsAnErrorAndOthersPidsOrNoVariablesAreNoActivation) {
  uint16_t port = 0;
  const int stream = boundSocket(SOCK_STREAM, port);
  Activated wrongKind = activate(stream, true);
  EXPECT_EQ(wrongKind.firstLine(),
            "error systemd passed descriptor 3, which is not a UDP socket: the socket unit must listen with "
            "ListenDatagram=");
  EXPECT_EQ(wrongKind.exitCode(), 1);

  Activated otherPid = activate(stream, true, 1);
  EXPECT_EQ(otherPid.firstLine(), "sockets 0") << "the variables were meant for another process";
  EXPECT_EQ(otherPid.exitCode(), 0);
  Activated none = activate(-1, false);
  EXPECT_EQ(none.firstLine(), "sockets 0");
  EXPECT_EQ(none.exitCode(), 0);
  ::close(stream);
}

TEST(SystemdTest, JournalFieldsTellOneMachinesStory) {
  JournalEntry refused;
  refused.kind = JournalEntry::Kind::Refused;
  refused.client = "10.0.0.7";
  refused.clientPort = 1069;
  refused.file = "boot\x1b[2J.img";
  refused.errorCode = 1;
  refused.errorText = "File not found";
  EXPECT_EQ(journalFields(refused),
            (std::vector<std::string>{
                "MESSAGE=refused RRQ of boot\\x1b[2J.img from 10.0.0.7:1069: ERROR 1 File not found", "PRIORITY=5",
                "SYSLOG_IDENTIFIER=brantlow", "CLIENT=10.0.0.7", "CLIENT_PORT=1069", "FILE=boot\\x1b[2J.img",
                "DIRECTION=download", "BYTES=0", "OUTCOME=refused", "ERROR=1", "ERROR_TEXT=File not found"}));

  JournalEntry sent;
  sent.client = "2001:db8::7";
  sent.clientPort = 2000;
  sent.file = "pxelinux.0";
  sent.bytes = 26112;
  std::vector<std::string> fields = journalFields(sent);
  EXPECT_EQ(fields.front(), "MESSAGE=sent pxelinux.0 to [2001:db8::7]:2000, 26.1 kB");
  EXPECT_EQ(fields.size(), 9u) << "no ERROR for a transfer that sent none";

  JournalEntry aborted = sent;
  aborted.kind = JournalEntry::Kind::Aborted;
  aborted.write = true;
  aborted.errorText = "Too many retries";
  EXPECT_EQ(journalFields(aborted).front(),
            "MESSAGE=upload of pxelinux.0 from [2001:db8::7]:2000 aborted after 26.1 kB: Too many retries");
}

TEST(SystemdTest, EntriesAreMadeFromTheRefusalsAndRowsTheServerReports) {
  Refusal refusal;
  refusal.client = "[2001:db8::7]:1069";
  refusal.write = true;
  refusal.file = "pxelinux.cfg/default";
  refusal.servedAs = "boot/cfg/default";
  refusal.code = 2;
  refusal.text = "Access violation";
  const std::vector<std::string> fields = journalFields(journalEntryOf(refusal));
  EXPECT_EQ(fields.front(),
            "MESSAGE=refused WRQ of pxelinux.cfg/default (as boot/cfg/default) from [2001:db8::7]:1069: ERROR 2 "
            "Access violation");
  for (const char* field :
       {"CLIENT=2001:db8::7", "CLIENT_PORT=1069", "DIRECTION=upload", "SERVED_AS=boot/cfg/default", "ERROR=2"}) {
    EXPECT_NE(std::find(fields.begin(), fields.end(), field), fields.end()) << field;
  }

  TransferRow row;
  row.cells = {"Abort", "10.0.0.7", "/srv/tftp/big.img", "Bin-Snd", "10:00:00 ", "Too many retries"};
  row.clientPort = 2000;
  row.running = false;
  row.bytes = 4096;
  row.errorCode = 0;
  const JournalEntry aborted = journalEntryOf(row);
  EXPECT_EQ(journalFields(aborted).front(),
            "MESSAGE=download of /srv/tftp/big.img to 10.0.0.7:2000 aborted after 4.1 kB: Too many retries");
  EXPECT_EQ(aborted.errorCode, 0);
  row.cells[Status] = "Complete";
  row.cells[Mode] = "Asc-Rcv";
  row.errorCode = -1;
  EXPECT_EQ(journalFields(journalEntryOf(row)).front(),
            "MESSAGE=received /srv/tftp/big.img from 10.0.0.7:2000, 4.1 kB");
}

TEST(SystemdTest, TheJournalIsWrittenOnlyWhenStderrIsItsStream) {
  struct stat info {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &info), 0);
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(JournalLines().active());
  const std::string ours = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  ::setenv("JOURNAL_STREAM", ours.c_str(), 1);
  EXPECT_TRUE(JournalLines().active());
  ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1)).c_str(), 1);
  EXPECT_FALSE(JournalLines().active()) << "stderr was sent elsewhere since systemd connected it";
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace brantlow::systemd
