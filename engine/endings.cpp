// How transfers end. Every way out goes through these, each doing its part
// in the one order: what the client is told, the row, then the file, the
// timer and the slot (releaseConnection).
#include <algorithm>
#include <string_view>

#include "engine/internal.h"
#include "engine/run.h"

namespace brantlow {

namespace {

// The most of a client's ERROR text that its row shows.
constexpr size_t kClientTextLimit = 511;

void countEnded(Engine& engine, const Connection& connection, TransferOutcome outcome) {
  engine.metrics().countTransfer(connection.direction, outcome, engine.tickCount() - connection.startTick);
}

}  // namespace

void releaseConnection(Engine& engine, Connection& connection) {
  platform::closeFile(connection.fileHandle);
  // An upload not put in place goes, and its folder is as it was.
  platform::endUpload(connection.upload);
  cancelRetransmit(engine, connection);
  const int slot = slotOf(connection);
  unsteerClient(engine, slot);
  connection.ownSocket = platform::kInvalidSocket;
  engine.slots().release(slot);
}

void refuseRequest(Engine& engine, Socket socket, Connection& connection, const Address& address, TftpError error,
                   std::string_view servedAs) {
  sendError(engine, socket, address, error);
  reportRefusal(engine, address, connection.request, connection.requestLength, error, servedAs);
  releaseConnection(engine, connection);
}

void finishTransfer(Engine& engine, Socket socket, Connection& connection, const Address& address, Completed what) {
  // Counted first, so that whoever the client tells finds it counted.
  Counters& state = engine.counters();
  if (what == Completed::Download) {
    state.bytesSent.fetch_add(connection.totalBytes, std::memory_order_relaxed);
    state.filesSent.fetch_add(1, std::memory_order_relaxed);
  } else {
    state.bytesReceived.fetch_add(connection.totalBytes, std::memory_order_relaxed);
    state.filesReceived.fetch_add(1, std::memory_order_relaxed);
    // The last ACK is not timed: a repeat of the last block finds no
    // transfer and is answered as a stray packet.
    sendAck(engine, socket, address, static_cast<uint16_t>(connection.blockNumber - 1));
  }
  markComplete(engine, connection);
  countEnded(engine, connection, TransferOutcome::Completed);
  releaseConnection(engine, connection);
}

void abortTransfer(Engine& engine, Socket socket, Connection& connection, const Address& address, TftpError error) {
  const ErrorInfo& info = errorInfo(error);
  sendError(engine, socket, address, info.code, info.text);
  markAborted(engine, connection, info.text, info.code);
  countEnded(engine, connection, TransferOutcome::Aborted);
  releaseConnection(engine, connection);
}

void abortByClient(Engine& engine, Connection& connection, std::string_view clientText) {
  markAborted(engine, connection, clientText);
  countEnded(engine, connection, TransferOutcome::Aborted);
  releaseConnection(engine, connection);
}

void handleError(Engine& engine, Connection& connection, const uint8_t* packet, size_t length) {
  // The text runs to its zero byte or to the end of the datagram; the code
  // in front of it is not looked at.
  std::string_view text;
  if (length > kHeaderSize) {
    const char* start = reinterpret_cast<const char*>(packet) + kHeaderSize;
    const size_t available = std::min(length - kHeaderSize, kClientTextLimit);
    text = std::string_view(start, std::find(start, start + available, '\0') - start);
  }
  abortByClient(engine, connection, text);
}

}  // namespace brantlow
