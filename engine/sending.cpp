#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/internal.h"

namespace brantlow {

namespace {

// Bytes of the file waiting in the slot's read-ahead buffer, read when it is
// empty: 0 at the end, -1 when the read failed.
ssize_t bufferedBytes(Connection& connection) {
  if (connection.fileBufferStart == connection.fileBufferEnd) {
    ssize_t got = platform::readFile(connection.fileHandle, connection.fileBuffer, kFileBufferSize);
    if (got <= 0) return got;
    connection.fileBufferStart = 0;
    connection.fileBufferEnd = static_cast<uint32_t>(got);
  }
  return connection.fileBufferEnd - connection.fileBufferStart;
}

// The next byte of the file: 1 with a byte, 0 at the end, -1 when the read
// failed.
int nextFileByte(Connection& connection, uint8_t& byte) {
  ssize_t waiting = bufferedBytes(connection);
  if (waiting <= 0) return static_cast<int>(waiting);
  byte = connection.fileBuffer[connection.fileBufferStart++];
  return 1;
}

// Fills `payload` with up to blockSize bytes of the file through the
// read-ahead buffer: small blocks come several to a read. Returns the count,
// short only at the end of the file, or -1 when a read failed.
int readOctets(Connection& connection, uint8_t* payload) {
  int count = 0;
  while (count < connection.blockSize) {
    ssize_t waiting = bufferedBytes(connection);
    if (waiting < 0) return -1;
    if (waiting == 0) break;
    uint32_t take =
        std::min<uint32_t>(static_cast<uint32_t>(waiting), static_cast<uint32_t>(connection.blockSize - count));
    std::memcpy(payload + count, connection.fileBuffer + connection.fileBufferStart, take);
    connection.fileBufferStart += take;
    count += static_cast<int>(take);
  }
  return count;
}

// Fills `payload` with up to blockSize bytes of netascii: LF goes out as
// CR LF and CR as CR NUL, the second byte carried into the next block when
// the block is full. Returns the count, or -1 when the read failed.
int encodeNetascii(Connection& connection, uint8_t* payload) {
  int count = 0;
  while (count < connection.blockSize) {
    if (connection.pendingByte != kNoPendingByte) {
      payload[count++] = connection.pendingByte;
      connection.pendingByte = kNoPendingByte;
      continue;
    }
    uint8_t byte = 0;
    int got = nextFileByte(connection, byte);
    if (got < 0) return -1;
    if (got == 0) break;
    if (byte == '\n') {
      payload[count++] = '\r';
      connection.pendingByte = '\n';
    } else if (byte == '\r') {
      payload[count++] = '\r';
      connection.pendingByte = 0;
    } else {
      payload[count++] = byte;
    }
  }
  return count;
}

}  // namespace

int sendNextBlock(Socket socket, Connection& connection, const Address& address) {
  uint8_t* payload = connection.dataBuffer + kHeaderSize;
  int count = 0;
  if (connection.netascii != 0) {
    count = encodeNetascii(connection, payload);
  } else if (connection.blockSize >= kFileBufferSize) {
    ssize_t got = platform::readFile(connection.fileHandle, payload, static_cast<size_t>(connection.blockSize));
    count = got < 0 ? -1 : static_cast<int>(got);
  } else {
    count = readOctets(connection, payload);
  }
  if (count < 0) {
    // A file that cannot be read ends the download; the client is told so
    // instead of waiting for a block that never comes.
    abortTransfer(socket, connection, address, TftpError::ReadError);
    return 1;
  }

  uint16_t block = static_cast<uint16_t>(connection.blockNumber + 1);
  connection.blockNumber = block;
  connection.dataBuffer[0] = 0;
  connection.dataBuffer[1] = DATA;
  connection.dataBuffer[2] = static_cast<uint8_t>(block >> 8);
  connection.dataBuffer[3] = static_cast<uint8_t>(block);
  const bool last = count < connection.blockSize;
  connection.state = last ? TransferState::LastBlockSent : TransferState::BlockSent;

  int error = 0;
  const size_t length = static_cast<size_t>(count) + kHeaderSize;
  if (platform::sendDatagram(socket, connection.dataBuffer, length, address, error) < 0) {
    reportError(connection, "send() failed: error %d\n", error);
  }
  armRetransmit(connection, int64_t{connection.timeoutMs} - kSendTimerLeadMs);
  rememberPeer(connection, address);
  connection.lastPacketLength = static_cast<int32_t>(length);

  connection.totalBytes += static_cast<uint32_t>(count);
  engineState().progress[slotOf(connection)].bytes.store(connection.totalBytes, std::memory_order_relaxed);
  if (last) platform::closeFile(connection.fileHandle);
  return 1;
}

void handleAck(Socket socket, Connection& connection, const Address& address,
               const uint8_t* packet) {
  uint16_t block = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  // Only the acknowledgement of the block in flight moves the transfer on; a
  // repeated one never triggers a resend, which is the timer's job.
  if (block != connection.blockNumber) return;
  cancelRetransmit(connection);
  connection.answered = true;
  if (connection.state == TransferState::LastBlockSent) {
    finishTransfer(socket, connection, address, Completed::Download);
    return;
  }
  sendNextBlock(socket, connection, address);
}

}  // namespace brantlow
