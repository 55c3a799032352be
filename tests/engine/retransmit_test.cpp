// Retransmission and abort: what a client sees on the wire when it falls
// silent, answers late, loses a packet, sends an ERROR, or the server stops
// under a running transfer. The timers run on a fake clock that each test
// moves; what they send crosses loopback as ever.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::ackPacket;
using test::dataPacket;
using test::describe;
using test::pattern;
using test::TftpPeer;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How long a check that nothing arrives waits. What an expiry sends is on
// loopback before the fixture returns.
constexpr int kQuietMs = 300;

struct Arrival {
  std::string datagram;
  int64_t atMs;  // on the fake clock, from the start of the collection
};

// Moves the fake clock from expiry to expiry and takes what each sends to
// `peer`, until an ERROR (included) or until no timer is armed.
std::vector<Arrival> collectUntilError(test::ServerFixture& server, TftpPeer& peer) {
  std::vector<Arrival> arrivals;
  const int64_t start = server.now();
  for (int i = 0; i < 50; ++i) {
    if (server.runNextTimer() < 0) break;
    auto datagram = peer.receive();
    if (!datagram) continue;  // another transfer's expiry
    arrivals.push_back({*datagram, server.now() - start});
    if (test::parsePacket(*datagram).opcode == ERROR) break;
  }
  return arrivals;
}

// What has come to `peer` already, up to an ERROR (included).
std::vector<std::string> receivedUntilError(TftpPeer& peer) {
  std::vector<std::string> received;
  for (int i = 0; i < 50; ++i) {
    auto datagram = peer.receive(kQuietMs);
    if (!datagram) break;
    received.push_back(*datagram);
    if (test::parsePacket(*datagram).opcode == ERROR) break;
  }
  return received;
}

void setMaxRetries(uint32_t retries) {
  serverSettings().MaxRetries = retries;
  useSettings(serverSettings());
}

bool rowShows(int index, const std::string& status, const std::string& elapsed) {
  TransferRow row = TransferMonitor::instance().row(index);
  return row.cells[Status] == status && row.cells[Elapsed] == elapsed;
}

// Every change of every row, in order.
class RowRecorder {
 public:
  RowRecorder() {
    TransferMonitor::instance().setListener([this](int index, const TransferRow& row) {
      std::lock_guard lock(mutex_);
      changes_.push_back({index, row.cells[Status], row.cells[Elapsed]});
    });
  }
  ~RowRecorder() { TransferMonitor::instance().setListener(nullptr); }
  struct Change {
    int index;
    std::string status;
    std::string elapsed;
  };
  std::vector<Change> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
};

bool isSendFailure(const std::string& text) {
  const std::string prefix = "send() failed: error ";
  return text.size() > prefix.size() + 1 && text.compare(0, prefix.size(), prefix) == 0 && text.back() == '\n' &&
         std::atoi(text.c_str() + prefix.size()) > 0;
}

// With TimeOut 1 a DATA packet is timed for 700 ms, an ACK first for the
// whole 1000 ms and then for 700 ms per resend.
class RetransmitTest : public ::testing::Test {
 protected:
  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 1; }, test::TimerClock::Fake};

  // Starts a transfer and takes it to the point where the server waits for
  // the client's answer to block 2 (download) or for DATA 2 (upload); returns
  // the packet that the server then repeats, as received.
  std::string midTransfer(TftpPeer& peer, bool upload, const std::string& name) {
    if (upload) {
      peer.send(test::wrq(name));
      EXPECT_EQ(describe(peer.receive().value_or("")), "ACK 0");
      peer.send(dataPacket(1, pattern(512)));
      std::string ack = peer.receive().value_or("");
      EXPECT_EQ(describe(ack), "ACK 1");
      return ack;
    }
    server.root().write(name, pattern(512 * 3 + 100));
    peer.send(test::rrq(name));
    EXPECT_EQ(describe(peer.receive().value_or("")), "DATA 1 (512 bytes)");
    peer.send(ackPacket(1));
    std::string data = peer.receive().value_or("");
    EXPECT_EQ(describe(data), "DATA 2 (512 bytes)");
    return data;
  }
};

