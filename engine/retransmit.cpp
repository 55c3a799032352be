#include <algorithm>
#include <string>

#include "engine/internal.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"

namespace brantlow {

void onRetransmitTimer(int timerId) {
  if (timerId < 1 || timerId > kSlotCount) return;
  retransmitTimers().cancel(timerId);
  Connection& connection = connectionTable().slots[timerId - 1];
  if (connection.clientIp == 0) return;

  const Socket socket = engineState().serverSocket;
  connection.retryCount += 1;
  if (connection.retryCount > serverSettings().MaxRetries) {
    platform::closeFile(connection.fileHandle);
    freeSlot(connection);
    const ErrorInfo& info = errorInfo(TftpError::TooManyRetries);
    markAborted(connection, info.text);
    sendError(socket, connection.peerAddress, connection.peerAddressLength, info.code, info.text);
    return;
  }

  if (connection.direction == 'S' || connection.oackPending != 0) {
    // DATA, or the option acknowledgement that still waits for its answer.
    int error = 0;
    size_t length = static_cast<size_t>(std::max(connection.lastDataLength + 4, 0));
    if (platform::sendDatagram(socket, connection.dataBuffer, length, connection.peerAddress, error) < 0 &&
        connection.oackPending == 0) {
      reportError(connection, "send() failed: error %d\n", error);
    }
  } else {
    sendAck(socket, connection.peerAddress, connection.peerAddressLength,
            static_cast<uint16_t>(connection.blockNumber - 1));
  }
  armRetransmit(connection, int64_t{connection.timeoutMs} - 300);
}

void handleError(Connection& connection, const uint8_t* packet, size_t length) {
  cancelRetransmit(connection);
  platform::closeFile(connection.fileHandle);
  freeSlot(connection);
  std::string message;
  if (length > 4) {
    const char* text = reinterpret_cast<const char*>(packet) + 4;
    size_t available = std::min<size_t>(length - 4, 511);
    size_t size = 0;
    while (size < available && text[size] != 0) ++size;
    message.assign(text, size);
  }
  markAborted(connection, message);
}

void runDueTimers() {
  platform::TimerTable& timers = retransmitTimers();
  platform::TimerTable::Due due[kSlotCount];
  int count = timers.takeDue(due, kSlotCount);
  for (int i = 0; i < count; ++i) {
    std::shared_lock engine(engineMutex());
    std::lock_guard slot(slotMutex(due[i].id - 1));
    // A packet of the same transfer may have cancelled or re-armed the timer
    // while this thread waited for the lock.
    if (timers.current(due[i])) onRetransmitTimer(due[i].id);
  }
}

}  // namespace brantlow
