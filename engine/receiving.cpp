// The receiving half of a write request: each DATA block checked, written
// and acknowledged.
#include <algorithm>
#include <cstring>

#include "engine/internal.h"
#include "settings/settings.h"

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

// Where an upload gathers its bytes, so that the file is written in a few
// large writes rather than one per block.
uint8_t* staging(Connection& connection, size_t& capacity) {
  if (connection.windowBuffer != nullptr) {
    capacity = connection.windowCapacity;
    return connection.windowBuffer;
  }
  capacity = kFileBufferSize;
  return connection.fileBuffer;
}

// Writes what is gathered; every few MiB written, the disk is asked to start
// on them, so that the flush at the end has little left to wait for.
bool writeStaged(Connection& connection) {
  size_t capacity = 0;
  const uint8_t* stage = staging(connection, capacity);
  if (connection.stagedBytes == 0) return true;
  if (!platform::writeFile(connection.fileHandle, stage, connection.stagedBytes)) return false;
  connection.writtenBytes += connection.stagedBytes;
  connection.stagedBytes = 0;
  constexpr int64_t kWritebackStep = 4 << 20;
  if (connection.writtenBytes - connection.writebackFrom >= kWritebackStep) {
    platform::startWriteback(connection.fileHandle, connection.writebackFrom,
                             connection.writtenBytes - connection.writebackFrom);
    connection.writebackFrom = connection.writtenBytes;
  }
  return true;
}

bool writePayload(Connection& connection, const uint8_t* payload, size_t length) {
  if (length == 0) return true;
  // DATA reaches a download too, whose file is open for reading: the write
  // fails there at once, as it always did, and leaves the read-ahead alone.
  if (connection.direction != Direction::Upload) return platform::writeFile(connection.fileHandle, payload, length);
  size_t capacity = 0;
  uint8_t* stage = staging(connection, capacity);
  // A block larger than the stage goes through it in pieces. Decoded
  // netascii is never longer than the wire's bytes.
  while (length > 0) {
    const size_t piece = std::min(length, capacity);
    if (connection.stagedBytes + piece > capacity && !writeStaged(connection)) return false;
    uint8_t* at = stage + connection.stagedBytes;
    if (connection.mode == TransferMode::Octet) {
      std::memcpy(at, payload, piece);
      connection.stagedBytes += static_cast<uint32_t>(piece);
    } else {
      connection.stagedBytes += static_cast<uint32_t>(decodeNetascii(connection, payload, piece, at));
    }
    payload += piece;
    length -= piece;
  }
  return true;
}

// The last block of the upload is written: the file is put in place, and
// the last ACK follows, so that a client told it is done has its file.
void placeUpload(Engine& engine, Socket socket, Connection& connection, const Address& address) {
  if (!writeStaged(connection)) return abortTransfer(engine, socket, connection, address, TftpError::WriteError);
  switch (platform::finishUpload(connection.fileHandle, connection.upload, connection.replace)) {
    case platform::UploadEnd::InPlace:
      return finishTransfer(engine, socket, connection, address, Completed::Upload);
    case platform::UploadEnd::Exists:
      return abortTransfer(engine, socket, connection, address, TftpError::FileExists);
    case platform::UploadEnd::Failed:
      return abortTransfer(engine, socket, connection, address, TftpError::WriteError);
  }
}

void acknowledge(Engine& engine, Socket socket, Connection& connection, const Address& address, uint16_t block) {
  sendAck(engine, socket, address, block);
  connection.lastAckSent = block;
  armRetransmit(engine, connection, connection.timeoutMs);
  restartRetryCount(connection);
}

// The block expected, however the blocks come: written and counted, and the
// upload put in place when it is the short last one. True while the
// transfer goes on, its ACK still to be decided.
bool takeBlockInOrder(Engine& engine, Socket socket, Connection& connection, const Address& address,
                      const uint8_t* payload, size_t length) {
  connection.answered = true;
  connection.gapAnswered = false;
  connection.blockNumber = static_cast<uint16_t>(connection.blockNumber + 1);
  if (!writePayload(connection, payload, length)) {
    abortTransfer(engine, socket, connection, address, TftpError::WriteError);
    return false;
  }
  connection.totalBytes += length;
  engine.metrics().addReceived(length);
  engine.slots().slot(slotOf(connection)).progress.store(connection.totalBytes, std::memory_order_relaxed);
  connection.state = TransferState::AckSent;
  if (length < static_cast<size_t>(connection.blockSize)) {
    placeUpload(engine, socket, connection, address);
    return false;
  }
  return true;
}

// A DATA block of a windowed upload. The window is the windowSize blocks
// after the last ACK sent, and starts again after every ACK, as the
// sender's does: its last block is acknowledged, and so is the file's. A
// block beyond the next one expected leaves a gap: it is dropped and
// answered at once with the ACK of the last block in order, once per gap.
// Other repeats of blocks already written are dropped.
void handleWindowedData(Engine& engine, Socket socket, Connection& connection, const Address& address,
                        uint16_t received, const uint8_t* payload, size_t length) {
  const uint16_t expected = connection.blockNumber;
  const uint16_t behind = blocksBehind(expected, received);
  if (behind == 1) return acknowledge(engine, socket, connection, address, received);
  if (behind != 0) {
    if (behind <= kFarthestBehind || connection.gapAnswered) return;
    connection.gapAnswered = true;
    return acknowledge(engine, socket, connection, address, static_cast<uint16_t>(expected - 1));
  }
  if (!takeBlockInOrder(engine, socket, connection, address, payload, length)) return;
  if (received == static_cast<uint16_t>(connection.lastAckSent + connection.windowSize)) {
    return acknowledge(engine, socket, connection, address, received);
  }
  // Blocks in order keep the transfer alive between ACKs.
  armRetransmit(engine, connection, connection.timeoutMs);
}

}  // namespace

void handleData(Engine& engine, Socket socket, Connection& connection, const Address& address, const uint8_t* packet,
                size_t length) {
  const uint16_t expected = connection.blockNumber;
  const uint16_t received = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  const int64_t payloadLength = static_cast<int64_t>(length) - static_cast<int64_t>(kHeaderSize);
  if (payloadLength > connection.blockSize) {
    return abortTransfer(engine, socket, connection, address, TftpError::DataTooLarge);
  }
  if (connection.windowSize > 1 && connection.direction == Direction::Upload) {
    return handleWindowedData(engine, socket, connection, address, received, packet + kHeaderSize,
                              static_cast<size_t>(payloadLength));
  }
  cancelRetransmit(engine, connection);

  const uint16_t behind = blocksBehind(expected, received);
  if (behind == 0) {
    if (!takeBlockInOrder(engine, socket, connection, address, packet + kHeaderSize,
                          static_cast<size_t>(payloadLength))) {
      return;
    }
  } else if (behind >= 2 && behind <= kFarthestBehind) {
    return abortTransfer(engine, socket, connection, address, TftpError::BlockBehind);
  } else if (behind != 1) {
    return abortTransfer(engine, socket, connection, address, TftpError::BlockAhead);
  }
  acknowledge(engine, socket, connection, address, received);
}

}  // namespace brantlow
