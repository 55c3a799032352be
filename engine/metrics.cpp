#include "engine/metrics.h"

#include <algorithm>

namespace brantlow {

size_t durationBucket(uint64_t durationMs) {
  return static_cast<size_t>(std::lower_bound(kDurationBoundsMs.begin(), kDurationBoundsMs.end(), durationMs) -
                             kDurationBoundsMs.begin());
}

void EngineMetrics::countTransfer(Direction direction, TransferOutcome outcome, uint64_t durationMs) {
  running.fetch_sub(1, std::memory_order_relaxed);
  bump(transfers[index(direction)][index(outcome)]);
  bump(durationBuckets[durationBucket(durationMs)]);
  durationSumMs.fetch_add(durationMs, std::memory_order_relaxed);
}

MetricsSnapshot EngineMetrics::snapshot() const {
  auto copy = [](const auto& from, auto& to) {
    for (size_t i = 0; i < from.size(); ++i) to[i] = from[i].load(std::memory_order_relaxed);
  };
  MetricsSnapshot out;
  copy(requests, out.requests);
  copy(refusals, out.refusals);
  for (size_t d = 0; d < kDirections; ++d) copy(transfers[d], out.transfers[d]);
  out.bytesSent = sent.bytes.load(std::memory_order_relaxed);
  out.bytesReceived = received.bytes.load(std::memory_order_relaxed);
  out.blocksResent = resent.blocks.load(std::memory_order_relaxed);
  out.windowsGranted = windowsGranted.load(std::memory_order_relaxed);
  copy(quirks, out.quirks);
  copy(durationBuckets, out.durationBuckets);
  out.durationSumMs = durationSumMs.load(std::memory_order_relaxed);
  // An end counted without its start (the table cleared meanwhile) never
  // shows as a negative count.
  out.transfersRunning = static_cast<uint64_t>(std::max<int64_t>(running.load(std::memory_order_relaxed), 0));
  out.workers = static_cast<uint64_t>(workers.load(std::memory_order_relaxed));
  out.slotLimit = static_cast<uint64_t>(slotLimit.load(std::memory_order_relaxed));
  return out;
}

}  // namespace brantlow
