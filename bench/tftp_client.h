// One TFTP transfer as the load client runs it: its own UDP port, lock-step
// or in windows of blocks (RFC 7440), every byte checked, and retransmission
// of its own so that it survives loss.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/content.h"
#include "bench/endpoint.h"

namespace brantlow::bench {

struct TransferPlan {
  Address server;
  std::string name;
  bool upload = false;
  bool netascii = false;
  int blksize = 0;     // 0: no blksize option
  int windowsize = 0;  // 0: no windowsize option
  bool tsize = false;  // send the tsize option
  int timeoutMs = 1000;
  int retries = 5;     // resends of one packet before giving up
  int spinUs = 100;    // busy-polling before each blocking wait
  int ackDelayMs = 0;  // downloads: a pause before every ACK, to hold a transfer open
  // An ERROR with this code answering the request is the expected outcome
  // (a request for a name that does not exist); -1: a transfer is expected.
  int expectError = -1;
  // Downloads: what the file must hold. Uploads: what is sent.
  const Bytes* content = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  // Once set, the transfer ends at its next step, tells the server, and
  // counts as stopped.
  const std::atomic<bool>* stop = nullptr;
  // Downloads, when given: the server's turn-around seen from here, in
  // nanoseconds from just before an ACK's sendto to just after the recvfrom
  // of the DATA it asked for; ACKs that were sent again are left out.
  std::vector<uint32_t>* turnarounds = nullptr;
};

struct TransferResult {
  bool ok = false;
  bool refused = false;  // an ERROR answered the request itself
  bool stopped = false;  // ended by the plan's stop flag
  std::string failure;
  uint64_t fileBytes = 0;  // bytes of the file moved, not wire bytes
  uint32_t retransmits = 0;
  int blockSize = 512;  // as negotiated
  int windowSize = 1;   // as negotiated
};

TransferResult runTransfer(const TransferPlan& plan);

}  // namespace brantlow::bench
