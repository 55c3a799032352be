// What a hostile or merely unlucky network sends: stray ERRORs, repeated
// requests, option values out of range and block numbers around the wrap,
// fed to the dispatcher directly so that any sender and any state can be had.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "platform/log.h"
#include "settings/settings.h"
#include "tests/support/dispatcher_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::ipv4Address;

using Sent = std::vector<std::string>;

class HostileTest : public test::DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    root.write("a.txt", std::string(1000, 'a'));
  }
  test::FakeClock clock;
  const sockaddr_in client = ipv4Address("127.0.0.1", 40000);
};

TEST_F(HostileTest, AnErrorIsNeverAnsweredWhileOtherStrayPacketsAre) {
  // From a stranger, from the server's own kind of port, and from the client
  // of a finished transfer: an ERROR gets no answer, so that two servers
  // cannot answer each other's for ever.
  ASSERT_EQ(deliver(client, test::rrq("a.txt", "octet", {{"blksize", "1000"}})), Sent{"OACK blksize=1000"});
  ASSERT_EQ(deliver(client, test::ackPacket(0)), Sent{"DATA 1 (1000 bytes)"});
  ASSERT_EQ(deliver(client, test::ackPacket(1)), Sent{"DATA 2 (0 bytes)"});
  ASSERT_EQ(deliver(client, test::ackPacket(2)), Sent{});
  for (const sockaddr_in& from : {client, ipv4Address("127.0.0.1", 69), ipv4Address("10.1.2.3", 6969)}) {
    EXPECT_EQ(deliver(from, test::errorPacket(0, "No WRQ or RRQ received")), Sent{});
    EXPECT_EQ(deliver(from, test::errorPacket(5, "")), Sent{});
    EXPECT_EQ(deliver(from, std::string("\0\5", 2)), Sent{});
    EXPECT_EQ(deliver(from, test::ackPacket(1)), Sent{"ERROR 0 No WRQ or RRQ received"});
    EXPECT_EQ(deliver(from, test::dataPacket(1, "x")), Sent{"ERROR 0 No WRQ or RRQ received"});
  }
  EXPECT_EQ(TransferMonitor::instance().row(0).cells[Status], "Complete");
}

TEST_F(HostileTest, ARepeatedRequestResendsTheFirstAnswerUntilItIsAnswered) {
  root.write("short.txt", "short");
  struct Case {
    const char* name;
    std::string request;
    std::string first;      // the first answer, sent again for the repeat
    std::string answer;     // the client's answer to it
    std::string following;  // what that answer brings
  };
  const Case cases[] = {
      {"read", test::rrq("a.txt"), "DATA 1 (512 bytes)", test::ackPacket(1), "DATA 2 (488 bytes)"},
      {"read of one block", test::rrq("short.txt"), "DATA 1 (5 bytes)", test::ackPacket(0), ""},
      {"read with options", test::rrq("a.txt", "octet", {{"tsize", "0"}}), "OACK tsize=1000", test::ackPacket(0),
       "DATA 1 (512 bytes)"},
      {"write", test::wrq("up.bin"), "ACK 0", test::dataPacket(1, std::string(512, 'u')), "ACK 1"},
      {"write with options", test::wrq("up.bin", "octet", {{"blksize", "600"}}), "OACK blksize=600",
       test::dataPacket(1, std::string(600, 'u')), "ACK 1"},
  };
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sockaddr_in from = ipv4Address("127.0.0.1", port++);
    ASSERT_EQ(deliver(from, c.request), Sent{c.first});
    const int row = TransferMonitor::instance().rowCount() - 1;
    // A copy right behind is the network's duplicate; a client that waited
    // for the answer gets it again.
    clock.advance(99);
    EXPECT_EQ(deliver(from, c.request), Sent{}) << "a copy right behind the request";
    clock.advance(150);
    EXPECT_EQ(deliver(from, c.request), Sent{c.first}) << "a repeat before any answer";
    clock.advance(1000);
    EXPECT_EQ(deliver(from, c.request), Sent{c.first}) << "and another";
    EXPECT_EQ(TransferMonitor::instance().rowCount(), row + 1) << "no second row";
    if (c.following.empty()) {
      // An ACK of another block answers nothing: the repeat is still resent.
      EXPECT_EQ(deliver(from, c.answer), Sent{});
      EXPECT_EQ(deliver(from, c.request), Sent{c.first});
      continue;
    }
    EXPECT_EQ(deliver(from, c.answer), Sent{c.following});
    EXPECT_EQ(deliver(from, c.request), Sent{}) << "once answered, a late repeat is dropped";
    // Any other request from the same address and port is dropped too: an
    // ERROR there would end the transfer of whoever owns it.
    EXPECT_EQ(deliver(from, test::rrq("short.txt")), Sent{});
    EXPECT_EQ(deliver(from, c.request + std::string(1, '\0')), Sent{});
    EXPECT_EQ(TransferMonitor::instance().row(row).cells[Status], c.request[1] == RRQ ? "Putting" : "Getting");
  }
}

