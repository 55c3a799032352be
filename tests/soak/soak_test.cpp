// Clients at once through lossy relays, twenty and then two hundred: downloads and
// uploads in both modes, refused requests, clients that cancel, clients that
// vanish and garbage. At the end every completed transfer is exact, every
// slot is free, and neither descriptors nor memory have grown.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "platform/net.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer's runtime (sanitizer/allocator_interface.h, which GCC
// does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brantlow {
namespace {

using Clock = std::chrono::steady_clock;

int64_t residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Bytes the program has allocated and not freed (the sanitizers' count when
// they run, since their quarantine swells the resident size).
int64_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

std::string textOf(std::mt19937& random, size_t size) {
  static const char kAlphabet[] = "abcdefghij \n\r\n\t0123456789";
  std::string text;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  for (size_t i = 0; i < size; ++i) text.push_back(kAlphabet[pick(random)]);
  return text;
}

std::string bytesOf(std::mt19937& random, size_t size) {
  std::string bytes;
  std::uniform_int_distribution<int> pick(0, 255);
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(pick(random)));
  return bytes;
}

const size_t kSizes[] = {0, 1, 511, 512, 513, 4096, 20000, 65543};

struct Tally {
  std::atomic<int> downloads{0};
  std::atomic<int> uploads{0};
  std::atomic<int> incomplete{0};
  std::atomic<int> turnedAway{0};  // the table was full
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> silent{0};
  std::atomic<int> garbage{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex mutex;
  std::vector<std::string> faults;  // the first few, for the failure message

  void wrongly(const std::string& what) {
    ++wrong;
    std::lock_guard lock(mutex);
    if (faults.size() < 10) faults.push_back(what);
  }
};

class Soak {
 public:
  Soak(test::ServerFixture& server, Tally& tally, Clock::time_point stopAt)
      : server_(server), tally_(tally), stopAt_(stopAt) {}

  // One client thread: its own relay and seed, jobs until the time is up
  // (fewer than the relay's limit of client ports).
  void client(int index) {
    test::RelayFaults faults;
    faults.drop = 0.05;
    faults.duplicate = 0.05;
    faults.delay = 0.05;
    faults.seed = 1000 + static_cast<uint32_t>(index);
    // No transfer here has a window: every one answers from the server's port.
    faults.followTransferPorts = false;
    test::LossyRelay relay(server_.port(), faults);
    std::mt19937 random(static_cast<uint32_t>(index) * 7919u + 17u);
    for (int job = 0; job < 200 && Clock::now() < stopAt_; ++job) {
      int kind = std::uniform_int_distribution<int>(0, 99)(random);
      if (kind < 35) {
        download(relay.port(), random);
      } else if (kind < 60) {
        upload(relay.port(), random, index, job);
      } else if (kind < 70) {
        refuse(relay.port(), random);
      } else if (kind < 80) {
        cancel(relay.port());
      } else if (kind < 90) {
        vanish(relay.port(), random);
      } else {
        babble(relay.port(), random);
      }
    }
  }

 private:
  // A transfer that did not complete: the table was full, or the losses of
  // the way outlasted the retries.
  void notCompleted(const test::TransferResult& result) {
    if (result.failure == "Exceeded number of connections") {
      ++tally_.turnedAway;
    } else {
      ++tally_.incomplete;
    }
  }

  test::Options options(std::mt19937& random, size_t tsize) {
    static const char* kBlockSizes[] = {nullptr, "8", "512", "1024", "1428", "4096", "6144"};
    test::Options chosen;
    if (const char* blksize = kBlockSizes[std::uniform_int_distribution<int>(0, 6)(random)]) {
      chosen.emplace_back("blksize", blksize);
    }
    if (random() % 2 == 0) chosen.emplace_back("tsize", std::to_string(tsize));
    if (random() % 4 == 0) chosen.emplace_back("timeout", "1");
    return chosen;
  }

  void download(uint16_t port, std::mt19937& random) {
    size_t which = random() % std::size(kSizes);
    bool netascii = random() % 2 == 0;
    const std::string content = server_.root().read('f' + std::to_string(which));
    auto result = test::retryingDownload(port, 'f' + std::to_string(which), netascii ? "netascii" : "octet",
                                         options(random, 0), policy_);
    if (!result.ok) return notCompleted(result);
    ++tally_.downloads;
    tally_.bytes += result.content.size();
    if (result.content != (netascii ? test::toNetascii(content) : content)) {
      tally_.wrongly("download of f" + std::to_string(which) + (netascii ? " in netascii" : "") + ": " +
                     std::to_string(result.content.size()) + " bytes");
    }
  }

