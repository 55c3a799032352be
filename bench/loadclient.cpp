// The load client: many TFTP transfers at once or one after another against
// a server on loopback, every byte checked, and one summary line.
#include <arpa/inet.h>

#include <algorithm>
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
    "transfers, failures, file bytes, seconds, MB/s (10^6 bytes) and transfers per second.\n"
    "Exits non-zero when any transfer failed.\n"
    "\n"
    "  --server ADDR      server address, 127.0.0.0/8 only (default 127.0.0.1)\n"
    "  --port N           server port (default 69)\n"
    "  --get NAME         download NAME; a %d in NAME becomes the worker's number\n"
    "  --put NAME         upload to NAME; a %d in NAME becomes the worker's number\n"
    "  --mode MODE        octet (default) or netascii\n"
    "  --blksize N        ask for block size N (no option unless given)\n"
    "  --tsize            send the tsize option\n"
    "  --expect FILE      the content: what downloads must hold, what uploads send\n"
    "  --pattern N        the content: N bytes of the generated pattern\n"
    "  --text             with --pattern or --make-file: generated text lines\n"
    "  --check-dir DIR    after uploads, compare DIR/NAME with what was sent\n"
    "  --concurrency C    transfers at once, each on its own thread and port (default 1)\n"
    "  --count K          transfers one after another per worker (default 1)\n"
    "  --timeout-ms T     resend after T ms without an answer (default 1000)\n"
    "  --retries R        resends of one packet before a transfer fails (default 5)\n"
    "  --spin-us S        busy-poll S microseconds before each blocking wait (default:\n"
    "                     200 while there are at least two cores per transfer, else 0)\n"
    "  --deadline-s D     give up whatever is still running after D seconds (default 900)\n"
    "  --quiet            no failure details on stderr\n";

struct Config {
  std::string server = "127.0.0.1";
  uint16_t port = 69;
  std::string name;
  bool upload = false;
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
        error = std::string(argument) + " takes a number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + std::string(text) + "'";
        return false;
      }
      return true;
    };
    auto size = [&](uint64_t& out) {
      std::string_view text;
      if (!value(text)) return false;
      if (!parseSize(text, out)) {
        error = std::string(argument) + " takes a size such as 1024, 8K or 64M, not '" +
                std::string(text) + "'";
        return false;
      }
      return true;
    };
    std::string_view text;
    int port = 0;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (argument == "--server") {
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
      if (!number(1, 1000, config.concurrency)) return false;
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
  if (config.name.empty()) error = "give --get NAME or --put NAME";
  else if (config.expectFile.empty() == !config.patternGiven)
    error = "give the content with either --expect FILE or --pattern N";
  else if (!config.checkDir.empty() && !config.upload) error = "--check-dir is for uploads";
  return error.empty();
}

std::string nameFor(const std::string& pattern, int worker) {
  std::string name = pattern;
  if (size_t at = name.find("%d"); at != std::string::npos)
    name.replace(at, 2, std::to_string(worker));
  return name;
}

struct Totals {
  std::mutex lock;
  uint64_t transfers = 0;
  uint64_t failures = 0;
  uint64_t succeeded = 0;
  uint64_t fileBytes = 0;
  uint64_t retransmits = 0;
  int blockSize = 0;
  std::vector<std::string> failureTexts;
  Clock::time_point lastEnd{};
};

int run(const Config& config) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(config.port);
  // This is a load generator: it must never point at another machine.
  if (inet_pton(AF_INET, config.server.c_str(), &server.sin_addr) != 1 ||
      (ntohl(server.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "loadclient: --server must be a loopback address (127.x.x.x), not '%s'\n",
                 config.server.c_str());
    return 2;
  }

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
      plan.tsize = config.tsize;
      plan.timeoutMs = config.timeoutMs;
      plan.retries = config.retries;
      plan.spinUs = spinUs;
      plan.content = &content;
      plan.deadline = deadline;
      ready.arrive_and_wait();
      uint64_t transfers = 0, failures = 0, succeeded = 0, bytes = 0, retransmits = 0;
      int blockSize = 0;
      std::vector<std::string> texts;
      for (int k = 0; k < config.count; ++k) {
        TransferResult result = runTransfer(plan);
        ++transfers;
        retransmits += result.retransmits;
        if (result.ok) {
          ++succeeded;
          bytes += result.fileBytes;
          blockSize = result.blockSize;
        } else {
          ++failures;
          if (texts.size() < 5) texts.push_back(result.failure);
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
      if (blockSize != 0) totals.blockSize = blockSize;
      for (auto& text : texts) {
        if (totals.failureTexts.size() < 10) totals.failureTexts.push_back(std::move(text));
      }
      totals.lastEnd = std::max(totals.lastEnd, end);
    });
  }
  ready.arrive_and_wait();
  Clock::time_point start = Clock::now();
  for (auto& worker : workers) worker.join();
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
  std::printf("transfers=%llu failures=%llu bytes=%llu seconds=%.4f mbps=%.1f tps=%.1f retransmits=%llu "
              "blksize=%d\n",
              static_cast<unsigned long long>(totals.transfers),
              static_cast<unsigned long long>(totals.failures),
              static_cast<unsigned long long>(totals.fileBytes), seconds,
              static_cast<double>(totals.fileBytes) / seconds / 1e6,
              static_cast<double>(totals.succeeded) / seconds,
              static_cast<unsigned long long>(totals.retransmits), totals.blockSize);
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
