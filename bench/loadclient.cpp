// The load client: many TFTP transfers at once or one after another against
// a server on loopback (or across the veth fixture), every byte checked, and
// one summary line.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/content.h"
#include "bench/tftp_client.h"

namespace brantlow::bench {
namespace {

constexpr const char* kUsage =
    "Usage: loadclient --port N (--get NAME | --put NAME) [OPTION]...\n"
    "       loadclient --make-file PATH --size N [--text]\n"
    "\n"
    "Runs TFTP transfers against a server on loopback and prints one summary line:\n"
    "transfers, failures, file bytes, seconds, MB/s (10^6 bytes), transfers per second,\n"
    "retransmits, the block size and window granted, the requests refused with an ERROR,\n"
    "the transfers stopped, and when the slowest transfer ended (seconds from the start);\n"
    "with --turnaround, also the server's turn-around from ACK to DATA (p50, p99, in us).\n"
    "Exits non-zero when any transfer failed. SIGINT or SIGTERM stops it: no new transfer\n"
    "starts, the running ones end (the server is told), and the line is printed.\n"
    "\n"
    "  --server ADDR      server address, 127.0.0.0/8 or ::1 (default 127.0.0.1); from\n"
    "                     inside one of the veth fixture's namespaces,\n"
    "                     also 192.0.2.0/24 or 2001:db8::/32\n"
    "  --host ADDR        the same as --server\n"
    "  --port N           server port (default 69)\n"
    "  --get NAME         download NAME; in NAME, %d becomes the worker's number and %n\n"
    "                     the transfer's number within the worker (from 0)\n"
    "  --put NAME         upload to NAME, numbered in the same way\n"
    "  --mode MODE        octet (default) or netascii\n"
    "  --blksize N        ask for block size N (no option unless given)\n"
    "  --windowsize W     ask for windows of W blocks (RFC 7440; no option unless given):\n"
    "                     downloads ACK the last block of each window, uploads send W\n"
    "                     blocks per ACK (octet only)\n"
    "  --tsize            send the tsize option\n"
    "  --expect FILE      the content: what downloads must hold, what uploads send\n"
    "  --pattern N        the content: N bytes of the generated pattern\n"
    "  --text             with --pattern or --make-file: generated text lines\n"
    "  --check-dir DIR    after uploads, compare DIR/NAME with what was sent\n"
    "  --concurrency C    transfers at once, each on its own thread and port (default 1)\n"
    "  --count K          transfers one after another per worker (default 1)\n"
    "  --rate R           start R transfers a second over all workers, evenly paced\n"
    "                     (default: each as soon as the one before it ended)\n"
    "  --expect-error E   every request must be answered with ERROR E (a name that does\n"
    "                     not exist: 1); that answer counts as a transfer done\n"
    "  --accept-refusals  a request answered with an ERROR counts as refused, not failed\n"
    "  --ack-delay-ms D   downloads: wait D ms before every ACK, to hold transfers open\n"
    "  --stop-after-s S   stop as SIGTERM does after S seconds\n"
    "  --timeout-ms T     resend after T ms without an answer (default 1000)\n"
    "  --retries R        resends of one packet before a transfer fails (default 5)\n"
    "  --spin-us S        busy-poll S microseconds before each blocking wait (default:\n"
    "                     200 while there are at least two cores per transfer, else 0)\n"
    "  --deadline-s D     give up whatever is still running after D seconds (default 900)\n"
    "  --turnaround       downloads: time each ACK sent once until the DATA it asks for\n"
    "                     arrives, and print the median and the 99th percentile\n"
    "  --quiet            no failure details on stderr\n";

struct Config {
  std::string server = "127.0.0.1";
  uint16_t port = 69;
  std::string name;
  bool upload = false;
  int windowsize = 0;
  double rate = 0;
  int expectError = -1;
  bool acceptRefusals = false;
  int ackDelayMs = 0;
  int stopAfterS = 0;
  bool netascii = false;
  int blksize = 0;
  bool tsize = false;
  std::string expectFile;
  uint64_t patternSize = 0;
  bool patternGiven = false;
  bool text = false;
  std::string checkDir;
  int concurrency = 1;
  int count = 1;
  int timeoutMs = 1000;
  int retries = 5;
  int spinUs = -1;  // chosen from the cores and the concurrency
  int deadlineS = 900;
  bool quiet = false;
  bool turnaround = false;
  std::string makeFile;
  uint64_t makeSize = 0;
  bool makeSizeGiven = false;
};

// 64M, 8K, 1G: binary multiples; a plain number is bytes.
bool parseSize(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t scale = 1;
  char last = text.back();
  if (last == 'K' || last == 'k') scale = 1ULL << 10;
  if (last == 'M' || last == 'm') scale = 1ULL << 20;
  if (last == 'G' || last == 'g') scale = 1ULL << 30;
  if (scale != 1) text.remove_suffix(1);
  if (text.empty() || text.size() > 12) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  value *= scale;
  return value <= (1ULL << 34);
}

bool parseInt(std::string_view text, int low, int high, int& value) {
  uint64_t parsed = 0;
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
  }
  if (parsed < static_cast<uint64_t>(low) || parsed > static_cast<uint64_t>(high)) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool parseArguments(int argc, char** argv, Config& config, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) {
        error = std::string(argument) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto number = [&](int low, int high, int& out) {
      std::string_view text;
      if (!value(text)) return false;
      if (!parseInt(text, low, high, out)) {
        error = std::string(argument) + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                ", not '" + std::string(text) + "'";
        return false;
      }
      return true;
    };
    auto size = [&](uint64_t& out) {
      std::string_view text;
      if (!value(text)) return false;
      if (!parseSize(text, out)) {
        error = std::string(argument) + " takes a size such as 1024, 8K or 64M, not '" + std::string(text) + "'";
        return false;
      }
      return true;
    };
    std::string_view text;
    int port = 0;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (argument == "--server" || argument == "--host") {
      if (!value(text)) return false;
      config.server = std::string(text);
    } else if (argument == "--port") {
      if (!number(1, 65535, port)) return false;
      config.port = static_cast<uint16_t>(port);
    } else if (argument == "--get" || argument == "--put") {
      if (!value(text)) return false;
      config.name = std::string(text);
      config.upload = argument == "--put";
    } else if (argument == "--mode") {
      if (!value(text)) return false;
      if (text != "octet" && text != "netascii") {
        error = "--mode takes octet or netascii";
        return false;
      }
      config.netascii = text == "netascii";
    } else if (argument == "--blksize") {
      if (!number(8, 65464, config.blksize)) return false;
    } else if (argument == "--windowsize") {
      if (!number(1, 1024, config.windowsize)) return false;
    } else if (argument == "--rate") {
      int rate = 0;
      if (!number(1, 1000000, rate)) return false;
      config.rate = rate;
    } else if (argument == "--expect-error") {
      if (!number(0, 65535, config.expectError)) return false;
    } else if (argument == "--accept-refusals") {
      config.acceptRefusals = true;
    } else if (argument == "--ack-delay-ms") {
      if (!number(0, 60000, config.ackDelayMs)) return false;
    } else if (argument == "--stop-after-s") {
      if (!number(1, 86400, config.stopAfterS)) return false;
    } else if (argument == "--tsize") {
      config.tsize = true;
    } else if (argument == "--expect") {
      if (!value(text)) return false;
      config.expectFile = std::string(text);
    } else if (argument == "--pattern") {
      if (!size(config.patternSize)) return false;
      config.patternGiven = true;
    } else if (argument == "--text") {
      config.text = true;
    } else if (argument == "--check-dir") {
      if (!value(text)) return false;
      config.checkDir = std::string(text);
    } else if (argument == "--concurrency") {
      if (!number(1, 4096, config.concurrency)) return false;
    } else if (argument == "--count") {
      if (!number(1, 10000000, config.count)) return false;
    } else if (argument == "--timeout-ms") {
      if (!number(1, 600000, config.timeoutMs)) return false;
    } else if (argument == "--retries") {
      if (!number(0, 1000, config.retries)) return false;
    } else if (argument == "--spin-us") {
      if (!number(0, 1000000, config.spinUs)) return false;
    } else if (argument == "--deadline-s") {
      if (!number(1, 86400, config.deadlineS)) return false;
    } else if (argument == "--turnaround") {
      config.turnaround = true;
    } else if (argument == "--quiet") {
      config.quiet = true;
    } else if (argument == "--make-file") {
      if (!value(text)) return false;
      config.makeFile = std::string(text);
    } else if (argument == "--size") {
      if (!size(config.makeSize)) return false;
      config.makeSizeGiven = true;
    } else {
      error = "unknown option '" + std::string(argument) + "'";
      return false;
    }
  }
  if (!config.makeFile.empty()) {
    if (!config.makeSizeGiven) error = "--make-file needs --size";
    return error.empty();
  }
  // A request that must fail moves no content.
  if (config.expectError >= 0 && config.expectFile.empty() && !config.patternGiven) config.patternGiven = true;
  if (config.name.empty())
    error = "give --get NAME or --put NAME";
  else if (config.expectFile.empty() == !config.patternGiven)
    error = "give the content with either --expect FILE or --pattern N";
  else if (config.windowsize != 0 && config.upload && config.netascii)
    error = "windowed uploads are octet only";
  else if (!config.checkDir.empty() && !config.upload)
    error = "--check-dir is for uploads";
  return error.empty();
}

std::string nameFor(const std::string& pattern, int worker, int transfer = 0) {
  std::string name = pattern;
  if (size_t at = name.find("%d"); at != std::string::npos) name.replace(at, 2, std::to_string(worker));
  if (size_t at = name.find("%n"); at != std::string::npos) name.replace(at, 2, std::to_string(transfer));
  return name;
}

// Set by SIGINT and SIGTERM, or when --stop-after-s runs out.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onStopSignal(int) { g_stop.store(true); }

// Paced runs: transfer k of worker w starts at its share of the rate, so
// that the requests come evenly however the workers' transfers take.
bool waitForTurn(Clock::time_point start, const Config& config, int worker, int k) {
  double index = static_cast<double>(k) * config.concurrency + worker;
  auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(index / config.rate));
  while (!g_stop.load()) {
    auto now = Clock::now();
    if (now >= due) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(20)));
  }
  return false;
}