TEST_F(RetransmitTest, SilentClientGetsResendsThenTooManyRetries) {
  struct Case {
    const char* name;
    bool upload;
    uint32_t maxRetries;
  };
  const Case cases[] = {
      {"download, defaults", false, 2},
      {"upload, defaults", true, 2},
      {"download, no retries", false, 0},
      {"upload, no retries", true, 0},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setMaxRetries(c.maxRetries);
    TftpPeer peer(server.port());
    std::string repeated = midTransfer(peer, c.upload, std::string("silent") + std::to_string(row));
    std::vector<Arrival> arrivals = collectUntilError(server, peer);

    ASSERT_EQ(arrivals.size(), c.maxRetries + 1);
    for (uint32_t i = 0; i < c.maxRetries; ++i) EXPECT_EQ(arrivals[i].datagram, repeated) << i;
    EXPECT_EQ(describe(arrivals.back().datagram), "ERROR 0 Too many retries");
    server.advance(10'000);
    EXPECT_TRUE(peer.drain(kQuietMs).empty()) << "nothing follows the ERROR";

    // The first wait of an upload is the whole timeout; every other is 300 ms
    // shorter.
    int64_t previous = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      EXPECT_EQ(arrivals[i].atMs - previous, c.upload && i == 0 ? 1000 : 700) << i;
      previous = arrivals[i].atMs;
    }

    EXPECT_TRUE(test::eventually([&] { return rowShows(row, "Abort", "Too many retries"); }));
    EXPECT_TRUE(test::allSlotsFree());
    ++row;
  }
  Statistics stats = statistics();
  EXPECT_EQ(stats.filesSent + stats.filesReceived + stats.bytesSent + stats.bytesReceived, 0u);
}

// A client that is there but loses every resend of a block, far more than
// MaxRetries of them, while it repeats its ACK: each of its packets starts
// the count again, so the transfer waits for it. In lock step the repeated
// ACK sends nothing early; in a window the first repeat sends the window
// again at once, and later ones only keep the transfer alive.
TEST_F(RetransmitTest, AClientThatKeepsSendingIsNeverGivenUp) {
  struct Case {
    const char* name;
    test::Options options;
    uint16_t ack;        // the client's last ACK, which it repeats
    const char* resent;  // what each expiry sends, lost on the way
    const char* atOnce;  // what the first repeat brings at once
  };
  const Case cases[] = {
      {"lock step", {}, 1, "DATA 2", ""},
      {"a window of 2", {{"windowsize", "2"}}, 0, "DATA 1 DATA 2", "DATA 1 DATA 2"},
  };
  setMaxRetries(2);
  const std::string content = pattern(512 * 3 + 10);
  // What arrives until the server falls quiet, described without sizes, and
  // its DATA by block number.
  std::map<uint16_t, std::string> blocks;
  auto arrivals = [&](TftpPeer& peer) {
    std::string text;
    for (const std::string& datagram : peer.drain(kQuietMs)) {
      const test::Packet p = test::parsePacket(datagram);
      if (p.opcode == DATA) blocks[p.number] = p.payload;
      text += (text.empty() ? "" : " ") + (p.opcode == DATA ? "DATA " + std::to_string(p.number) : describe(datagram));
    }
    return text;
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blocks.clear();
    const std::string name = "alive" + std::to_string(row) + ".bin";
    server.root().write(name, content);
    TftpPeer peer(server.port());
    peer.send(test::rrq(name, "octet", c.options));
    ASSERT_EQ(arrivals(peer), c.options.empty() ? "DATA 1" : "OACK windowsize=2");
    peer.send(ackPacket(c.ack));
    ASSERT_EQ(arrivals(peer), c.resent);
    // Five expiries in a row: a silent client is given up after three.
    for (int expiry = 0; expiry < 5; ++expiry) {
      ASSERT_GT(server.runNextTimer(), 0) << expiry;
      ASSERT_EQ(arrivals(peer), c.resent) << expiry;
      peer.send(ackPacket(c.ack));
      EXPECT_EQ(arrivals(peer), expiry == 0 ? c.atOnce : "") << expiry;
    }
    // The last resend got through: the rest follows, and the file is whole.
    for (int round = 0; round < 4 && blocks.size() < 4; ++round) {
      peer.send(ackPacket(blocks.rbegin()->first));
      arrivals(peer);
    }
    peer.send(ackPacket(4));
    std::string received;
    for (const auto& [number, payload] : blocks) received += payload;
    EXPECT_TRUE(received == content) << "the content differs";
    EXPECT_TRUE(test::eventually([&] { return TransferMonitor::instance().row(row).cells[Status] == "Complete"; }));
    ++row;
  }
}

