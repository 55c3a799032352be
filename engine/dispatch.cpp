#include "engine/internal.h"

namespace brantlow {

namespace {

// The opcode, or kIllegalOpcode for a datagram that cannot be what its opcode
// says: a first byte other than 0, one byte alone, or DATA and ACK without
// their whole header.
int opcodeOf(const uint8_t* datagram, size_t length) {
  if (length < 2 || datagram[0] != 0) return kIllegalOpcode;
  int opcode = datagram[1];
  if ((opcode == DATA || opcode == ACK) && length < 4) return kIllegalOpcode;
  return opcode;
}

}  // namespace

void dispatchPacket(Socket socket, const sockaddr_in& address, int addressLength, const uint8_t* datagram,
                    size_t length) {
  const int opcode = opcodeOf(datagram, length);
  const uint64_t key = clientKey(address);
  int slot = findConnection(address, opcode);
  if (slot == -1 && (opcode == RRQ || opcode == WRQ) && settleSteeredSlots(socket)) {
    slot = findConnection(address, opcode);
  }
  std::unique_lock<std::mutex> slotLock;
  // Between finding the slot and taking its lock, a timer may have given the
  // transfer up, and another thread may even have given the slot to a new
  // client; then the datagram is looked up afresh.
  for (int attempt = 0; slot >= 0; ++attempt) {
    slotLock = std::unique_lock(slotMutex(slot));
    if (slotHeldBy(slot, key)) break;
    slotLock.unlock();
    slot = attempt < 2 ? findConnection(address, opcode) : -3;
  }
  if (slot < 0) {
    TftpError error = slot == -1 ? TftpError::ExceededConnections
                      : slot == -2 ? TftpError::AlreadyActive
                                   : TftpError::NoRequest;
    sendError(socket, address, addressLength, error);
    return;
  }
  Connection& connection = connectionTable().slots[slot];
  switch (opcode) {
    case RRQ:
      handleRequest(socket, connection, address, addressLength, datagram, length, 'R');
      break;
    case WRQ:
      handleRequest(socket, connection, address, addressLength, datagram, length, 'W');
      break;
    case DATA:
      if (handleData(socket, connection, address, addressLength, datagram, length) == 0) {
        releaseConnection(connection);
      }
      break;
    case ACK:
      handleAck(socket, connection, address, addressLength, datagram);
      break;
    case ERROR:
      handleError(connection, datagram, length);
      break;
    default:
      sendError(socket, address, addressLength, TftpError::IllegalPacket);
      break;
  }
}

}  // namespace brantlow
