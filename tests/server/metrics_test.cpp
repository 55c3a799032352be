// The metrics: the counters the engine bumps, the page written from them,
// and the endpoint that serves it, scraped over loopback by curl and checked
// by Prometheus' own promtool.
#include "server/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_fixture.h"
#include "tests/support/shell_command.h"

namespace brantlow {
namespace {

using test::have;
using test::Ran;
using test::run;

// A scrape by curl; the body, with the content type on a last line of its own.
Ran scrape(const std::string& url) {
  return run("curl --silent --show-error --fail --max-time 10 --write-out '\\n%{content_type}' " + url);
}

MetricsSnapshot busySnapshot() {
  EngineMetrics metrics;
  metrics.countRequest(RequestKind::Read);
  metrics.countRequest(RequestKind::Read);
  metrics.countRequest(RequestKind::Write);
  metrics.countRefusal(1);
  metrics.countRefusal(2);
  metrics.countRefusal(2);
  metrics.countRefusal(99);  // no such code: left out
  metrics.countTransfer(Direction::Download, TransferOutcome::Completed, 50);
  metrics.countTransfer(Direction::Download, TransferOutcome::Aborted, 51);
  metrics.countTransfer(Direction::Upload, TransferOutcome::Completed, 700000);
  metrics.addSent(1 << 20);
  metrics.addReceived(4096);
  metrics.countResent(3);
  metrics.countWindowGranted();
  metrics.countQuirk(FirmwareQuirk::TrailingFf);
  MetricsSnapshot snapshot = metrics.snapshot();
  snapshot.transfersRunning = 2;
  snapshot.slotsInUse = 2;
  snapshot.slotLimit = 20;
  snapshot.workers = 1;
  return snapshot;
}

bool hasLine(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos || page.rfind(line + "\n", 0) == 0;
}

TEST(MetricsTest, ThePageCarriesEveryCounterAndACumulativeHistogram) {
  const std::string page = metricsText(busySnapshot());
  for (const char* line : {
           "brantlow_requests_total{kind=\"read\"} 2",
           "brantlow_requests_total{kind=\"write\"} 1",
           "brantlow_refusals_total{code=\"0\"} 0",
           "brantlow_refusals_total{code=\"2\"} 2",
           "brantlow_refusals_total{code=\"8\"} 0",
           "brantlow_transfers_total{direction=\"download\",outcome=\"completed\"} 1",
           "brantlow_transfers_total{direction=\"download\",outcome=\"aborted\"} 1",
           "brantlow_transfers_total{direction=\"upload\",outcome=\"completed\"} 1",
           "brantlow_transfers_total{direction=\"upload\",outcome=\"aborted\"} 0",
           "brantlow_sent_bytes_total 1048576",
           "brantlow_received_bytes_total 4096",
           "brantlow_resent_blocks_total 3",
           "brantlow_windows_granted_total 1",
           "brantlow_firmware_quirks_total{quirk=\"trailing_ff\"} 1",
           "brantlow_firmware_quirks_total{quirk=\"root_prefix\"} 0",
           // A bound holds what equals it; each bucket counts all below it.
           "brantlow_transfer_duration_seconds_bucket{le=\"0.05\"} 1",
           "brantlow_transfer_duration_seconds_bucket{le=\"0.1\"} 2",
           "brantlow_transfer_duration_seconds_bucket{le=\"2.5\"} 2",
           "brantlow_transfer_duration_seconds_bucket{le=\"600\"} 2",
           "brantlow_transfer_duration_seconds_bucket{le=\"+Inf\"} 3",
           "brantlow_transfer_duration_seconds_sum 700.101",
           "brantlow_transfer_duration_seconds_count 3",
           "brantlow_transfers_running 2",
           "brantlow_slots_in_use 2",
           "brantlow_slots 20",
           "brantlow_workers 1",
       }) {
    EXPECT_TRUE(hasLine(page, line)) << line << "\n" << page;
  }
}

TEST(MetricsTest, AScrapeOverLoopbackPassesPromtool) {
  if (!have("curl")) GTEST_SKIP() << "curl is missing";
  if (!have("promtool")) GTEST_SKIP() << "promtool is missing (Debian's prometheus package)";
  std::atomic<int> scrapes{0};
  MetricsEndpoint endpoint([&scrapes] {
    ++scrapes;
    return busySnapshot();
  });
  ASSERT_EQ(endpoint.start({"127.0.0.1:0"}), "");
  ASSERT_NE(endpoint.port(), 0);

  Ran got = scrape("http://127.0.0.1:" + std::to_string(endpoint.port()) + "/metrics");
  ASSERT_EQ(got.status, 0) << got.output;
  const size_t last = got.output.rfind('\n');
  EXPECT_EQ(got.output.substr(last + 1), "text/plain; version=0.0.4; charset=utf-8");
  const std::string body = got.output.substr(0, last);
  EXPECT_EQ(scrapes.load(), 1);

  test::TempDir folder;
  folder.write("page.txt", body);
  Ran check = run("promtool check metrics < " + folder.file("page.txt"));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "") << "promtool's lint found something";

