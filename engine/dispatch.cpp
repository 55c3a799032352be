// The packet dispatcher: finds the sender's slot and hands the datagram to
// the handler of its opcode.
#include "engine/internal.h"

namespace brantlow {

namespace {

// The opcode, or kIllegalOpcode for a datagram that cannot be what its opcode
// says: a first byte other than 0, one byte alone, or DATA and ACK without
// their whole header.
int opcodeOf(const uint8_t* datagram, size_t length) {
  if (length < 2 || datagram[0] != 0) return kIllegalOpcode;
  int opcode = datagram[1];
  if ((opcode == DATA || opcode == ACK) && length < kHeaderSize) return kIllegalOpcode;
  return opcode;
}

TftpError refusal(int lookup) {
  switch (lookup) {
    case kTableFull:
      return TftpError::ExceededConnections;
    case kAlreadyActive:
      return TftpError::AlreadyActive;
    default:
      return TftpError::NoRequest;
  }
}

// A request from an address and port that holds a slot is handled by the
// slot's transfer when it repeats the request that opened it.
bool repeatsOpeningRequest(Socket socket, const Address& address, const uint8_t* datagram, size_t length) {
  const int slot = slotOfClient(address);
  if (slot < 0) return false;
  std::lock_guard slotLock(slotMutex(slot));
  if (!slotHeldBy(slot, ClientKey(address))) return false;
  return handleRepeatedRequest(socket, connectionTable().slots[static_cast<size_t>(slot)], address, datagram, length);
}

void handleInSlot(Socket socket, Connection& connection, const Address& address, const uint8_t* datagram, size_t length,
                  int opcode) {
  switch (opcode) {
    case RRQ:
      handleRequest(socket, connection, address, datagram, length, Direction::Download);
      break;
    case WRQ:
      handleRequest(socket, connection, address, datagram, length, Direction::Upload);
      break;
    case DATA:
      handleData(socket, connection, address, datagram, length);
      break;
    case ACK:
      handleAck(socket, connection, address, datagram);
      break;
    case ERROR:
      handleError(connection, datagram, length);
      break;
    default:
      sendError(socket, address, TftpError::IllegalPacket);
      break;
  }
}

}  // namespace

Dispatched dispatchPacket(Socket socket, const Address& address, const uint8_t* datagram, size_t length,
                          bool settleWhenFull, int slotHint) {
  const int opcode = opcodeOf(datagram, length);
  const bool request = opcode == RRQ || opcode == WRQ;
  const ClientKey key(address);
  // A datagram on a slot's own socket is that slot's client's, but for one
  // that came just before the slot changed hands.
  if (slotHint >= 0 && !request) {
    std::unique_lock slotLock(slotMutex(slotHint));
    if (slotHeldBy(slotHint, key)) {
      handleInSlot(socket, connectionTable().slots[static_cast<size_t>(slotHint)], address, datagram, length, opcode);
      return Dispatched::Handled;
    }
  }
  int slot = findConnection(address, opcode);
  std::unique_lock<std::mutex> slotLock;
  // Between finding the slot and taking its lock, a timer may have given the
  // transfer up, and another thread may even have given the slot to a new
  // client; then the datagram is looked up afresh.
  for (int attempt = 0; slot >= 0; ++attempt) {
    slotLock = std::unique_lock(slotMutex(slot));
    if (slotHeldBy(slot, key)) break;
    slotLock.unlock();
    slot = attempt < 2 ? findConnection(address, opcode) : kNoTransfer;
  }
  if (slot == kAlreadyActive && repeatsOpeningRequest(socket, address, datagram, length)) return Dispatched::Handled;
  if (slot < 0) {
    if (slot == kTableFull && request && settleWhenFull) return Dispatched::WantsSlot;
    // An ERROR is never answered: two servers, or a server and a spoofed
    // copy of itself, would answer each other's for ever.
    if (opcode != ERROR) sendError(socket, address, refusal(slot));
    if (request) reportRefusal(address, datagram, length, refusal(slot));
    return Dispatched::Handled;
  }
  handleInSlot(socket, connectionTable().slots[static_cast<size_t>(slot)], address, datagram, length, opcode);
  return Dispatched::Handled;
}

}  // namespace brantlow