TEST_F(RetransmitTest, UploadPastTheWrapResendsAck65535) {
  TftpPeer peer(server.port());
  peer.send(test::wrq("wrap.bin", "octet", {{"blksize", "9"}}));
  ASSERT_EQ(describe(peer.receive().value_or("")), "OACK blksize=9");
  // 65535 full blocks, a few in flight at once to keep it quick; loopback
  // keeps them in order.
  const std::string block = "123456789";
  constexpr int kWindow = 16;
  int next = 1;
  for (int acked = 0; acked < 65535;) {
    for (; next <= 65535 && next - acked <= kWindow; ++next) peer.send(dataPacket(static_cast<uint16_t>(next), block));
    auto reply = peer.receive(5000);
    ASSERT_TRUE(reply.has_value()) << "no ACK after block " << acked;
    test::Packet ack = test::parsePacket(*reply);
    ASSERT_EQ(ack.opcode, ACK) << describe(*reply);
    if (ack.number == static_cast<uint16_t>(acked + 1)) ++acked;
  }
  // Block 65535 is in; the server now waits for block 0 and repeats ACK 65535.
  ASSERT_GE(server.runNextTimer(), 0);
  auto resend = peer.receive();
  ASSERT_TRUE(resend.has_value());
  EXPECT_EQ(describe(*resend), "ACK 65535");
  peer.send(dataPacket(0, "end"));
  EXPECT_EQ(describe(peer.receive().value_or("")), "ACK 0");
  EXPECT_TRUE(test::eventually([] { return TransferMonitor::instance().row(0).cells[Status] == "Complete"; }));
  EXPECT_EQ(server.root().read("wrap.bin").size(), 65535u * 9 + 3);
}

TEST_F(RetransmitTest, RepeatedAckOfThePreviousBlockResendsNothingEarly) {
  const std::string content = pattern(512 * 3 + 10);
  server.root().write("dup.bin", content);
  TftpPeer peer(server.port());
  peer.send(test::rrq("dup.bin"));
  std::string first = peer.receive().value_or("");
  ASSERT_EQ(describe(first), "DATA 1 (512 bytes)");
  peer.send(ackPacket(1));
  ASSERT_EQ(describe(peer.receive().value_or("")), "DATA 2 (512 bytes)");
  peer.send(ackPacket(1));
  peer.send(ackPacket(1));
  // Only the timer resends, 700 ms after the block went out.
  server.advance(699);
  EXPECT_FALSE(peer.receive(kQuietMs).has_value());
  EXPECT_EQ(server.runNextTimer(), 1);
  auto resend = peer.receive();
  ASSERT_TRUE(resend.has_value());
  EXPECT_EQ(describe(*resend), "DATA 2 (512 bytes)");

  std::string received = test::parsePacket(first).payload + test::parsePacket(*resend).payload;
  for (uint16_t block = 2;; ++block) {
    peer.send(ackPacket(block));
    if (received.size() == content.size()) break;
    auto data = peer.receive();
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(test::parsePacket(*data).number, block + 1);
    received += test::parsePacket(*data).payload;
  }
  EXPECT_EQ(received, content);
  EXPECT_TRUE(test::eventually([] { return statistics().filesSent == 1; }));
}