  void upload(uint16_t port, std::mt19937& random, int index, int job) {
    size_t size = kSizes[random() % std::size(kSizes)];
    bool netascii = random() % 2 == 0;
    const std::string content = netascii ? textOf(random, size) : bytesOf(random, size);
    const std::string wire = netascii ? test::toNetascii(content) : content;
    const std::string name = "up-" + std::to_string(index) + "-" + std::to_string(job);
    auto result =
        test::retryingUpload(port, name, wire, netascii ? "netascii" : "octet", options(random, wire.size()), policy_);
    if (!result.ok) return notCompleted(result);
    ++tally_.uploads;
    tally_.bytes += wire.size();
    if (server_.root().read(name) != content) {
      tally_.wrongly("upload of " + name + (netascii ? " in netascii" : "") + ", " + std::to_string(size) +
                     " bytes, holds " + std::to_string(server_.root().read(name).size()));
    }
  }

  void refuse(uint16_t port, std::mt19937& random) {
    struct Refusal {
      bool write;
      const char* name;
      const char* mode;
      uint16_t code;
    };
    static const Refusal kRefusals[] = {
        {false, "missing.bin", "octet", 1}, {true, "../escape.bin", "octet", 2}, {false, "f1", "mail", 4}};
    const Refusal& r = kRefusals[random() % std::size(kRefusals)];
    auto result = r.write ? test::retryingUpload(port, r.name, "x", r.mode, {}, policy_)
                          : test::retryingDownload(port, r.name, r.mode, {}, policy_);
    if (!result.ok && result.errorCode == r.code) {
      ++tally_.refused;
    } else if (!result.ok && result.errorCode == 0) {
      notCompleted(result);
    } else {
      tally_.wrongly(std::string("refusal of ") + r.name + " answered " + std::to_string(result.errorCode) + " " +
                     result.failure);
    }
  }

  // Starts a download and cancels it with an ERROR after the first block.
  void cancel(uint16_t port) {
    test::TftpPeer peer(port);
    peer.followTransferPort(false);
    for (int attempt = 0; attempt < 20; ++attempt) {
      peer.send(test::rrq("f7"));
      auto answer = peer.receive(300);
      if (answer && test::parsePacket(*answer).opcode == 3) break;
    }
    peer.send(test::errorPacket(0, "cancelled by the user"));
    ++tally_.cancelled;
  }

  // Asks once and is never heard from again.
  void vanish(uint16_t port, std::mt19937& random) {
    test::TftpPeer peer(port);
    peer.followTransferPort(false);
    peer.send(random() % 2 == 0 ? test::rrq("f6", "octet", {{"blksize", "1024"}})
                                : test::wrq("gone-" + std::to_string(random()), "netascii"));
    ++tally_.silent;
  }

  // Datagrams that are no request: strangers' DATA and ACK, unknown
  // opcodes, a first byte that is not 0, and empty ones.
  void babble(uint16_t port, std::mt19937& random) {
    test::TftpPeer peer(port);
    peer.followTransferPort(false);
    int count = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) {
      std::string datagram = bytesOf(random, random() % 600);
      if (datagram.size() >= 2 && datagram[0] == 0 && (datagram[1] == 1 || datagram[1] == 2)) datagram[1] = 9;
      peer.send(datagram);
    }
    peer.drain(50);
    tally_.garbage += count;
  }

  test::ServerFixture& server_;
  Tally& tally_;
  Clock::time_point stopAt_;
  test::RetryPolicy policy_ = [] {
    test::RetryPolicy policy;
    policy.resendAfterMs = 250;
    policy.maxResends = 30;
    policy.lingerQuietMs = 1500;
    policy.totalMs = 20'000;
    policy.followsTransferPort = false;
    return policy;
  }();
};

struct SoakCase {
  const char* name;
  int clients;
  uint32_t maxConnections;
  int seconds;  // of jobs; the slots of vanished clients free up after
};

// Twenty clients on the twenty slots of the defaults for 40 seconds, and a
// classroom: 200 on 200 slots.
class SoakTest : public ::testing::TestWithParam<SoakCase> {};
void PrintTo(const SoakCase& c, std::ostream* out) { *out << c.name; }

uint32_t g_maxConnections = 20;

TEST_P(SoakTest, ClientsThroughLossyRelays) {
  const SoakCase& c = GetParam();
  // Each client has a relay of its own, with a socket per port it uses.
  platform::raiseDescriptorLimit();
  g_maxConnections = c.maxConnections;
  test::ServerFixture server{[](ServerSettings& s) {
    s.TimeOut = 1;
    s.MaxRetries = 2;
    s.MaxConnections = g_maxConnections;
  }};
  // As the headless server keeps it, so that memory can stay flat.
  TransferMonitor::instance().keepFinishedRows(false);
  std::mt19937 random(20240229);
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    server.root().write('f' + std::to_string(i), textOf(random, kSizes[i]));
  }
  // The files of transfers, without the sockets the server keeps for its
  // threads and slots while it runs.
  const int descriptorsBefore = test::openDescriptors() - test::runDescriptors();

