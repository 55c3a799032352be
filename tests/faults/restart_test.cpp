// Stop and start in a loop while twenty clients transfer, each asking again
// when a stop cut its transfer: no crash, no deadlock, no thread left over,
// and what completed is right.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "tests/support/pattern.h"
#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"

namespace brantlow {
namespace {

// Ends the process with a message when the test has not finished in time:
// a deadlock shows as this rather than as a hang.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "still running after %d s: a deadlock?\n", seconds);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

void stopAndStartWhileTwentyClientsTransfer(int receiveThreads) {
  setReceiveThreadCount(receiveThreads);
  // A first thread makes ThreadSanitizer start its own, which stays.
  std::thread([] {}).join();
  const int threadsBefore = test::threadCount();
  {
    Watchdog watchdog(100);
    test::ServerFixture server{[](ServerSettings& s) {
      s.TimeOut = 1;
      s.MaxRetries = 5;
    }};
    constexpr int kClients = 20;
    constexpr size_t kSize = 400000;
    for (int i = 0; i < kClients; i += 2) server.root().write('d' + std::to_string(i), test::pattern(kSize, i));
    const int threadsRunning = test::threadCount();

    test::RetryPolicy policy;
    policy.resendAfterMs = 150;
    policy.maxResends = 60;
    policy.lingerQuietMs = 500;
    policy.totalMs = 60'000;
    // Taken once: restart() sets the fixture's port again, to the same value.
    const uint16_t port = server.port();
    std::vector<test::TransferResult> results(kClients);
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const std::string mode = i % 4 < 2 ? "octet" : "netascii";
        const test::Options options = i % 3 == 0 ? test::Options{{"blksize", "1024"}} : test::Options{};
        const std::string text = test::pattern(kSize, i);
        const std::string wire = mode == "netascii" ? test::toNetascii(text) : text;
        // Each stop cuts the transfer and says so; the client asks again at
        // once, as firmware does.
        for (int attempt = 0; attempt < 200; ++attempt) {
          results[i] = i % 2 == 0 ? test::retryingDownload(port, 'd' + std::to_string(i), mode, options, policy)
                                  : test::retryingUpload(port, 'u' + std::to_string(i), wire, mode, options, policy);
          if (results[i].failure != "Server stopped") break;
        }
        if (results[i].ok && i % 2 == 0 && results[i].content != wire) results[i].failure = "wrong content";
        ++finished;
      });
    }
    int rounds = 0;
    for (; rounds < 60 && finished < kClients; ++rounds) {
      server.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rounds % 5 * 20));
    }
    for (std::thread& client : clients) client.join();

    int completed = 0;
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      if (!results[i].ok) continue;
      ++completed;
      EXPECT_EQ(results[i].failure, "") << "completed with the wrong content";
      if (i % 2 == 1) {
        EXPECT_EQ(server.root().read('u' + std::to_string(i)), test::pattern(kSize, i));
      }
    }
    ::testing::Test::RecordProperty("completed", completed);
    // Transfers given up by the server time out; none keeps a slot.
    EXPECT_TRUE(test::eventually(test::allSlotsFree, 30000));
    // Threads of the server's choice come as transfers run side by side and
    // stay until it stops; a pinned number is exact.
    if (receiveThreads != 0) {
      EXPECT_EQ(test::threadCount(), threadsRunning);
    }
  }
  EXPECT_EQ(test::threadCount(), threadsBefore);
  setReceiveThreadCount(0);
}

TEST(RestartTest, StopAndStartWhileTwentyClientsTransfer) { stopAndStartWhileTwentyClientsTransfer(1); }

// Every slot's own socket is closed and opened again with its run.
TEST(RestartTest, StopAndStartWhileTwentyClientsTransferToFourThreads) { stopAndStartWhileTwentyClientsTransfer(4); }

TEST(RestartTest, StopAndStartWhileTwentyClientsTransferToThreadsOfTheServersChoice) {
  stopAndStartWhileTwentyClientsTransfer(0);
}

}  // namespace
}  // namespace brantlow