  Ran other = run("curl --silent --output /dev/null --write-out '%{http_code}' --max-time 10 http://127.0.0.1:" +
                  std::to_string(endpoint.port()) + "/");
  EXPECT_EQ(other.output, "404");
}

TEST(MetricsTest, ServesOnIpv6LoopbackAndStopsOnDemand) {
  if (!have("curl")) GTEST_SKIP() << "curl is missing";
  MetricsEndpoint endpoint(busySnapshot);
  const std::string error = endpoint.start({"[::1]:0"});
  if (!error.empty() && error.find("Cannot assign requested address") != std::string::npos) {
    GTEST_SKIP() << "this system has no IPv6 loopback: " << error;
  }
  ASSERT_EQ(error, "");
  const std::string url = "'http://[::1]:" + std::to_string(endpoint.port()) + "/metrics'";
  Ran got = scrape(url);
  ASSERT_EQ(got.status, 0) << got.output;
  EXPECT_NE(got.output.find("brantlow_requests_total{kind=\"read\"} 2\n"), std::string::npos);

  endpoint.stop();
  EXPECT_FALSE(endpoint.running());
  EXPECT_NE(scrape(url).status, 0) << "nothing serves once stopped";
}

TEST(MetricsTest, ABadAddressIsAnErrorThatNamesIt) {
  for (const char* text : {"localhost:9469", "127.0.0.1", "::1:9469", "[::1]", "[::1]9469", "[127.0.0.1]:9469",
                           "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:94x", "[::1]:-1"}) {
    SCOPED_TRACE(text);
    MetricsEndpoint endpoint(busySnapshot);
    const std::string error = endpoint.start({text});
    EXPECT_NE(error.find(std::string("\"") + text + "\""), std::string::npos) << error;
    EXPECT_FALSE(endpoint.running());
  }
  MetricsEndpoint off(busySnapshot);
  EXPECT_EQ(off.start({""}), "");
  EXPECT_FALSE(off.running());
}

TEST(MetricsTest, APortInUseIsAnErrorThatNamesTheAddressAndTheReason) {
  MetricsEndpoint first(busySnapshot);
  ASSERT_EQ(first.start({"127.0.0.1:0"}), "");
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  MetricsEndpoint second(busySnapshot);
  EXPECT_EQ(second.start({address}), "cannot serve metrics on " + address + ": Address already in use");
  EXPECT_FALSE(second.running());
}

// The receive threads bump while the endpoint's thread reads: nothing is
// lost and nothing waits.
TEST(MetricsTest, CountersBumpedFromManyThreadsWhileReadAddUp) {
  EngineMetrics metrics;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)metricsText(metrics.snapshot());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        metrics.addSent(512);
        metrics.countResent();
        if (i % 100 == 0) metrics.countTransfer(Direction::Download, TransferOutcome::Completed, i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  reader.join();
  const MetricsSnapshot snapshot = metrics.snapshot();
  EXPECT_EQ(snapshot.bytesSent, uint64_t{512} * kThreads * kRounds);
  EXPECT_EQ(snapshot.blocksResent, uint64_t{kThreads} * kRounds);
  uint64_t ended = 0;
  for (uint64_t bucket : snapshot.durationBuckets) ended += bucket;
  EXPECT_EQ(ended, uint64_t{kThreads} * (kRounds / 100));
  EXPECT_EQ(snapshot.transfers[0][0], ended);
}

}  // namespace
}  // namespace brantlow
