// The TFTP clients of the distribution against `brantlow --headless`: whole
// files in both directions, byte for byte, and the rows that the server
// prints for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/clients/child_process.h"
#include "tests/support/headless_process.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {
namespace {

enum class Mode { Octet, Netascii };
enum class Direction { Get, Put };

struct Invocation {
  std::vector<std::string> argv;
  std::string input;  // for clients driven through their prompt
};

using CommandFunction = Invocation (*)(Direction, const std::string& port, const std::string& remote,
                                       const std::string& local);

struct ClientCase {
  const char* name;
  Mode mode;
  Direction direction;
  CommandFunction command;
  // In netascii mode: true when the client turns the wire's CR LF and CR NUL
  // into its local LF and CR both ways, false when it moves the bytes as they
  // are (curl).
  bool convertsText;
};

Invocation curlCommand(Direction direction, const std::string& url, const std::string& local,
                       std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (direction == Direction::Get) {
    argv.insert(argv.end(), {"-o", local, url});
  } else {
    argv.insert(argv.end(), {"-T", local, url});
  }
  return {argv, ""};
}

std::string curlUrl(const std::string& port, const std::string& remote) {
  return "tftp://127.0.0.1:" + port + "/" + remote;
}

Invocation curlOctet(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return curlCommand(d, curlUrl(port, remote), local);
}
Invocation curlBlksize(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return curlCommand(d, curlUrl(port, remote), local, {"--tftp-blksize", "1428"});
}
Invocation curlNetascii(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return curlCommand(d, curlUrl(port, remote) + ";mode=netascii", local);
}

Invocation tftpHpa(const char* mode, Direction d, const std::string& port, const std::string& remote,
                   const std::string& local) {
  std::vector<std::string> argv = {"tftp", "-m", mode, "127.0.0.1", port, "-c"};
  if (d == Direction::Get) {
    argv.insert(argv.end(), {"get", remote, local});
  } else {
    argv.insert(argv.end(), {"put", local, remote});
  }
  return {argv, ""};
}
Invocation tftpBinary(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return tftpHpa("binary", d, port, remote, local);
}
Invocation tftpAscii(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return tftpHpa("ascii", d, port, remote, local);
}

Invocation atftpOptions(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return {{"atftp", d == Direction::Get ? "-g" : "-p", "-r", remote, "-l", local, "--option", "blksize 1428",
           "--option", "tsize 0", "127.0.0.1", port},
          ""};
}
Invocation atftpWindow(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return {{"atftp", d == Direction::Get ? "-g" : "-p", "-r", remote, "-l", local, "--option", "blksize 1428",
           "--option", "windowsize 16", "127.0.0.1", port},
          ""};
}
// atftp picks the mode only at its prompt.
Invocation atftpNetascii(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  std::string command = d == Direction::Get ? "get " + remote + " " + local : "put " + local + " " + remote;
  return {{"atftp", "127.0.0.1", port}, "mode netascii\n" + command + "\nquit\n"};
}

Invocation busyboxTftp(Direction d, const std::string& port, const std::string& remote, const std::string& local) {
  return {{"busybox", "tftp", d == Direction::Get ? "-g" : "-p", "-r", remote, "-l", local, "-b", "1428", "127.0.0.1",
           port},
          ""};
}

const ClientCase kCases[] = {
    {"CurlGet", Mode::Octet, Direction::Get, curlOctet, false},
    {"CurlPut", Mode::Octet, Direction::Put, curlOctet, false},
    {"CurlBlksizeGet", Mode::Octet, Direction::Get, curlBlksize, false},
    {"CurlBlksizePut", Mode::Octet, Direction::Put, curlBlksize, false},
    {"CurlNetasciiGet", Mode::Netascii, Direction::Get, curlNetascii, false},
    {"CurlNetasciiPut", Mode::Netascii, Direction::Put, curlNetascii, false},
    {"TftpHpaBinaryGet", Mode::Octet, Direction::Get, tftpBinary, false},
    {"TftpHpaBinaryPut", Mode::Octet, Direction::Put, tftpBinary, false},
    {"TftpHpaAsciiGet", Mode::Netascii, Direction::Get, tftpAscii, true},
    {"TftpHpaAsciiPut", Mode::Netascii, Direction::Put, tftpAscii, true},
    {"AtftpOptionsGet", Mode::Octet, Direction::Get, atftpOptions, false},
    {"AtftpOptionsPut", Mode::Octet, Direction::Put, atftpOptions, false},
    {"AtftpWindowGet", Mode::Octet, Direction::Get, atftpWindow, false},
    {"AtftpWindowPut", Mode::Octet, Direction::Put, atftpWindow, false},
    {"AtftpNetasciiGet", Mode::Netascii, Direction::Get, atftpNetascii, true},
    {"AtftpNetasciiPut", Mode::Netascii, Direction::Put, atftpNetascii, true},
    {"BusyboxGet", Mode::Octet, Direction::Get, busyboxTftp, false},
    {"BusyboxPut", Mode::Octet, Direction::Put, busyboxTftp, false},
};

std::string binaryContent() {
  // Several MiB and not a whole number of blocks of any size in use.
  std::string content(4 * 1024 * 1024 + 1234, '\0');
  uint32_t state = 0x9E3779B9u;
  for (char& byte : content) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return content;
}

// LF, CR LF and lone CRs, spread so that converted pairs fall on block
// boundaries too, ending with a lone CR.
std::string textContent() {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "line " + std::to_string(i) + "\n";
    if (i % 3 == 1) text += "dos line " + std::to_string(i) + "\r\n";
    if (i % 5 == 2) text += "lone\rcarriage return " + std::to_string(i) + "\n";
    if (i % 7 == 3) text += "\r\r\n\n";
  }
  return text + "tail\r";
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What must be where after the transfer: the file at its destination, and the
// byte count of the row, which counts bytes on the wire.
struct Expected {
  std::string destination;
  size_t wireBytes;
};

Expected expectedOutcome(const ClientCase& c, const std::string& original) {
  if (c.mode == Mode::Octet) return {original, original.size()};
  if (c.direction == Direction::Get) {
    std::string wire = toNetascii(original);
    return {c.convertsText ? original : wire, wire.size()};
  }
  // The server decodes whatever the client sent: CR LF to LF, CR NUL to CR,
  // and a CR before any other byte is dropped.
  std::string wire = c.convertsText ? toNetascii(original) : original;
  return {fromNetascii(wire), wire.size()};
}

// Names the case in test listings instead of its bytes.
void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.name; }

class ClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientTest, MovesFilesByteForByte) {
  const ClientCase& c = GetParam();
  TempDir root, work, config;
  HeadlessProcess server(
      {"--headless", "--registry", config.file("registry.reg"), "--port", "0", "--root", root.path().string()});
  const uint16_t serverPort = server.waitForPort();
  ASSERT_NE(serverPort, 0) << server.transcript();
  const std::string port = std::to_string(serverPort);

  struct File {
    const char* name;
    std::string content;
  };
  std::vector<File> files = {{"text.txt", textContent()}};
  if (c.mode == Mode::Octet) files.insert(files.begin(), {"image.bin", binaryContent()});

  const bool get = c.direction == Direction::Get;
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    const std::string remote = std::string(get ? "served-" : "sent-") + file.name;
    const std::string local = std::string("local-") + file.name;
    if (get) {
      root.write(remote, file.content);
    } else {
      writeFile(work.file(local), file.content);
    }
    Invocation invocation = c.command(c.direction, port, remote, local);
    ClientRun run = runProgram(invocation.argv, work.path().string(), invocation.input, 120'000);
    ASSERT_TRUE(run.started) << run.output << " (scripts/install-deps.sh test installs the clients)";
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    Expected expected = expectedOutcome(c, file.content);
    std::string arrived = get ? readFile(work.file(local)) : root.read(remote);
    EXPECT_EQ(arrived.size(), expected.destination.size());
    EXPECT_TRUE(arrived == expected.destination) << "the content differs";

    // The row goes from "Putting" (the server sends) or "Getting" to
    // "Complete" with the wire's byte count.
    // Fields of a row line: "row", the index, then the six cells.
    std::vector<std::vector<std::string>> lines;
    auto completed = [&] {
      server.collect(20);
      lines.clear();
      for (const std::vector<std::string>& row : rowLines(server.out())) {
        if (row.size() == 8 && endsWith(row[4], "/" + remote)) lines.push_back(row);
      }
      return !lines.empty() && lines.back()[2] == "Complete";
    };
    ASSERT_TRUE(eventually(completed, 20'000)) << server.transcript();
    EXPECT_EQ(lines.front()[2], get ? "Putting" : "Getting");
    EXPECT_EQ(lines.front()[3], "127.0.0.1");
    std::string mode = std::string(c.mode == Mode::Octet ? "Bin-" : "Asc-") + (get ? "Snd" : "Rcv");
    EXPECT_EQ(lines.back()[5], mode);
    EXPECT_TRUE(endsWith(lines.back()[7], ", " + std::to_string(expected.wireBytes) + " bytes")) << lines.back()[7];
    for (const auto& row : lines) EXPECT_EQ(row[1], lines.front()[1]);
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0) << server.transcript();
}

// One whole file each way per case, through `port`: each client exits 0 and
// the file arrives byte for byte. `prefix` names the files of one test.
struct EachWay {
  const char* name;
  Direction direction;
  CommandFunction command;
};

void moveEachWay(const std::vector<EachWay>& cases, const std::string& port, const TempDir& root, const TempDir& work,
                 const std::string& content, const std::string& prefix) {
  int index = 0;
  for (const EachWay& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string remote = prefix + std::to_string(index) + ".bin";
    const std::string local = "local-" + std::to_string(index++) + ".bin";
    const bool get = c.direction == Direction::Get;
    if (get) {
      root.write(remote, content);
    } else {
      writeFile(work.file(local), content);
    }
    Invocation invocation = c.command(c.direction, port, remote, local);
    ClientRun run = runProgram(invocation.argv, work.path().string(), invocation.input, 60'000);
    ASSERT_TRUE(run.started) << run.output;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE((get ? readFile(work.file(local)) : root.read(remote)) == content) << "the content differs";
  }
}

// A network that duplicates datagrams, or a client that resends its request
// when the first answer is late, hands the server the request twice: the
// transfer goes on, for clients that give up on any ERROR.
TEST(DuplicatedRequestTest, ClientsCompleteWhenEveryRequestArrivesTwice) {
  TempDir root, work, config;
  HeadlessProcess server(
      {"--headless", "--registry", config.file("registry.reg"), "--port", "0", "--root", root.path().string()});
  const uint16_t serverPort = server.waitForPort();
  ASSERT_NE(serverPort, 0) << server.transcript();
  RelayFaults faults;
  faults.drop = faults.duplicate = faults.delay = 0;
  faults.duplicateRequests = true;
  LossyRelay relay(serverPort, faults);
  const std::string port = std::to_string(relay.port());
  const std::string content = binaryContent().substr(0, 300'000);
  moveEachWay({{"curl get", Direction::Get, curlOctet},
               {"curl put", Direction::Put, curlBlksize},
               {"tftp-hpa get", Direction::Get, tftpBinary},
               {"tftp-hpa put", Direction::Put, tftpBinary},
               {"atftp get", Direction::Get, atftpOptions},
               {"atftp put", Direction::Put, atftpOptions}},
              port, root, work, content, "twice-");
  EXPECT_GE(relay.counts(0).duplicated, 6u);
  EXPECT_EQ(countOf(server.out(), "\tAbort\t"), 0) << server.transcript();
}

// The same clients over ::1: the one dual-stack socket serves them as it
// serves IPv4, and the rows show the client as ::1.
TEST(Ipv6ClientTest, CurlTftpHpaAndBusyboxMoveFilesOverIpv6) {
  TempDir root, work, config;
  HeadlessProcess server(
      {"--headless", "--registry", config.file("registry.reg"), "--port", "0", "--root", root.path().string()});
  const uint16_t serverPort = server.waitForPort();
  ASSERT_NE(serverPort, 0) << server.transcript();
  const std::string port = std::to_string(serverPort);
  const std::string content = binaryContent().substr(0, 700'000);
  moveEachWay({{"curl get", Direction::Get,
                [](Direction, const std::string& p, const std::string& r, const std::string& l) {
                  return Invocation{{"curl", "-sS", "--max-time", "60", "-o", l, "tftp://[::1]:" + p + "/" + r}, ""};
                }},
               {"curl put", Direction::Put,
                [](Direction, const std::string& p, const std::string& r, const std::string& l) {
                  return Invocation{{"curl", "-sS", "--max-time", "60", "--tftp-blksize", "1428", "-T", l,
                                     "tftp://[::1]:" + p + "/" + r},
                                    ""};
                }},
               {"tftp-hpa get", Direction::Get,
                [](Direction, const std::string& p, const std::string& r, const std::string& l) {
                  return Invocation{{"tftp", "-6", "-m", "binary", "::1", p, "-c", "get", r, l}, ""};
                }},
               {"tftp-hpa put", Direction::Put,
                [](Direction, const std::string& p, const std::string& r, const std::string& l) {
                  return Invocation{{"tftp", "-6", "-m", "binary", "::1", p, "-c", "put", l, r}, ""};
                }},
               {"busybox get", Direction::Get,
                [](Direction, const std::string& p, const std::string& r, const std::string& l) {
                  return Invocation{{"busybox", "tftp", "-g", "-r", r, "-l", l, "-b", "1428", "::1", p}, ""};
                }},
               {"busybox put", Direction::Put,
                [](Direction, const std::string& p, const std::string& r, const std::string& l) {
                  return Invocation{{"busybox", "tftp", "-p", "-r", r, "-l", l, "::1", p}, ""};
                }}},
              port, root, work, content, "six-");
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0) << server.transcript();
  std::vector<std::vector<std::string>> rows = rowLines(server.out());
  ASSERT_EQ(rows.size(), 12u) << server.transcript();
  for (const std::vector<std::string>& row : rows) EXPECT_EQ(row[3], "::1");
  EXPECT_EQ(countOf(server.out(), "\tComplete\t"), 6);
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ClientCase>& param) { return param.param.name; });

}  // namespace
}  // namespace brantlow::test