TEST_F(HostileTest, AClientThatStartsAgainAfterATimeoutIsServedAnew) {
  struct Case {
    const char* name;
    std::string request;
    std::string first;   // the first answer
    std::string answer;  // the client's answer to it
    std::string resent;  // what the timer sends after that
  };
  const Case cases[] = {
      {"read", test::rrq("a.txt"), "DATA 1 (512 bytes)", test::ackPacket(1), "DATA 2 (488 bytes)"},
      {"read with options", test::rrq("a.txt", "octet", {{"tsize", "0"}}), "OACK tsize=1000", test::ackPacket(0),
       "DATA 1 (512 bytes)"},
      {"write", test::wrq("up.bin"), "ACK 0", test::dataPacket(1, std::string(512, 'u')), "ACK 1"},
  };
  auto expire = [this] {
    clock.advance(30'000);
    sender.clear();
    runDueTimers();
    Sent sent;
    for (const std::string& packet : sender.sentBytes()) sent.push_back(test::describe(packet));
    return sent;
  };
  uint16_t port = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sockaddr_in from = ipv4Address("127.0.0.1", port++);
    ASSERT_EQ(deliver(from, c.request), Sent{c.first});
    const int row = TransferMonitor::instance().rowCount() - 1;
    deliver(from, c.answer);
    ASSERT_EQ(expire(), Sent{c.resent});
    // A datagram from the client after the timeout: it is still there, and
    // its repeat is the network's.
    EXPECT_EQ(deliver(from, test::ackPacket(9999)), Sent{});
    EXPECT_EQ(deliver(from, c.request), Sent{});
    ASSERT_EQ(expire(), Sent{c.resent});
    // Silent since the timeout, then the same request again: started anew.
    EXPECT_EQ(deliver(from, c.request), Sent{c.first});
    EXPECT_EQ(TransferMonitor::instance().row(row).cells[Status], "Abort");
    EXPECT_EQ(TransferMonitor::instance().row(row).cells[Elapsed], "Restarted by the client");
    EXPECT_EQ(TransferMonitor::instance().row(row + 1).cells[Status], c.request[1] == RRQ ? "Putting" : "Getting");
    EXPECT_EQ(TransferMonitor::instance().rowCount(), row + 2);
    deliver(from, test::errorPacket(0, "done"));
  }
  EXPECT_FALSE(root.exists("up.bin")) << "the abandoned upload left nothing";
  EXPECT_TRUE(test::allSlotsFree());
}