  const auto start = Clock::now();
  Tally tally;
  Soak soak(server, tally, start + std::chrono::seconds(c.seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < c.clients; ++i) clients.emplace_back([&soak, i] { soak.client(i); });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int64_t heapWarm = liveHeapBytes();
  const int64_t residentWarm = residentKb();
  for (std::thread& client : clients) client.join();

  // Transfers of clients that vanished run out of retries.
  EXPECT_TRUE(test::eventually(test::allSlotsFree, 30000));
  const int64_t heapEnd = liveHeapBytes();
  const int64_t residentEnd = residentKb();
  EXPECT_EQ(test::openDescriptors() - test::runDescriptors(), descriptorsBefore);
  EXPECT_LT(heapEnd - heapWarm, 8 << 20) << "live heap " << heapWarm << " -> " << heapEnd << " bytes";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' quarantine of freed memory grows the resident size by
  // design; there the live heap above is the measure.
  EXPECT_LT(residentEnd - residentWarm, 64 << 10) << "resident " << residentWarm << " -> " << residentEnd << " kB";
#endif

  EXPECT_EQ(tally.wrong, 0);
  for (const std::string& fault : tally.faults) ADD_FAILURE() << fault;
  EXPECT_GT(tally.downloads + tally.uploads, 0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  std::printf(
      "soak of %s: %lld s, %d downloads and %d uploads exact (%llu bytes), %d not completed, %d turned away (table "
      "full), "
      "%d refused, %d cancelled, "
      "%d vanished, %d garbage datagrams, %d wrong; live heap %+lld bytes, resident %+lld kB\n",
      c.name, static_cast<long long>(seconds), tally.downloads.load(), tally.uploads.load(),
      static_cast<unsigned long long>(tally.bytes.load()), tally.incomplete.load(), tally.turnedAway.load(),
      tally.refused.load(), tally.cancelled.load(), tally.silent.load(), tally.garbage.load(), tally.wrong.load(),
      static_cast<long long>(heapEnd - heapWarm), static_cast<long long>(residentEnd - residentWarm));
}

INSTANTIATE_TEST_SUITE_P(
    Soaks, SoakTest, ::testing::Values(SoakCase{"twenty clients", 20, 20, 40}, SoakCase{"a classroom", 200, 200, 20}),
    [](const auto& soak) { return std::string(soak.param.clients == 20 ? "Twenty" : "Classroom"); });

// Each share of loss, in both directions and with duplicates and delays on
// top: downloads and uploads in both modes still arrive exact.
class LossTest : public ::testing::TestWithParam<double> {};

TEST_P(LossTest, TransfersArriveExact) {
  // At 40 % loss a block is lost nine times in a row once in about 4000
  // blocks; the server must outlast that, or the test measures bad luck.
  test::ServerFixture server{[](ServerSettings& s) {
    s.TimeOut = 1;
    s.MaxRetries = 30;
  }};
  test::RelayFaults faults;
  faults.drop = GetParam();
  faults.seed = 7;
  faults.followTransferPorts = false;  // lock step: the server's port alone
  test::LossyRelay relay(server.port(), faults);
  std::mt19937 random(99);
  const std::string text = textOf(random, 5000);
  server.root().write("text", text);
  test::RetryPolicy policy;
  policy.resendAfterMs = 100;
  policy.maxResends = 100;
  policy.lingerQuietMs = 800;
  policy.totalMs = 60'000;
  policy.followsTransferPort = false;
  for (const std::string mode : {"octet", "netascii"}) {
    for (const test::Options& options : {test::Options{}, test::Options{{"blksize", "1024"}, {"tsize", "0"}}}) {
      SCOPED_TRACE(mode + (options.empty() ? "" : " with options"));
      const std::string wire = mode == "netascii" ? test::toNetascii(text) : text;
      auto down = test::retryingDownload(relay.port(), "text", mode, options, policy);
      EXPECT_TRUE(down.ok) << down.failure;
      EXPECT_EQ(down.content, wire);
      const std::string name = "up-" + mode + std::to_string(options.size());
      auto up = test::retryingUpload(relay.port(), name, wire, mode, options, policy);
      EXPECT_TRUE(up.ok) << up.failure;
      EXPECT_EQ(server.root().read(name), text);
    }
  }
  const auto toServer = relay.counts(0);
  const auto toClients = relay.counts(1);
  std::printf("loss %d%%: %llu datagrams dropped, %llu duplicated, %llu delayed, %llu forwarded\n",
              static_cast<int>(GetParam() * 100), static_cast<unsigned long long>(toServer.dropped + toClients.dropped),
              static_cast<unsigned long long>(toServer.duplicated + toClients.duplicated),
              static_cast<unsigned long long>(toServer.delayed + toClients.delayed),
              static_cast<unsigned long long>(toServer.forwarded + toClients.forwarded));
}

INSTANTIATE_TEST_SUITE_P(Shares, LossTest, ::testing::Values(0.05, 0.2, 0.4), [](const auto& share) {
  return "drop" + std::to_string(static_cast<int>(share.param * 100));
});

}  // namespace
}  // namespace brantlow