TEST_F(RetransmitTest, ClientThatLosesOnePacketCompletes) {
  enum class Loss { DataToClient, DataToServer, AckToClient };
  struct Case {
    const char* name;
    Loss loss;
  };
  const Case cases[] = {
      {"download: block 2 lost on its way to the client", Loss::DataToClient},
      {"upload: block 2 lost on its way to the server", Loss::DataToServer},
      {"upload: the ACK of block 2 lost", Loss::AckToClient},
  };
  const std::string content = pattern(512 * 4 + 77, 3);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "lost" + std::to_string(row) + ".bin";
    TftpPeer peer(server.port());
    if (c.loss == Loss::DataToClient) {
      server.root().write(name, content);
      peer.send(test::rrq(name));
      std::string received;
      bool dropped = false;
      for (uint16_t block = 1;;) {
        auto data = peer.receive();
        ASSERT_TRUE(data.has_value()) << "waiting for block " << block;
        test::Packet p = test::parsePacket(*data);
        ASSERT_EQ(p.opcode, DATA);
        ASSERT_EQ(p.number, block);
        if (block == 2 && !dropped) {
          dropped = true;
          // As if it never came: the timer must send it again.
          EXPECT_EQ(server.runNextTimer(), 700);
          continue;
        }
        received += p.payload;
        peer.send(ackPacket(block));
        if (p.payload.size() < 512) break;
        ++block;
      }
      EXPECT_TRUE(dropped);
      EXPECT_EQ(received, content);
    } else {
      peer.send(test::wrq(name));
      ASSERT_EQ(describe(peer.receive().value_or("")), "ACK 0");
      for (uint16_t block = 1;; ++block) {
        std::string payload = content.substr((block - 1) * 512u, 512);
        if (block == 2 && c.loss == Loss::DataToServer) {
          // Not sent: the server repeats ACK 1 when its timeout runs out.
          EXPECT_EQ(server.runNextTimer(), 1000);
          EXPECT_EQ(describe(peer.receive().value_or("")), "ACK 1");
        }
        peer.send(dataPacket(block, payload));
        ASSERT_EQ(describe(peer.receive().value_or("")), "ACK " + std::to_string(block));
        if (block == 2 && c.loss == Loss::AckToClient) {
          // The client, not having seen the ACK, sends the block again; it is
          // acknowledged again and not written twice.
          peer.send(dataPacket(block, payload));
          ASSERT_EQ(describe(peer.receive().value_or("")), "ACK 2");
        }
        if (payload.size() < 512) break;
      }
      EXPECT_TRUE(test::eventually([&] { return server.root().read(name) == content; }));
    }
    EXPECT_TRUE(test::eventually([&] { return TransferMonitor::instance().row(row).cells[Status] == "Complete"; }));
    const std::string count = ", " + std::to_string(content.size()) + " bytes";
    EXPECT_NE(TransferMonitor::instance().row(row).cells[Elapsed].find(count), std::string::npos);
    ++row;
  }
}

TEST_F(RetransmitTest, UnansweredFirstAnswerIsResentThenGivenUp) {
  struct Case {
    const char* name;
    bool write;
    test::Options options;
    const char* answer;
    int firstWaitMs;
  };
  const Case cases[] = {
      {"OACK of a read request", false, {{"tsize", "0"}}, "OACK tsize=4", 700},
      {"ACK 0 of a write request", true, {}, "ACK 0", 1000},
      {"OACK of a write request", true, {{"blksize", "1024"}}, "OACK blksize=1024", 1000},
  };
  server.root().write("first.bin", "four");
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TftpPeer peer(server.port());
    peer.send(c.write ? test::wrq("first-up.bin", "octet", c.options) : test::rrq("first.bin", "octet", c.options));
    std::string answer = peer.receive().value_or("");
    ASSERT_EQ(describe(answer), c.answer);
    std::vector<Arrival> arrivals = collectUntilError(server, peer);
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals[0].datagram, answer);
    EXPECT_EQ(arrivals[1].datagram, answer);
    EXPECT_EQ(describe(arrivals[2].datagram), "ERROR 0 Too many retries");
    EXPECT_EQ(arrivals[0].atMs, c.firstWaitMs);
    EXPECT_TRUE(test::eventually([&] { return rowShows(row, "Abort", "Too many retries"); }));
    EXPECT_TRUE(test::allSlotsFree());
    ++row;
  }
}