TEST_F(HostileTest, EveryRefusedRequestIsReportedWithWhatItAsked) {
  std::vector<Refusal> heard;
  TransferMonitor::instance().setRefusalListener([&heard](const Refusal& refusal) { heard.push_back(refusal); });
  struct Case {
    std::string request;
    bool write;
    const char* file;
    const char* mode;
    const char* options;
    uint16_t code;
    const char* text;
  };
  root.write("there.txt", "x");
  serverSettings().OverwriteFile = 0;
  normaliseSettings(NormaliseForm::StartUp);
  const Case cases[] = {
      {test::rrq("missing.txt", "octet", {{"blksize", "1428"}, {"tsize", "0"}}), false, "missing.txt", "octet",
       "blksize=1428 tsize=0", 1, "File not found"},
      {test::wrq("there.txt"), true, "there.txt", "octet", "", 6, "File already exists"},
      {test::rrq("a.txt", "mail"), false, "a.txt", "mail", "", 4, "Mode not netascii or octet"},
      {test::wrq("../up.txt"), true, "../up.txt", "octet", "", 2, "Access violation"},
      {test::rrq("caf\xe9.txt", "OCTET"), false, "caf\xc3\xa9.txt", "OCTET", "", 1, "File not found"},
  };
  uint16_t port = 44000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    heard.clear();
    ASSERT_EQ(deliver(ipv4Address("127.0.0.1", port), c.request).size(), 1u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].client, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(heard[0].write, c.write);
    EXPECT_EQ(heard[0].file, c.file);
    EXPECT_EQ(heard[0].mode, c.mode);
    EXPECT_EQ(heard[0].options, c.options);
    EXPECT_EQ(heard[0].code, c.code);
    EXPECT_EQ(heard[0].text, c.text);
    ++port;
  }
  // Refused before a slot: a port that is busy, dropped without an answer;
  // a table that is full.
  heard.clear();
  ASSERT_EQ(deliver(client, test::rrq("a.txt")), Sent{"DATA 1 (512 bytes)"});
  EXPECT_EQ(deliver(client, test::rrq("there.txt")), Sent{});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].text, "Connection already active on this port");
  EXPECT_FALSE(heard[0].answered);
  EXPECT_EQ(refusalOutcome(heard[0]), "dropped: Connection already active on this port");
  // A transfer, a repeat of its request and strays are no refusals.
  heard.clear();
  deliver(client, test::rrq("a.txt"));
  deliver(client, test::ackPacket(1));
  deliver(ipv4Address("127.0.0.1", 45000), test::ackPacket(1));
  EXPECT_TRUE(heard.empty());
  for (int i = 1; i < processEngine().slots().limit(); ++i) {
    deliver(ipv4Address("127.0.0.2", static_cast<uint16_t>(46000 + i)), test::rrq("a.txt"));
  }
  deliver(ipv4Address("127.0.0.2", 47000), test::wrq("new.txt", "netascii"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].text, "Exceeded number of connections");
  EXPECT_TRUE(heard[0].write);
  EXPECT_EQ(heard[0].mode, "netascii");
}

TEST_F(HostileTest, ALoggedNameIsCutWithHowLongItWas) {
  std::vector<Refusal> heard;
  TransferMonitor::instance().setRefusalListener([&heard](const Refusal& refusal) { heard.push_back(refusal); });
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string requested;
    std::string logged;
  };
  const Case cases[] = {
      {"256 characters, whole", std::string(256, 'n'), std::string(256, 'n')},
      {"4,080 control bytes", std::string(4080, '\x01'), std::string(256, '\x01') + ellipsis + "(4080 bytes)"},
      {"characters of two bytes, counted as characters", std::string(600, '\xe9'),
       [&] {
         std::string cut;
         for (int i = 0; i < 256; ++i) cut += "\xc3\xa9";
         return cut + ellipsis + "(600 bytes)";
       }()},
  };
  uint16_t port = 49000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    deliver(ipv4Address("127.0.0.1", port++), test::rrq(c.requested, std::string(300, 'm')));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].file, c.logged);
    EXPECT_EQ(heard[0].mode, std::string(256, 'm') + ellipsis + "(300 bytes)");
  }
}

std::vector<std::string> g_logged;
void keepLogged(std::string_view message) { g_logged.emplace_back(message); }

