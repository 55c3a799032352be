// A path as a real boot may meet it: 2 % of the datagrams lost each way and
// a few held back so that later ones overtake them, the server at its
// default settings, and 20 downloads and 20 uploads of 16 MiB, as many at
// once as the default MaxConnections allows, each through a relay of its
// own, in windows as firmware asks for them. Each loses a block here and
// there for its whole length, far more often than MaxRetries allows in a
// row for some block; every one completes, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/transfer_monitor.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/pattern.h"
#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"

namespace brantlow {
namespace {

constexpr size_t kSize = 16 << 20;
constexpr int kEachWay = 20;
// Bounds of the whole run: the relays stop forwarding after kLifetimeMs, and
// a client gives up before that.
constexpr int kLifetimeMs = 240'000;
constexpr int kClientMs = 230'000;

struct Transfer {
  bool upload = false;
  test::Options options;
  std::unique_ptr<test::LossyRelay> relay;
  // Filled by the transfer's thread: its failure, empty when the file
  // arrived whole.
  std::string failure;
  double seconds = 0;
};

std::string uploadName(size_t i) { return "up" + std::to_string(i) + ".bin"; }

// One transfer through its relay, checked byte for byte as soon as it ends,
// so that no more than the running ones hold a copy.
void run(Transfer& t, size_t i, const test::ServerFixture& server, const std::string& content) {
  test::RetryPolicy policy;
  policy.totalMs = kClientMs;
  policy.followsTransferPort = false;
  const auto start = std::chrono::steady_clock::now();
  test::TransferResult result =
      t.upload ? test::retryingUpload(t.relay->port(), uploadName(i), content, "octet", t.options, policy)
               : test::retryingDownload(t.relay->port(), "image.bin", "octet", t.options, policy);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok) {
    t.failure = result.failure;
  } else if (t.upload) {
    if (server.root().read(uploadName(i)) != content) t.failure = "the upload differs";
    std::filesystem::remove(server.root().path() / uploadName(i));
  } else if (result.content != content) {
    t.failure = "the download differs";
  }
}

TEST(LongLossTest, EveryLongTransferThroughALossyPathCompletes) {
  test::ServerFixture server;  // the default settings
  const std::string content = test::pattern(kSize, 26);
  server.root().write("image.bin", content);

  std::vector<Transfer> transfers(2 * kEachWay);
  for (size_t i = 0; i < transfers.size(); ++i) {
    Transfer& t = transfers[i];
    t.upload = i % 2 == 1;
    // Blocks that fill an Ethernet packet, and the default largest.
    t.options = {{"blksize", (i / 2) % 2 == 0 ? "1428" : "4096"}, {"windowsize", "64"}};
    test::RelayFaults faults;
    faults.drop = 0.02;
    faults.duplicate = 0;
    faults.delay = 0.01;
    faults.maxDelayMs = 20;
    faults.seed = 2600u + static_cast<uint32_t>(i);
    faults.lifetimeMs = kLifetimeMs;
    t.relay = std::make_unique<test::LossyRelay>(server.port(), faults);
  }
  // Rounds of as many as the default MaxConnections takes at once.
  for (size_t first = 0; first < transfers.size(); first += kDefaultMaxConnections) {
    std::vector<std::thread> clients;
    for (size_t i = first; i < std::min(transfers.size(), first + kDefaultMaxConnections); ++i) {
      clients.emplace_back([&, i] { run(transfers[i], i, server, content); });
    }
    for (std::thread& client : clients) client.join();
  }

  // An upload's ACKs are few (one a window), so that one path may lose none
  // of them: what was lost counts over all.
  uint64_t lost[2] = {0, 0};
  for (size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    EXPECT_EQ(t.failure, "") << (t.upload ? "upload " : "download ") << i << " at blksize " << t.options[0].second
                             << ", " << t.seconds << " s";
    for (int direction = 0; direction < 2; ++direction) lost[direction] += t.relay->counts(direction).dropped;
  }
  EXPECT_GT(lost[0], 0u) << "the path lost nothing toward the server";
  EXPECT_GT(lost[1], 0u) << "the path lost nothing toward the client";
  EXPECT_TRUE(test::eventually(
      [] { return statistics().filesSent == kEachWay && statistics().filesReceived == kEachWay; }, 20'000));
  for (const TransferRow& row : TransferMonitor::instance().rows()) EXPECT_EQ(row.cells[Status], "Complete");
}

}  // namespace
}  // namespace brantlow
