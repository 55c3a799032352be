// The receiving half of a write request: each DATA block checked, written
// and acknowledged.
#include "engine/internal.h"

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

bool writePayload(Connection& connection, const uint8_t* payload, size_t length) {
  if (length == 0) return true;
  if (connection.netascii == 0) return platform::writeFile(connection.fileHandle, payload, length);
  size_t count = decodeNetascii(connection, payload, length, connection.fileBuffer);
  return platform::writeFile(connection.fileHandle, connection.fileBuffer, count);
}

}  // namespace

void handleData(Socket socket, Connection& connection, const Address& address,
                const uint8_t* packet, size_t length) {
  cancelRetransmit(connection);
  const uint16_t expected = connection.blockNumber;
  const uint16_t received = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  const int64_t payloadLength = static_cast<int64_t>(length) - static_cast<int64_t>(kHeaderSize);
  if (payloadLength > connection.blockSize) {
    return abortTransfer(socket, connection, address, TftpError::DataTooLarge);
  }

  const uint16_t behind = blocksBehind(expected, received);
  if (behind == 0) {
    connection.answered = true;
    connection.blockNumber = static_cast<uint16_t>(expected + 1);
    if (!writePayload(connection, packet + kHeaderSize, static_cast<size_t>(payloadLength))) {
      return abortTransfer(socket, connection, address, TftpError::WriteError);
    }
    connection.totalBytes += static_cast<uint32_t>(payloadLength);
    engineState().progress[slotOf(connection)].bytes.store(connection.totalBytes, std::memory_order_relaxed);
    if (payloadLength < connection.blockSize) {
      // The file takes its name only now, whole and on disk, and the last
      // ACK follows: a client told it is done has its file.
      switch (platform::finishUpload(connection.fileHandle, connection.upload, connection.replace)) {
        case platform::UploadEnd::InPlace:
          return finishTransfer(socket, connection, address, Completed::Upload);
        case platform::UploadEnd::Exists:
          return abortTransfer(socket, connection, address, TftpError::FileExists);
        case platform::UploadEnd::Failed:
          return abortTransfer(socket, connection, address, TftpError::WriteError);
      }
    }
    connection.state = TransferState::AckSent;
  } else if (behind >= 2 && behind <= kFarthestBehind) {
    return abortTransfer(socket, connection, address, TftpError::BlockBehind);
  } else if (behind != 1) {
    return abortTransfer(socket, connection, address, TftpError::BlockAhead);
  }
  sendAck(socket, address, received);
  armRetransmit(connection, connection.timeoutMs);
  rememberPeer(connection, address);
}

}  // namespace brantlow