TEST_F(HostileTest, WithoutDescriptorsTheServerSaysItIsOutOfResources) {
  root.write("there.txt", "x");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(test::openDescriptors() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Every descriptor taken, as a flood of transfers would take them.
  std::vector<int> taken;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
  g_logged.clear();
  platform::setLogSink(keepLogged);
  const std::string said = "ERROR 0 Server out of resources: too many open files";
  EXPECT_EQ(deliver(client, test::rrq("a.txt")), Sent{said});
  EXPECT_EQ(deliver(ipv4Address("127.0.0.1", 40001), test::wrq("new.bin")), Sent{said});
  EXPECT_EQ(deliver(ipv4Address("127.0.0.1", 40002), test::wrq("there.txt")), Sent{said});
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  platform::setLogSink(nullptr);
  ASSERT_EQ(g_logged.size(), 1u) << "one line, however many refusals";
  EXPECT_EQ(g_logged[0].rfind("every file descriptor is in use (at most " + std::to_string(lowered.rlim_cur) + ")", 0),
            0u)
      << g_logged[0];
  // A missing file is still one, and with descriptors again all is served.
  EXPECT_EQ(deliver(client, test::rrq("missing.txt")), Sent{"ERROR 1 File not found"});
  EXPECT_EQ(deliver(client, test::rrq("a.txt")), Sent{"DATA 1 (512 bytes)"});
  EXPECT_FALSE(root.exists("new.bin"));
}

// Every rule of the table with MaxConnections in place of 20.
class TableSizeTest : public HostileTest, public ::testing::WithParamInterface<int> {};

TEST_P(TableSizeTest, EveryRuleOfTheTableHoldsWithItsSize) {
  const int n = GetParam();
  stopServer();
  freeBuffers();
  serverSettings().MaxConnections = static_cast<uint32_t>(n);
  allocateBuffers();
  EXPECT_EQ(processEngine().slots().limit(), n);
  auto from = [](int i) {
    return ipv4Address(i % 2 == 0 ? "127.0.0.3" : "127.0.0.4", static_cast<uint16_t>(10000 + i));
  };
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(deliver(from(i), test::rrq("a.txt")), Sent{"DATA 1 (512 bytes)"}) << "request " << i;
  }
  {
    EngineGuard guard;
    EXPECT_EQ(processEngine().slots().highWaterMark(), n);
    for (int slot = 0; slot < n; slot += std::max(1, n / 7)) {
      EXPECT_EQ(processEngine().slots().connection(slot).timerId, slot + 1);
      EXPECT_EQ(slotOfClient(processEngine(), from(slot)), slot);
      EXPECT_TRUE(retransmitTimers().armed(slot + 1));
    }
  }
  EXPECT_EQ(deliver(from(n), test::rrq("a.txt")), Sent{"ERROR 0 Exceeded number of connections"});
  // The mark has reached N: a stranger's ACK meets a full table too.
  EXPECT_EQ(deliver(from(n + 1), test::ackPacket(1)), Sent{"ERROR 0 Exceeded number of connections"});
  if (n < 2) return;
  // Two freed slots: the lowest is taken first, and the mark stays.
  const int low = n / 3;
  const int high = n - 1;
  deliver(from(high), test::errorPacket(0, "bye"));
  deliver(from(low), test::errorPacket(0, "bye"));
  ASSERT_EQ(deliver(from(n + 2), test::rrq("a.txt")), Sent{"DATA 1 (512 bytes)"});
  ASSERT_EQ(deliver(from(n + 3), test::rrq("a.txt")), Sent{"DATA 1 (512 bytes)"});
  EngineGuard guard;
  EXPECT_EQ(slotOfClient(processEngine(), from(n + 2)), low);
  EXPECT_EQ(slotOfClient(processEngine(), from(n + 3)), high);
  EXPECT_EQ(slotOfClient(processEngine(), from(low)), kNoSlot);
  EXPECT_EQ(processEngine().slots().highWaterMark(), n);
  EXPECT_EQ(processEngine().slots().inUseCount(), n);
  // Each row names its slot.
  EXPECT_EQ(TransferMonitor::instance().row(n).slot, low);
  EXPECT_EQ(TransferMonitor::instance().row(n + 1).slot, high);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TableSizeTest, ::testing::Values(1, 2, 3, 20, 100, 1024));

TEST_F(HostileTest, ATimeoutOutsideOneTo255SecondsIsNeitherAcknowledgedNorUsed) {
  struct Case {
    const char* name;
    test::Options options;
    const char* answer;
    int32_t timeoutMs;
  };
  const Case cases[] = {
      {"1", {{"timeout", "1"}}, "OACK timeout=1", 1000},
      {"255", {{"timeout", "255"}}, "OACK timeout=255", 255000},
      {"256", {{"timeout", "256"}}, "DATA 1 (512 bytes)", 30000},
      {"0", {{"timeout", "0"}}, "DATA 1 (512 bytes)", 30000},
      {"-1", {{"timeout", "-1"}}, "DATA 1 (512 bytes)", 30000},
      {"2147483, which held a slot for weeks", {{"timeout", "2147483"}}, "DATA 1 (512 bytes)", 30000},
      {"thirty digits", {{"timeout", std::string(30, '9')}}, "DATA 1 (512 bytes)", 30000},
      {"out of range, then in", {{"timeout", "300"}, {"timeout", "5"}}, "OACK timeout=5", 5000},
      {"in range, then out", {{"timeout", "5"}, {"timeout", "300"}}, "DATA 1 (512 bytes)", 30000},
      {"out of range beside tsize", {{"timeout", "0"}, {"tsize", "0"}}, "OACK tsize=1000", 30000},
  };
  uint16_t port = 42000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sockaddr_in from = ipv4Address("127.0.0.1", port++);
    EXPECT_EQ(deliver(from, test::rrq("a.txt", "octet", c.options)), Sent{c.answer});
    EngineGuard guard;
    const int slot = slotOfClient(processEngine(), from);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(processEngine().slots().connection(slot).timeoutMs, c.timeoutMs);
  }
}