struct Totals {
  std::mutex lock;
  uint64_t transfers = 0;
  uint64_t failures = 0;
  uint64_t succeeded = 0;
  uint64_t fileBytes = 0;
  uint64_t retransmits = 0;
  uint64_t refused = 0;
  uint64_t stopped = 0;
  int blockSize = 0;
  int windowSize = 0;
  std::vector<std::string> failureTexts;
  std::vector<uint32_t> turnarounds;  // nanoseconds
  Clock::time_point lastEnd{};
  Clock::time_point slowestEnd{};
};

// Appended to the summary line, which the printf before left open.
void printTurnarounds(std::vector<uint32_t>& samples) {
  auto percentile = [&](double share) {
    if (samples.empty()) return 0.0;
    size_t at = std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return samples[at] / 1000.0;
  };
  std::printf(" turnarounds=%zu turnaround_p50_us=%.1f turnaround_p99_us=%.1f\n", samples.size(), percentile(0.5),
              percentile(0.99));
}

int run(const Config& config) {
  Address server;
  // This is a load generator: it must never point at another machine.
  if (!parseTarget(config.server, config.port, server)) {
    std::fprintf(stderr,
                 "loadclient: --server must be a loopback address (127.x.x.x or ::1), or one of the veth "
                 "fixture's from inside its namespace, not '%s'\n",
                 config.server.c_str());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  Bytes content;
  std::string error;
  if (!config.expectFile.empty()) {
    if (!readWholeFile(config.expectFile, content, error)) {
      std::fprintf(stderr, "loadclient: %s\n", error.c_str());
      return 2;
    }
  } else {
    content = config.text ? textPattern(config.patternSize) : binaryPattern(config.patternSize);
  }

  // Spinning pays while every client and its server side have a core of
  // their own; beyond that it takes the cores that the servers need.
  int spinUs = config.spinUs;
  if (spinUs < 0) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    spinUs = 2 * static_cast<unsigned>(config.concurrency) <= cores ? 200 : 0;
  }

  Totals totals;
  auto deadline = Clock::now() + std::chrono::seconds(config.deadlineS);
  Clock::time_point paceStart{};
  std::latch ready(config.concurrency + 1);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(config.concurrency));
  for (int worker = 0; worker < config.concurrency; ++worker) {
    workers.emplace_back([&, worker] {
      TransferPlan plan;
      plan.server = server;
      plan.name = nameFor(config.name, worker);
      plan.upload = config.upload;
      plan.netascii = config.netascii;
      plan.blksize = config.blksize;
      plan.windowsize = config.windowsize;
      plan.tsize = config.tsize;
      plan.ackDelayMs = config.ackDelayMs;
      plan.expectError = config.expectError;
      plan.stop = &g_stop;
      plan.timeoutMs = config.timeoutMs;
      plan.retries = config.retries;
      plan.spinUs = spinUs;
      plan.content = &content;
      plan.deadline = deadline;
      std::vector<uint32_t> turnarounds;
      if (config.turnaround) plan.turnarounds = &turnarounds;
      ready.arrive_and_wait();
      uint64_t transfers = 0, failures = 0, succeeded = 0, bytes = 0, retransmits = 0, refused = 0, stopped = 0;
      int blockSize = 0, windowSize = 0;
      Clock::time_point slowestEnd{};
      std::vector<std::string> texts;
      for (int k = 0; k < config.count && !g_stop.load(); ++k) {
        if (config.rate > 0 && !waitForTurn(paceStart, config, worker, k)) break;
        if (config.name.find("%n") != std::string::npos) plan.name = nameFor(config.name, worker, k);
        TransferResult result = runTransfer(plan);
        ++transfers;
        retransmits += result.retransmits;
        if (result.stopped && result.ok) {
          ++stopped;
          bytes += result.fileBytes;
          blockSize = result.blockSize;
          windowSize = result.windowSize;
        } else if (result.ok) {
          ++succeeded;
          bytes += result.fileBytes;
          blockSize = result.blockSize;
          windowSize = result.windowSize;
          slowestEnd = Clock::now();
        } else {
          if (result.refused) ++refused;
          if (!result.refused || !config.acceptRefusals) {
            ++failures;
            if (texts.size() < 5) texts.push_back(result.failure);
          }
          if (Clock::now() >= deadline) break;
        }
      }
      Clock::time_point end = Clock::now();
      std::lock_guard guard(totals.lock);
      totals.transfers += transfers;
      totals.failures += failures;
      totals.succeeded += succeeded;
      totals.fileBytes += bytes;
      totals.retransmits += retransmits;
      totals.refused += refused;
      totals.stopped += stopped;
      if (blockSize != 0) totals.blockSize = blockSize;
      if (windowSize != 0) totals.windowSize = windowSize;
      totals.slowestEnd = std::max(totals.slowestEnd, slowestEnd);
      totals.turnarounds.insert(totals.turnarounds.end(), turnarounds.begin(), turnarounds.end());
      for (auto& text : texts) {
        if (totals.failureTexts.size() < 10) totals.failureTexts.push_back(std::move(text));
      }
      totals.lastEnd = std::max(totals.lastEnd, end);
    });
  }
  // Read by the workers once the latch opens.
  paceStart = Clock::now();
  ready.arrive_and_wait();
  Clock::time_point start = Clock::now();
  std::atomic<bool> finished{false};
  std::thread timer;
  if (config.stopAfterS > 0) {
    timer = std::thread([&] {
      auto stopAt = start + std::chrono::seconds(config.stopAfterS);
      while (!finished.load() && Clock::now() < stopAt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      g_stop.store(true);
    });
  }
  for (auto& worker : workers) worker.join();
  finished.store(true);
  if (timer.joinable()) timer.join();
  double seconds = std::chrono::duration<double>(totals.lastEnd - start).count();
  if (seconds <= 0) seconds = 1e-9;

  // Checking what the server wrote is outside the timing: the disk's speed
  // is not the server's.
  if (!config.checkDir.empty()) {
    for (int worker = 0; worker < config.concurrency; ++worker) {
      std::string path = config.checkDir + "/" + nameFor(config.name, worker);
      Bytes written;
      std::string readError;
      if (!readWholeFile(path, written, readError)) {
        ++totals.failures;
        totals.failureTexts.push_back(readError);
      } else if (written != content) {
        ++totals.failures;
        totals.failureTexts.push_back(path + ": the server wrote other bytes than were sent");
      }
    }
  }

  if (!config.quiet) {
    for (const auto& text : totals.failureTexts) std::fprintf(stderr, "loadclient: %s\n", text.c_str());
  }
  double slowest =
      totals.slowestEnd == Clock::time_point{} ? 0 : std::chrono::duration<double>(totals.slowestEnd - start).count();
  std::printf(
      "transfers=%llu failures=%llu bytes=%llu seconds=%.4f mbps=%.1f tps=%.1f retransmits=%llu "
      "blksize=%d windowsize=%d refused=%llu stopped=%llu slowest=%.4f%s",
      static_cast<unsigned long long>(totals.transfers), static_cast<unsigned long long>(totals.failures),
      static_cast<unsigned long long>(totals.fileBytes), seconds, static_cast<double>(totals.fileBytes) / seconds / 1e6,
      static_cast<double>(totals.succeeded) / seconds, static_cast<unsigned long long>(totals.retransmits),
      totals.blockSize, totals.windowSize, static_cast<unsigned long long>(totals.refused),
      static_cast<unsigned long long>(totals.stopped), slowest, config.turnaround ? "" : "\n");
  if (config.turnaround) printTurnarounds(totals.turnarounds);
  return totals.failures == 0 ? 0 : 1;
}

int makeFile(const Config& config) {
  Bytes content = config.text ? textPattern(config.makeSize) : binaryPattern(config.makeSize);
  std::string error;
  if (!writeWholeFile(config.makeFile, content, error)) {
    std::fprintf(stderr, "loadclient: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace brantlow::bench

int main(int argc, char** argv) {
  brantlow::bench::Config config;
  std::string error;
  if (!brantlow::bench::parseArguments(argc, argv, config, error)) {
    std::fprintf(stderr, "loadclient: %s\n%s", error.c_str(), brantlow::bench::kUsage);
    return 2;
  }
  if (!config.makeFile.empty()) return brantlow::bench::makeFile(config);
  return brantlow::bench::run(config);
}
