// The grant of a request's options: the block, the timeout and the window a
// transfer runs with, bound by the settings, the buffers at both ends and the
// path to the client.
#include <algorithm>
#include <cstdint>

#include "engine/request.h"
#include "engine/wire.h"
#include "platform/net.h"

namespace brantlow {

namespace {

constexpr int64_t kShortestTimeout = 1;  // seconds
constexpr int64_t kLongestTimeout = 255;
// A window of 1 to 65535 blocks (RFC 7440).
constexpr int64_t kLargestWindow = 65535;
// A blksize of this or less is not acknowledged, and the block stays 512.
constexpr int64_t kSmallestBlksize = 8;
// IP and UDP headers, then TFTP's own in front of a block.
constexpr int kIpv4Headers = 20 + 8;
constexpr int kIpv6Headers = 40 + 8;
// The smallest MTU an Internet path may have: every IPv4 host takes
// datagrams of 576 bytes (RFC 791), every IPv6 link 1280 (RFC 8200).
constexpr int kSmallestIpv4Mtu = 576;
constexpr int kSmallestIpv6Mtu = 1280;

// Seconds to milliseconds; a product beyond 32 bits leaves 0, which the
// timers raise to their floor. Tested before multiplying: a value of many
// digits would overflow even 64 bits.
int32_t secondsToMs(int64_t seconds) {
  if (seconds > INT32_MAX / 1000 || seconds < INT32_MIN / 1000) return 0;
  return static_cast<int32_t>(seconds * 1000);
}

// The block of a granted blksize: MaxBlockSize, an upload's receive buffer
// and the path bound it.
uint64_t blockLimit(const ServerSettings& settings, const Request& request, size_t receiveCapacity,
                    const platform::Address& client, const GrantLimits& limits) {
  uint64_t limit = std::min<uint64_t>(settings.MaxBlockSize, kLargestBlockSize);
  // An upload's blocks must fit the receive buffer too.
  if (request.direction == Direction::Upload) limit = std::min<uint64_t>(limit, receiveCapacity - kHeaderSize);
  if (const uint32_t fits = blockForMtu(limits.pathMtu, client); fits > 0) limit = std::min<uint64_t>(limit, fits);
  return limit;
}

// The smaller of the client's and WindowSize, which at 1 keeps every
// transfer in lock step; then as many blocks as kMostWindowBytes holds, and
// for an upload as the receive buffer holds twice over. At least 1.
uint16_t windowFor(const ServerSettings& settings, const Request& request, int32_t blockSize,
                   const GrantLimits& limits) {
  const AskedOptions& asked = request.options;
  if (!asked.windowsizeSeen || asked.windowsize < 1 || asked.windowsize > kLargestWindow || settings.WindowSize <= 1) {
    return 0;
  }
  const uint64_t block = static_cast<uint64_t>(std::max(blockSize, 1));
  uint64_t window =
      std::min<uint64_t>(static_cast<uint64_t>(asked.windowsize), std::min(settings.WindowSize, kLargestWindowSize));
  window = std::min(window, std::max<uint64_t>(1, kMostWindowBytes / block));
  if (request.direction == Direction::Upload && limits.receiveBuffer > 0) {
    const uint64_t perBlock = platform::receiveCost(block + kHeaderSize);
    window = std::min(window, std::max<uint64_t>(1, limits.receiveBuffer / (2 * perBlock)));
  }
  return static_cast<uint16_t>(window);
}

}  // namespace

uint32_t blockForMtu(int mtu, const platform::Address& client) {
  const int headers = (client.isV4() ? kIpv4Headers : kIpv6Headers) + static_cast<int>(kHeaderSize);
  return mtu > headers ? static_cast<uint32_t>(mtu - headers) : 0;
}

bool blockMayExceedPath(const ServerSettings& settings, const Request& request, const platform::Address& client) {
  const AskedOptions& asked = request.options;
  if (!asked.blksizeSeen || asked.blksize <= kSmallestBlksize) return false;
  const int64_t block = std::min<int64_t>(asked.blksize, std::min(settings.MaxBlockSize, kLargestBlockSize));
  return block > blockForMtu(client.isV4() ? kSmallestIpv4Mtu : kSmallestIpv6Mtu, client);
}

Granted grant(const ServerSettings& settings, const Request& request, size_t receiveCapacity,
              const platform::Address& client, const GrantLimits& limits) {
  const AskedOptions& asked = request.options;
  Granted granted;
  granted.tsize = asked.tsizeSeen;
  if (asked.blksizeSeen && asked.blksize > kSmallestBlksize) {
    const uint64_t limit = blockLimit(settings, request, receiveCapacity, client, limits);
    granted.blksize = true;
    granted.blockSize = std::max(1, static_cast<int32_t>(std::min(static_cast<uint64_t>(asked.blksize), limit)));
  }
  // Seconds from 1 to 255 (RFC 2349); any other value is neither
  // acknowledged nor used.
  const bool timeoutInRange =
      asked.timeoutSeen && asked.timeout >= kShortestTimeout && asked.timeout <= kLongestTimeout;
  granted.timeout = timeoutInRange ? static_cast<int32_t>(asked.timeout) : 0;
  granted.timeoutMs = secondsToMs(timeoutInRange ? asked.timeout : int64_t{settings.TimeOut});
  granted.windowsize = windowFor(settings, request, granted.blockSize, limits);
  return granted;
}

size_t receiveBufferForWindows(const ServerSettings& settings) {
  // Windows of WindowSize blocks up to the block that kMostWindowBytes
  // still holds that many of, and above it windows of kMostWindowBytes;
  // each block costs the system at most twice its size and 1.25 KiB more
  // (platform::receiveCost), so the largest window costs the more of these.
  const uint64_t window = std::max<uint64_t>(1, std::min(settings.WindowSize, kLargestWindowSize));
  const uint64_t fullBlock = std::min<uint64_t>(kMostWindowBytes / window, kLargestBlockSize);
  const uint64_t ofFullWindows = window * platform::receiveCost(fullBlock + kHeaderSize);
  constexpr uint64_t kMostCostOver = 1280;
  const uint64_t ofCappedWindows = 2 * uint64_t{kMostWindowBytes} + window * kMostCostOver;
  return static_cast<size_t>(2 * std::max(ofFullWindows, ofCappedWindows));
}

}  // namespace brantlow