TEST_F(HostileTest, UploadBlockNumbersAreComparedOnACircle) {
  struct Case {
    uint16_t expected;
    uint16_t received;
    const char* answer;
  };
  const Case cases[] = {
      {0, 65535, "ACK 65535"},  // the repeat of the block before the wrap
      {0, 0, "ACK 0"},
      {0, 65534, "ERROR 0 Block # < Next Block - 1"},
      {0, 32768, "ERROR 0 Block # < Next Block - 1"},  // the farthest behind
      {0, 32767, "ERROR 0 Block # > Next Block"},
      {0, 1, "ERROR 0 Block # > Next Block"},
      {1, 0, "ACK 0"},
      {1, 65535, "ERROR 0 Block # < Next Block - 1"},
      {100, 99, "ACK 99"},
      {100, 98, "ERROR 0 Block # < Next Block - 1"},
      {100, 101, "ERROR 0 Block # > Next Block"},
      {40000, 7232, "ERROR 0 Block # < Next Block - 1"},
      {40000, 7231, "ERROR 0 Block # > Next Block"},
  };
  uint16_t port = 43000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expected) + " expected, " + std::to_string(c.received) + " received");
    const sockaddr_in from = ipv4Address("127.0.0.1", port++);
    ASSERT_EQ(deliver(from, test::wrq("circle.bin")), Sent{"ACK 0"});
    {
      EngineGuard guard;
      processEngine().slots().connection(slotOfClient(processEngine(), from)).blockNumber = c.expected;
    }
    EXPECT_EQ(deliver(from, test::dataPacket(c.received, std::string(512, 'c'))), Sent{c.answer});
    deliver(from, test::errorPacket(0, "done"));
  }
}

TEST_F(HostileTest, ByteCountsGoOnPastFourGiB) {
  // Transfers far into files of more than 4 GiB: the last blocks are real,
  // the bytes before them set where they would stand.
  constexpr uint64_t kFar = 5'000'000'000;
  auto movedSoFar = [this](const sockaddr_in& from, uint64_t bytes) {
    EngineGuard guard;
    processEngine().slots().connection(slotOfClient(processEngine(), from)).totalBytes += bytes;
  };
  const sockaddr_in reader = ipv4Address("127.0.0.1", 48000);
  ASSERT_EQ(deliver(reader, test::rrq("a.txt")), Sent{"DATA 1 (512 bytes)"});
  movedSoFar(reader, kFar);
  ASSERT_EQ(deliver(reader, test::ackPacket(1)), Sent{"DATA 2 (488 bytes)"});
  EXPECT_EQ(transferProgress(0), kFar + 1000);
  ASSERT_EQ(deliver(reader, test::ackPacket(2)), Sent{});
  const sockaddr_in writer = ipv4Address("127.0.0.1", 48001);
  ASSERT_EQ(deliver(writer, test::wrq("big.bin")), Sent{"ACK 0"});
  movedSoFar(writer, kFar);
  ASSERT_EQ(deliver(writer, test::dataPacket(1, "tail")), Sent{"ACK 1"});

  TransferMonitor& monitor = TransferMonitor::instance();
  EXPECT_NE(monitor.row(0).cells[Elapsed].find(", 5000001000 bytes"), std::string::npos)
      << monitor.row(0).cells[Elapsed];
  EXPECT_NE(monitor.row(1).cells[Elapsed].find(", 5000000004 bytes"), std::string::npos)
      << monitor.row(1).cells[Elapsed];
  const Statistics counts = statistics();
  EXPECT_EQ(counts.bytesSent, kFar + 1000);
  EXPECT_EQ(counts.bytesReceived, kFar + 4);
}

}  // namespace
}  // namespace brantlow
