#include "engine/internal.h"
#include "engine/transfer_monitor.h"

namespace brantlow {

namespace {

// CR LF on the wire is LF in the file, CR NUL is CR, and a CR before any
// other byte is dropped; the held CR carries over to the next packet.
size_t decodeNetascii(Connection& connection, const uint8_t* payload, size_t length, uint8_t* out) {
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = payload[i];
    if (connection.pendingCr != 0) {
      connection.pendingCr = 0;
      out[written++] = byte == 0 ? '\r' : byte;
    } else if (byte == '\r') {
      connection.pendingCr = 1;
    } else {
      out[written++] = byte;
    }
  }
  return written;
}

int fail(Socket socket, Connection& connection, const sockaddr_in& address, int addressLength, TftpError error) {
  const ErrorInfo& info = errorInfo(error);
  sendError(socket, address, addressLength, info.code, info.text);
  // The row says how the upload ended rather than "Getting" for ever.
  markAborted(connection, info.text);
  return 0;
}

}  // namespace

int handleData(Socket socket, Connection& connection, const sockaddr_in& address, int addressLength,
               const uint8_t* packet, size_t length) {
  cancelRetransmit(connection);
  const uint16_t expected = connection.blockNumber;
  const uint16_t received = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  const int64_t payloadLength = static_cast<int64_t>(length) - 4;
  if (payloadLength > connection.blockSize) return fail(socket, connection, address, addressLength, TftpError::DataTooLarge);

  if (received == expected) {
    connection.oackPending = 0;
    connection.blockNumber = static_cast<uint16_t>(expected + 1);
    if (payloadLength > 0) {
      const uint8_t* payload = packet + 4;
      bool written;
      if (connection.netascii != 0) {
        size_t count = decodeNetascii(connection, payload, static_cast<size_t>(payloadLength), connection.fileBuffer);
        written = platform::writeFile(connection.fileHandle, connection.fileBuffer, count);
      } else {
        written = platform::writeFile(connection.fileHandle, payload, static_cast<size_t>(payloadLength));
      }
      if (!written) return fail(socket, connection, address, addressLength, TftpError::WriteError);
    }
    connection.totalBytes += static_cast<uint32_t>(payloadLength);
    engineState().progress[slotOf(connection)].bytes.store(connection.totalBytes, std::memory_order_relaxed);
    if (payloadLength < connection.blockSize) {
      platform::closeFile(connection.fileHandle);
      freeSlot(connection);
      EngineState& state = engineState();
      state.bytesReceived.fetch_add(connection.totalBytes, std::memory_order_relaxed);
      state.filesReceived.fetch_add(1, std::memory_order_relaxed);
      markComplete(connection);
      // The last ACK is not timed: a repeat of the last block finds no
      // transfer and is answered as a stray packet.
      sendAck(socket, address, addressLength, received);
      rememberPeer(connection, address, addressLength);
      return 1;
    }
  } else if (received < static_cast<int>(expected) - 1) {
    return fail(socket, connection, address, addressLength, TftpError::BlockBehind);
  } else if (received > expected) {
    return fail(socket, connection, address, addressLength, TftpError::BlockAhead);
  }
  sendAck(socket, address, addressLength, received);
  armRetransmit(connection, connection.timeoutMs);
  rememberPeer(connection, address, addressLength);
  return 1;
}

}  // namespace brantlow
