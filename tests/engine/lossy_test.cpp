// Transfers through a path that drops, duplicates and delays datagrams in
// both directions: with clients that resend, every transfer completes with its
// content intact.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/transfer_monitor.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/pattern.h"
#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

std::string textContent(size_t lines, uint32_t seed) {
  const char* endings[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n"};
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += "line " + std::to_string(i) + " of " + std::to_string(seed % 1000);
    text += endings[(seed >> 8) % 5];
  }
  return text;
}

struct Transfer {
  bool upload;
  bool netascii;
  const char* blksize;  // null: no options
  std::string name;
  std::string content;  // what the file holds, before or after
  test::TransferResult result;
};

TEST(LossyPathTest, ConcurrentTransfersCompleteIntact) {
  // Each lost DATA costs the download a server timeout; the retries are
  // raised so that three losses of the same block in a row do not end it,
  // nor twenty clients' threads that a loaded two-core machine runs late.
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 1;
    s.MaxRetries = 12;
  });
  test::RelayFaults faults;  // 10 % each of drops, duplicates and delays, both ways
  faults.seed = 20240601;
  test::LossyRelay relay(server.port(), faults);

  const char* sizes[] = {nullptr, "1024", nullptr, "1428"};
  std::vector<Transfer> transfers;
  for (int i = 0; i < 20; ++i) {
    Transfer t;
    t.upload = i % 2 == 1;
    t.netascii = (i / 2) % 2 == 1;
    t.blksize = sizes[(i / 4) % 4];
    t.name = std::string(t.upload ? "up" : "down") + std::to_string(i) + (t.netascii ? ".txt" : ".bin");
    t.content = t.netascii ? textContent(400 + 60 * static_cast<size_t>(i), static_cast<uint32_t>(i))
                           : test::pattern(8000 + 1500 * static_cast<size_t>(i), static_cast<uint32_t>(i));
    if (!t.upload) server.root().write(t.name, t.content);
    transfers.push_back(std::move(t));
  }

  std::vector<std::thread> clients;
  for (Transfer& t : transfers) {
    clients.emplace_back([&t, port = relay.port()] {
      test::Options options;
      if (t.blksize != nullptr) options = {{"blksize", t.blksize}, {"tsize", "0"}};
      const char* mode = t.netascii ? "netascii" : "octet";
      test::RetryPolicy policy;
      policy.followsTransferPort = false;
      t.result = t.upload ? test::retryingUpload(port, t.name, t.netascii ? test::toNetascii(t.content) : t.content,
                                                 mode, options, policy)
                          : test::retryingDownload(port, t.name, mode, options, policy);
    });
  }
  for (std::thread& client : clients) client.join();

  for (const Transfer& t : transfers) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.result.ok) << t.result.failure;
    if (t.upload) {
      EXPECT_TRUE(server.root().read(t.name) == t.content) << "the uploaded file differs";
    } else {
      EXPECT_TRUE(t.result.content == (t.netascii ? test::toNetascii(t.content) : t.content))
          << "the downloaded content differs";
    }
  }

  // Every row ends as "Complete", and every transfer is counted once.
  auto allComplete = [] {
    std::vector<TransferRow> rows = TransferMonitor::instance().rows();
    if (rows.size() != 20) return false;
    for (const TransferRow& row : rows) {
      if (row.cells[Status] != "Complete") return false;
    }
    return true;
  };
  EXPECT_TRUE(test::eventually(allComplete, 20'000));
  Statistics stats = statistics();
  EXPECT_EQ(stats.filesSent, 10u);
  EXPECT_EQ(stats.filesReceived, 10u);

  // The path really was lossy both ways.
  for (int direction = 0; direction < 2; ++direction) {
    test::LossyRelay::Counts counts = relay.counts(direction);
    EXPECT_GT(counts.dropped, 0u) << direction;
    EXPECT_GT(counts.duplicated, 0u) << direction;
    EXPECT_GT(counts.delayed, 0u) << direction;
  }
}

// Windows through the same path: a lost block costs the rest of its window,
// a lost ACK a timeout, and still every byte arrives.
class LossyWindowTest : public ::testing::TestWithParam<int> {};

TEST_P(LossyWindowTest, WindowedTransfersCompleteIntact) {
  const int window = GetParam();
  test::ServerFixture server([](ServerSettings& s) {
    s.TimeOut = 1;
    s.MaxRetries = 8;
  });
  test::RelayFaults faults;
  faults.seed = 20261223u + static_cast<uint32_t>(window);
  test::LossyRelay relay(server.port(), faults);

  std::vector<Transfer> transfers;
  for (int i = 0; i < 8; ++i) {
    Transfer t;
    t.upload = i % 2 == 1;
    t.netascii = (i / 2) % 2 == 1;
    t.blksize = i < 4 ? "512" : "1428";
    t.name = std::string(t.upload ? "wup" : "wdown") + std::to_string(i) + (t.netascii ? ".txt" : ".bin");
    t.content = t.netascii ? textContent(3000 + 500 * static_cast<size_t>(i), static_cast<uint32_t>(i))
                           : test::pattern(150'000 + 7001 * static_cast<size_t>(i), static_cast<uint32_t>(i));
    if (!t.upload) server.root().write(t.name, t.content);
    transfers.push_back(std::move(t));
  }
  std::vector<std::thread> clients;
  for (Transfer& t : transfers) {
    clients.emplace_back([&t, window, port = relay.port()] {
      const test::Options options = {{"blksize", t.blksize}, {"windowsize", std::to_string(window)}};
      const char* mode = t.netascii ? "netascii" : "octet";
      test::RetryPolicy policy;
      policy.totalMs = 120'000;
      policy.followsTransferPort = false;
      t.result = t.upload ? test::retryingUpload(port, t.name, t.netascii ? test::toNetascii(t.content) : t.content,
                                                 mode, options, policy)
                          : test::retryingDownload(port, t.name, mode, options, policy);
    });
  }
  for (std::thread& client : clients) client.join();

  for (const Transfer& t : transfers) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.result.ok) << t.result.failure << " after " << t.result.content.size() << " of " << t.content.size();
    EXPECT_NE(t.result.oack.find("windowsize"), std::string::npos) << "granted";
    if (t.upload) {
      EXPECT_TRUE(server.root().read(t.name) == t.content) << "the uploaded file differs";
    } else {
      EXPECT_TRUE(t.result.content == (t.netascii ? test::toNetascii(t.content) : t.content))
          << "the downloaded content differs";
    }
  }
  for (int direction = 0; direction < 2; ++direction) {
    test::LossyRelay::Counts counts = relay.counts(direction);
    EXPECT_GT(counts.dropped, 0u) << direction;
    EXPECT_GT(counts.duplicated, 0u) << direction;
    EXPECT_GT(counts.delayed, 0u) << direction;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, LossyWindowTest, ::testing::Values(4, 64));

}  // namespace
}  // namespace brantlow