TEST_F(RetransmitTest, SilentClientsGiveTheirSlotsBack) {
  server.root().write("small.bin", "small");
  std::vector<std::unique_ptr<TftpPeer>> silent;
  for (int i = 0; i < processEngine().slots().limit(); ++i) {
    silent.push_back(std::make_unique<TftpPeer>(server.port()));
    silent.back()->send(test::rrq("small.bin", "octet", {{"tsize", "0"}}));
    ASSERT_EQ(describe(silent.back()->receive().value_or("")), "OACK tsize=5");
  }
  EXPECT_EQ(test::download(server.port(), "small.bin").failure, "Exceeded number of connections");
  server.advance(10'000);
  for (auto& peer : silent) {
    std::vector<std::string> received = receivedUntilError(*peer);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(describe(received.back()), "ERROR 0 Too many retries");
  }
  test::TransferResult after = test::download(server.port(), "small.bin");
  EXPECT_TRUE(after.ok) << after.failure;
  EXPECT_EQ(after.content, "small");
}

TEST_F(RetransmitTest, ClientErrorEndsTheTransferInEveryState) {
  enum class State { UploadBeforeData1, UploadAfterOack, DownloadAfterOack, DownloadMiddle, UploadMiddle };
  const struct {
    const char* name;
    State state;
  } states[] = {
      {"upload waiting for DATA 1", State::UploadBeforeData1},
      {"upload waiting for DATA 1 after an OACK", State::UploadAfterOack},
      {"download waiting for ACK 0 after an OACK", State::DownloadAfterOack},
      {"download in the middle", State::DownloadMiddle},
      {"upload in the middle", State::UploadMiddle},
  };
  const std::string longText(600, 'm');
  const std::string header = test::errorPacket(3, "").substr(0, 4);
  const struct {
    const char* name;
    std::string datagram;
    std::string shown;
  } messages[] = {
      {"plain", test::errorPacket(3, "Disk full"), "Disk full"},
      {"empty", test::errorPacket(0, ""), ""},
      {"over-long", test::errorPacket(0, longText), longText.substr(0, 511)},
      {"without its zero byte", header + "cut short", "cut short"},
      {"header alone", header, ""},
  };
  server.root().write("source.bin", pattern(512 * 3));
  std::vector<std::unique_ptr<TftpPeer>> peers;
  int row = 0;
  for (const auto& s : states) {
    for (const auto& m : messages) {
      SCOPED_TRACE(std::string(s.name) + ", message " + m.name);
      peers.push_back(std::make_unique<TftpPeer>(server.port()));
      TftpPeer& peer = *peers.back();
      const std::string upName = "up" + std::to_string(row) + ".bin";
      switch (s.state) {
        case State::UploadBeforeData1:
          peer.send(test::wrq(upName));
          ASSERT_EQ(describe(peer.receive().value_or("")), "ACK 0");
          break;
        case State::UploadAfterOack:
          peer.send(test::wrq(upName, "octet", {{"blksize", "1024"}}));
          ASSERT_EQ(describe(peer.receive().value_or("")), "OACK blksize=1024");
          break;
        case State::DownloadAfterOack:
          peer.send(test::rrq("source.bin", "octet", {{"tsize", "0"}}));
          ASSERT_EQ(describe(peer.receive().value_or("")), "OACK tsize=1536");
          break;
        case State::DownloadMiddle:
          peer.send(test::rrq("source.bin"));
          ASSERT_EQ(describe(peer.receive().value_or("")), "DATA 1 (512 bytes)");
          peer.send(ackPacket(1));
          ASSERT_EQ(describe(peer.receive().value_or("")), "DATA 2 (512 bytes)");
          break;
        case State::UploadMiddle:
          peer.send(test::wrq(upName));
          ASSERT_EQ(describe(peer.receive().value_or("")), "ACK 0");
          peer.send(dataPacket(1, pattern(512)));
          ASSERT_EQ(describe(peer.receive().value_or("")), "ACK 1");
          break;
      }
      peer.send(m.datagram);
      EXPECT_TRUE(test::eventually([&] { return rowShows(row, "Abort", m.shown); }));
      // The transfer is gone: its next packet belongs to no transfer.
      peer.send(ackPacket(1));
      EXPECT_EQ(describe(peer.receive().value_or("")), "ERROR 0 No WRQ or RRQ received");
      // An upload that did not end in order leaves nothing behind.
      EXPECT_FALSE(server.root().exists(upName));
      ++row;
    }
  }
  // No timer of an ended transfer resends anything, and nothing was counted.
  EXPECT_EQ(server.runNextTimer(), -1);
  server.advance(10'000);
  for (auto& peer : peers) EXPECT_FALSE(peer->receive(0).has_value());
  EXPECT_TRUE(test::allSlotsFree());
  Statistics stats = statistics();
  EXPECT_EQ(stats.filesSent + stats.filesReceived + stats.bytesSent + stats.bytesReceived, 0u);
}

// A stop cuts every transfer and says so: the client hears it at once rather
// than waiting out its timers, the row reads "Server stopped" and never a
// failed send, nothing is resent afterwards, and a cut upload leaves the file
// it would have replaced.
TEST_F(RetransmitTest, AStopCutsTheTransfersAndTellsTheirClients) {
  struct Case {
    const char* name;
    bool upload;
    const char* before;  // the upload's file before it began; null: none
  };
  const Case cases[] = {
      {"download", false, nullptr},
      {"upload of a new file", true, nullptr},
      {"upload over a file", true, "the old content"},
  };
  RowRecorder recorder;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TftpPeer peer(server.port());
    const std::string name = "stop" + std::to_string(row) + ".bin";
    if (c.before != nullptr) server.root().write(name, c.before);
    midTransfer(peer, c.upload, name);
    server.stop();
    EXPECT_EQ(describe(peer.receive().value_or("")), "ERROR 0 Server stopped");
    EXPECT_TRUE(rowShows(row, "Abort", "Server stopped"));
    EXPECT_TRUE(test::allSlotsFree());
    // No timer of the cut transfer is left to resend anything.
    EXPECT_EQ(server.runNextTimer(), -1);
    EXPECT_FALSE(peer.receive(0).has_value());
    if (c.upload) {
      EXPECT_EQ(server.root().exists(name), c.before != nullptr);
      if (c.before != nullptr) {
        EXPECT_EQ(server.root().read(name), c.before);
      }
    }
    // Started again, the transfer is gone for good.
    server.start();
    peer.send(c.upload ? dataPacket(2, "end") : ackPacket(2));
    EXPECT_EQ(describe(peer.receive().value_or("")), "ERROR 0 No WRQ or RRQ received");
    ++row;
  }
  for (const auto& change : recorder.changes()) {
    EXPECT_FALSE(isSendFailure(change.elapsed)) << "row " << change.index;
  }
  Statistics stats = statistics();
  EXPECT_EQ(stats.filesSent + stats.filesReceived, 0u);
}

// Expiries and packets of the same transfer meet: with TimeOut 0 every period
// is the 100 ms floor, and the clients answer each packet after 80 to 120 ms,
// so a resend and the answer that makes it moot often cross.
TEST(RetransmitRaceTest, ExpiriesRacingAnswersLeaveTransfersIntact) {
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 0;
    s.MaxRetries = 1000;
  });
  const std::string content = pattern(512 * 5 + 33, 11);
  server.root().write("race.bin", content);
  const int64_t deadline = nowMs() + 4000;
  std::atomic<int> completed{0};
  std::vector<std::string> failures(4);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t) + 1);
      std::uniform_int_distribution<int> delay(80, 120);
      auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(delay(random))); };
      for (int round = 0; round < 50 && nowMs() < deadline && failures[t].empty(); ++round) {
        TftpPeer peer(server.port());
        const bool upload = (round + t) % 2 == 1;
        const std::string name = "race-up" + std::to_string(t) + "-" + std::to_string(round) + ".bin";
        std::string received;
        if (upload) {
          peer.send(test::wrq(name));
          for (uint16_t block = 0;;) {
            auto reply = peer.receive(5000);
            if (!reply) {
              failures[t] = "no ACK " + std::to_string(block);
              break;
            }
            test::Packet p = test::parsePacket(*reply);
            if (p.opcode != ACK) {
              failures[t] = describe(*reply);
              break;
            }
            if (p.number != block) continue;  // a resend that crossed our block
            if (block * 512u > content.size()) break;
            pause();
            ++block;
            peer.send(dataPacket(block, content.substr((block - 1) * 512u, 512)));
          }
          if (failures[t].empty() && server.root().read(name) != content) failures[t] = name + " differs";
        } else {
          peer.send(test::rrq("race.bin"));
          for (uint16_t block = 1;;) {
            auto data = peer.receive(5000);
            if (!data) {
              failures[t] = "no DATA " + std::to_string(block);
              break;
            }
            test::Packet p = test::parsePacket(*data);
            if (p.opcode != DATA) {
              failures[t] = describe(*data);
              break;
            }
            if (p.number != block) continue;  // a resend of the block before
            received += p.payload;
            pause();
            peer.send(ackPacket(block));
            if (p.payload.size() < 512) break;
            ++block;
          }
          if (failures[t].empty() && received != content) failures[t] = "download differs";
        }
        if (failures[t].empty()) ++completed;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_GT(completed.load(), 0);
  // The rows tell the same: nothing was given up or refused.
  for (const TransferRow& row : TransferMonitor::instance().rows()) EXPECT_NE(row.cells[Status], "Abort");
}

}  // namespace
}  // namespace brantlow
