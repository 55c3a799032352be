// The expiry of a transfer's timer: resend the last packet, or give the
// transfer up once MaxRetries resends went unanswered.
#include <algorithm>

#include "engine/internal.h"

namespace brantlow {

void armRetransmit(Engine& engine, const Connection& connection, int64_t periodMs) {
  engine.timers().arm(connection.timerId, periodMs);
}
void cancelRetransmit(Engine& engine, const Connection& connection) { engine.timers().cancel(connection.timerId); }

void restartRetryCount(Connection& connection) { connection.retryCount = 0; }

void Engine::onRetransmitTimer(int timerId) {
  Engine& engine = *this;
  if (timerId < 1 || timerId > slots_.size()) return;
  timers_.cancel(timerId);
  const int slot = timerId - 1;
  if (!slots_.inUse(slot)) return;
  Connection& connection = slots_.connection(slot);

  const Socket socket = replySocket(connection, serverSocket_);
  connection.expiredSinceHeard = true;
  connection.retryCount += 1;
  if (connection.retryCount > settings_.values.MaxRetries) {
    abortTransfer(engine, socket, connection, connection.client, TftpError::TooManyRetries);
    return;
  }

  if (connection.state == TransferState::AckSent) {
    // The last block in order: a windowed sender starts its next window
    // after it.
    connection.lastAckSent = static_cast<uint16_t>(connection.blockNumber - 1);
    sendAck(engine, socket, connection.client, connection.lastAckSent);
  } else if (connection.windowSize > 1 && connection.direction == Direction::Download &&
             connection.state != TransferState::OptionsSent) {
    // The window again, from the first block not acknowledged.
    resendWindow(engine, socket, connection, connection.client);
    return;
  } else {
    // A DATA block, or the option acknowledgement that still waits for its
    // answer; only a DATA block that cannot be sent is reported.
    const size_t length = static_cast<size_t>(std::max(connection.lastPacketLength, 0));
    const platform::Result<size_t> sent = send(socket, connection.dataBuffer, length, connection.client);
    if (connection.state != TransferState::OptionsSent) {
      metrics_.countResent();
      metrics_.addSent(length - std::min(length, kHeaderSize));
      if (!sent) markAbortedWhileRunning(engine, connection, "send() failed: error %d\n", sent.error());
    }
  }
  armRetransmit(engine, connection, int64_t{connection.timeoutMs} - kSendTimerLeadMs);
}

void Engine::runDueTimers() {
  platform::TimerTable& timers = timers_;
  // A few at a time: each one carried out is cancelled or armed anew, so
  // that the next look finds the rest.
  constexpr int kAtOnce = 64;
  platform::TimerTable::Due due[kAtOnce];
  for (int round = 0; round <= kMostSlots / kAtOnce; ++round) {
    const int count = timers.takeDue(due, kAtOnce);
    for (int i = 0; i < count; ++i) {
      std::shared_lock engine(mutex_);
      // Only the slots' timers are ever armed, and each slot exists once
      // its timer is.
      std::lock_guard slot(slots_.slot(due[i].id - 1).lock);
      // A packet of the same transfer may have cancelled or re-armed the
      // timer while this thread waited for the lock.
      if (timers.current(due[i])) onRetransmitTimer(due[i].id);
    }
    if (count < kAtOnce) break;
  }
}

}  // namespace brantlow
