// What the engine has done since it started, for the metrics page: plain
// atomic counters that the receive threads bump with relaxed adds, and a
// histogram of the same. Reading them takes no lock, so a scrape never holds
// up a transfer, and a transfer never waits for a scrape.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/connection.h"

namespace brantlow {

enum class RequestKind { Read = 0, Write = 1 };
enum class TransferOutcome { Completed = 0, Aborted = 1 };
enum class FirmwareQuirk {
  TrailingFf = 0,  // 0xFF bytes after the name, from old UEFI PXE stacks
  RootPrefix = 1,  // an absolute name that begins with the root folder itself
};

inline constexpr size_t kRequestKinds = 2;
inline constexpr size_t kDirections = 2;
inline constexpr size_t kOutcomes = 2;
inline constexpr size_t kFirmwareQuirks = 2;
inline constexpr size_t kErrorCodes = 9;  // 0 to 8, the last from option negotiation (RFC 2347)

// The upper bounds of the duration buckets, in milliseconds: from a small
// file on a quiet network to an image over a slow link. One more bucket
// holds what lasts longer.
inline constexpr std::array<uint32_t, 13> kDurationBoundsMs = {50,    100,   250,   500,    1000,   2500,  5000,
                                                               10000, 30000, 60000, 120000, 300000, 600000};
inline constexpr size_t kDurationBuckets = kDurationBoundsMs.size() + 1;

// A copy of every counter at one moment, plus the gauges that the engine
// reads from its table when it is made: what the page is written from.
struct MetricsSnapshot {
  std::array<uint64_t, kRequestKinds> requests{};
  std::array<uint64_t, kErrorCodes> refusals{};
  std::array<std::array<uint64_t, kOutcomes>, kDirections> transfers{};
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t blocksResent = 0;
  uint64_t windowsGranted = 0;
  std::array<uint64_t, kFirmwareQuirks> quirks{};
  std::array<uint64_t, kDurationBuckets> durationBuckets{};  // each bucket alone, not summed up
  uint64_t durationSumMs = 0;

  uint64_t transfersRunning = 0;
  uint64_t slotsInUse = 0;
  uint64_t slotLimit = 0;  // the slots of the running server, MaxConnections
  uint64_t workers = 0;
};

struct EngineMetrics {
  void countRequest(RequestKind kind) { bump(requests[index(kind)]); }
  // A code outside the table is not counted: the engine sends none.
  void countRefusal(unsigned code) {
    if (code < kErrorCodes) bump(refusals[code]);
  }
  // A transfer begun, and one ended: its outcome and how long it ran.
  void countTransferStarted() { running.fetch_add(1, std::memory_order_relaxed); }
  void countTransfer(Direction direction, TransferOutcome outcome, uint64_t durationMs);
  void addSent(uint64_t bytes) { sent.bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void addReceived(uint64_t bytes) { received.bytes.fetch_add(bytes, std::memory_order_relaxed); }
  void countResent(uint64_t blocks = 1) { resent.blocks.fetch_add(blocks, std::memory_order_relaxed); }
  void countWindowGranted() { bump(windowsGranted); }
  void countQuirk(FirmwareQuirk quirk) { bump(quirks[index(quirk)]); }

  // The counters and the gauges above; the caller adds slotsInUse.
  MetricsSnapshot snapshot() const;

  std::array<std::atomic<uint64_t>, kRequestKinds> requests{};
  std::array<std::atomic<uint64_t>, kErrorCodes> refusals{};
  std::array<std::array<std::atomic<uint64_t>, kOutcomes>, kDirections> transfers{};
  std::atomic<uint64_t> windowsGranted{0};
  std::array<std::atomic<uint64_t>, kFirmwareQuirks> quirks{};
  std::array<std::atomic<uint64_t>, kDurationBuckets> durationBuckets{};
  std::atomic<uint64_t> durationSumMs{0};
  // Gauges: the transfers under way (back to 0 when the table is cleared),
  // the workers of the run, and its slots while it serves.
  std::atomic<int64_t> running{0};
  std::atomic<int> workers{0};
  std::atomic<int> slotLimit{0};
  // Bumped for every packet by every receive thread: a cache line each, so
  // that the threads do not pass one line between them.
  struct alignas(64) {
    std::atomic<uint64_t> bytes{0};
  } sent, received;
  struct alignas(64) {
    std::atomic<uint64_t> blocks{0};
  } resent;

 private:
  template <typename Enum>
  static size_t index(Enum value) {
    return static_cast<size_t>(value);
  }
  static void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
};

// The bucket of a duration: the first whose bound it does not exceed.
size_t durationBucket(uint64_t durationMs);

}  // namespace brantlow
