// One TFTP transfer as the load client runs it: its own UDP port, lock-step,
// every byte checked, and retransmission of its own so that it survives loss.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "bench/content.h"

namespace brantlow::bench {

using Clock = std::chrono::steady_clock;

struct TransferPlan {
  sockaddr_in server{};
  std::string name;
  bool upload = false;
  bool netascii = false;
  int blksize = 0;     // 0: no blksize option
  bool tsize = false;  // send the tsize option
  int timeoutMs = 1000;
  int retries = 5;     // resends of one packet before giving up
  int spinUs = 100;    // busy-polling before each blocking wait
  // Downloads: what the file must hold. Uploads: what is sent.
  const Bytes* content = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
};

struct TransferResult {
  bool ok = false;
  std::string failure;
  uint64_t fileBytes = 0;  // bytes of the file moved, not wire bytes
  uint32_t retransmits = 0;
  int blockSize = 512;     // as negotiated
};

TransferResult runTransfer(const TransferPlan& plan);

}  // namespace brantlow::bench
