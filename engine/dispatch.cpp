// The packet dispatcher: finds the sender's slot, or takes one for a
// request, and hands the datagram to the handler of its opcode.
#include "engine/internal.h"
#include "engine/run.h"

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

TftpError refusal(SlotLookup lookup) {
  switch (lookup) {
    case SlotLookup::TableFull:
      return TftpError::ExceededConnections;
    case SlotLookup::AlreadyActive:
      return TftpError::AlreadyActive;
    default:
      return TftpError::NoRequest;
  }
}

// A client at 0.0.0.0 or :: names no host that an answer could reach.
bool answerable(const Address& address) { return !address.isAny(); }

// A request from an address and port that holds a slot is handled by the
// slot's transfer when it repeats the request that opened it.
RepeatedRequest repeatsOpeningRequest(Engine& engine, Socket socket, const Address& address, const uint8_t* datagram,
                                      size_t length) {
  const int slot = slotOfClient(engine, address);
  // The transfer ended meanwhile: the request is as new.
  if (slot < 0) return RepeatedRequest::ClientRestarted;
  std::lock_guard slotLock(engine.slots().slot(slot).lock);
  if (!engine.slots().heldBy(slot, ClientKey(address))) return RepeatedRequest::ClientRestarted;
  Connection& connection = engine.slots().connection(slot);
  return handleRepeatedRequest(engine, replySocket(connection, socket), connection, address, datagram, length);
}

// The sender's slot with its lock held in `slotLock`. Between finding the
// slot and taking its lock, a timer may have given the transfer up, and
// another thread may even have given the slot to a new client; then the
// datagram is looked up afresh.
FoundSlot lockSenderSlot(Engine& engine, const Address& address, bool request, std::unique_lock<std::mutex>& slotLock) {
  SlotTable& table = engine.slots();
  const ClientKey key(address);
  FoundSlot found = findOrTakeSlot(engine, address, request);
  for (int attempt = 0; found.slot >= 0; ++attempt) {
    slotLock = std::unique_lock(table.slot(found.slot).lock);
    if (table.heldBy(found.slot, key)) break;
    slotLock.unlock();
    found = attempt < 2 ? findOrTakeSlot(engine, address, request) : FoundSlot{SlotLookup::NoTransfer};
  }
  return found;
}

// A datagram for the slot's transfer, which answers from its own port when
// it has one. Whatever its client sends is a sign that it is there.
void handleInSlot(Engine& engine, Socket socket, Connection& connection, const Address& address,
                  const uint8_t* datagram, size_t length, int opcode) {
  restartRetryCount(connection);
  // The client is alive: a request it repeats from now on is no restart.
  connection.expiredSinceHeard = false;
  socket = replySocket(connection, socket);
  switch (opcode) {
    case RRQ:
      handleRequest(engine, socket, connection, address, datagram, length, Direction::Download);
      break;
    case WRQ:
      handleRequest(engine, socket, connection, address, datagram, length, Direction::Upload);
      break;
    case DATA:
      handleData(engine, socket, connection, address, datagram, length);
      break;
    case ACK:
      handleAck(engine, socket, connection, address, datagram);
      break;
    case ERROR:
      handleError(engine, connection, datagram, length);
      break;
    default:
      sendError(engine, socket, address, TftpError::IllegalPacket);
      break;
  }
}

}  // namespace

int slotOfClient(Engine& engine, const Address& address) {
  std::lock_guard tableLock(engine.slots().tableLock());
  return engine.slots().find(ClientKey(address));
}

FoundSlot findOrTakeSlot(Engine& engine, const Address& address, bool request) {
  SlotTable& table = engine.slots();
  std::lock_guard tableLock(table.tableLock());
  if (int slot = table.find(ClientKey(address)); slot >= 0) {
    return request ? FoundSlot{SlotLookup::AlreadyActive} : FoundSlot{SlotLookup::Held, slot};
  }
  const bool take = request && answerable(address);
  auto takeSlot = [&](int slot) {
    std::lock_guard slotLock(table.slot(slot).lock);
    if (!table.take(slot, address)) return FoundSlot{SlotLookup::TableFull};
    // A timer still pending from the slot's last transfer must never reach
    // this one.
    engine.timers().cancel(slot + 1);
    return FoundSlot{SlotLookup::Taken, slot};
  };
  if (take) {
    if (int slot = table.lowestFree(); slot >= 0) return takeSlot(slot);
  }
  if (table.highWaterMark() >= table.limit()) return {SlotLookup::TableFull};
  if (take) return takeSlot(table.highWaterMark());
  return {SlotLookup::NoTransfer};
}

Dispatched Engine::dispatch(Socket socket, const Address& address, const uint8_t* datagram, size_t length,
                            bool settleWhenFull, int slotHint) {
  const int opcode = opcodeOf(datagram, length);
  const bool request = opcode == RRQ || opcode == WRQ;
  // A request longer than a slot keeps is dropped unanswered, as any
  // datagram longer than the receive takes.
  if (request && length > static_cast<size_t>(kRequestCapacity)) return Dispatched::Handled;
  const ClientKey key(address);
  SlotTable& table = slots_;
  if (slotHint >= 0 && run_ != nullptr) {
    std::unique_lock slotLock(table.slot(slotHint).lock);
    const Run::SteeredSlot& steering = run_->slots[static_cast<size_t>(slotHint)];
    // Taken from a socket that the slot has let go of since: nothing may
    // answer from it.
    if (steering.socket != socket) return Dispatched::Handled;
    // A datagram on a slot's own socket is that slot's client's, but for one
    // that came just before the slot changed hands. Requests go to the
    // server's port, never to a transfer's.
    if (request && steering.ownPort) return Dispatched::Handled;
    if (!request && table.heldBy(slotHint, key)) {
      handleInSlot(*this, socket, table.connection(slotHint), address, datagram, length, opcode);
      return Dispatched::Handled;
    }
  }
  // A client outside AllowedClients never takes a slot: its request is
  // refused, and whatever else it sends is dropped unanswered.
  if (request && !admits(address)) {
    sendError(*this, socket, address, TftpError::AccessViolation);
    metrics_.countRequest(opcode == WRQ ? RequestKind::Write : RequestKind::Read);
    reportRefusal(*this, address, datagram, length, TftpError::AccessViolation);
    return Dispatched::Handled;
  }
  std::unique_lock<std::mutex> slotLock;
  FoundSlot found = lockSenderSlot(*this, address, request, slotLock);
  if (found.lookup == SlotLookup::AlreadyActive) {
    switch (repeatsOpeningRequest(*this, socket, address, datagram, length)) {
      case RepeatedRequest::Handled:
        return Dispatched::Handled;
      case RepeatedRequest::Other:
        // Another request from a running transfer's address and port is
        // dropped: anyone can forge one, and an ERROR to that address and
        // port would end the transfer of the client it belongs to.
        reportRefusal(*this, address, datagram, length, TftpError::AlreadyActive, {}, Answered::No);
        return Dispatched::Handled;
      case RepeatedRequest::ClientRestarted:
        // Its old transfer is over: the request takes a slot as any other.
        found = lockSenderSlot(*this, address, request, slotLock);
        break;
    }
  }
  if (found.slot < 0) {
    if (!request && !admits(address)) return Dispatched::Handled;
    if (found.lookup == SlotLookup::TableFull && request && settleWhenFull) return Dispatched::WantsSlot;
    // An ERROR is never answered: two servers, or a server and a spoofed
    // copy of itself, would answer each other's for ever.
    if (opcode != ERROR) sendError(*this, socket, address, refusal(found.lookup));
    if (request) {
      metrics_.countRequest(opcode == WRQ ? RequestKind::Write : RequestKind::Read);
      reportRefusal(*this, address, datagram, length, refusal(found.lookup));
    }
    return Dispatched::Handled;
  }
  Connection& connection = table.connection(found.slot);
  // A transfer on a port of its own takes nothing that came to another: a
  // forger who cannot see that port cannot drive the transfer.
  if (connection.ownPort && socket != connection.ownSocket) return Dispatched::Handled;
  handleInSlot(*this, socket, connection, address, datagram, length, opcode);
  // Steered once the request is answered and the table lock let go: binding
  // a socket and starting a thread hold up nobody but this slot's own
  // datagrams, and a refused request needs neither.
  if (found.lookup == SlotLookup::Taken && table.heldBy(found.slot, key)) steerClient(*this, found.slot, address);
  return Dispatched::Handled;
}

}  // namespace brantlow
