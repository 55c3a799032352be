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

void putHeader(uint8_t* packet, uint16_t block) {
  packet[0] = 0;
  packet[1] = DATA;
  packet[2] = static_cast<uint8_t>(block >> 8);
  packet[3] = static_cast<uint8_t>(block);
}

BlockStart& startOf(Connection& connection, uint64_t block) {
  return connection.blockStarts[block % kMostWindowBlocks];
}

// Where block `block` of the window begins, kept as it is sent.
void markStart(Connection& connection, uint64_t block) {
  const int64_t buffered = connection.fileBufferEnd - connection.fileBufferStart;
  const int64_t position = connection.mode == TransferMode::Netascii
                               ? platform::filePosition(connection.fileHandle) - buffered
                               : static_cast<int64_t>(block - 1) * connection.blockSize;
  // Octet blocks are marked a batch at a time, before the read: their bytes
  // on the wire are the file's up to them.
  const uint64_t wireBytes =
      connection.mode == TransferMode::Netascii ? connection.totalBytes : static_cast<uint64_t>(position);
  startOf(connection, block) = {position, wireBytes, connection.pendingByte};
}

// Sends the window again from `block`, the first one not acknowledged: the
// file and the encoder go back to where that block began.
bool goBack(Engine& engine, Connection& connection, uint64_t block) {
  const BlockStart& start = startOf(connection, block);
  if (connection.mode == TransferMode::Netascii) {
    if (platform::seekFile(connection.fileHandle, start.filePosition) < 0) return false;
    connection.fileBufferStart = connection.fileBufferEnd = 0;
    connection.pendingByte = start.pendingByte;
  }
  connection.totalBytes = start.wireBytes;
  engine.metrics().countResent(connection.blocksSent - (block - 1));
  connection.blocksSent = block - 1;
  connection.blockNumber = static_cast<uint16_t>(connection.blocksSent);
  return true;
}

// Fills the payloads of the `count` blocks after blocksSent, each after the
// header room of its packet in `packets`, and the packets' lengths, headers
// counted: octet in one read straight into the packets, netascii through
// the encoder. The headers are the caller's. How many blocks were filled,
// fewer at the end of the file (the last one short), or -1 when a read
// failed.
int fillBlocks(Connection& connection, uint8_t* const* packets, size_t* lengths, int count) {
  const size_t blockSize = static_cast<size_t>(connection.blockSize);
  if (connection.mode == TransferMode::Netascii) {
    for (int i = 0; i < count; ++i) {
      markStart(connection, connection.blocksSent + 1 + static_cast<uint64_t>(i));
      const int got = encodeNetascii(connection, packets[i] + kHeaderSize);
      if (got < 0) return -1;
      lengths[i] = kHeaderSize + static_cast<size_t>(got);
      connection.totalBytes += static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < blockSize) return i + 1;
    }
    return count;
  }
  uint8_t* payloads[kMostWindowBlocks];
  for (int i = 0; i < count; ++i) {
    markStart(connection, connection.blocksSent + 1 + static_cast<uint64_t>(i));
    payloads[i] = packets[i] + kHeaderSize;
  }
  const ssize_t got = platform::readBlocksAt(connection.fileHandle, payloads, count, blockSize,
                                             static_cast<int64_t>(connection.blocksSent) * connection.blockSize);
  if (got < 0) return -1;
  const int full = static_cast<int>(static_cast<size_t>(got) / blockSize);
  for (int i = 0; i < std::min(full, count); ++i) lengths[i] = kHeaderSize + blockSize;
  if (full >= count) {
    connection.totalBytes += static_cast<uint64_t>(got);
    return count;
  }
  lengths[full] = kHeaderSize + static_cast<size_t>(got) % blockSize;
  connection.totalBytes += static_cast<uint64_t>(got);
  return full + 1;
}

}  // namespace

void sendWindow(Engine& engine, Socket socket, Connection& connection, const Address& address) {
  const size_t stride = static_cast<size_t>(connection.blockSize) + kHeaderSize;
  const int capacity = std::max(1, static_cast<int>(connection.windowCapacity / stride));
  // Only the blocks of the window not sent yet: an ACK inside the window
  // slides it.
  int left = static_cast<int>(connection.blocksAcked + connection.windowSize - connection.blocksSent);
  bool failedSend = false;
  int sendError = 0;
  while (left > 0 && connection.lastBlock == 0) {
    const int count = std::min(left, capacity);
    uint8_t* packets[kMostWindowBlocks];
    size_t lengths[kMostWindowBlocks];
    for (int i = 0; i < count; ++i) packets[i] = connection.windowBuffer + static_cast<size_t>(i) * stride;
    const int filled = fillBlocks(connection, packets, lengths, count);
    if (filled < 0) return abortTransfer(engine, socket, connection, address, TftpError::ReadError);
    for (int i = 0; i < filled; ++i) putHeader(packets[i], static_cast<uint16_t>(connection.blocksSent + 1 + i));
    connection.blocksSent += static_cast<uint64_t>(filled);
    connection.blockNumber = static_cast<uint16_t>(connection.blocksSent);
    if (filled < count || lengths[filled - 1] < stride) connection.lastBlock = connection.blocksSent;
    // The packets lie end to end in the buffer, all `stride` bytes but the
    // file's last.
    const size_t runLength = static_cast<size_t>(filled - 1) * stride + lengths[filled - 1];
    const platform::SentCount sent = engine.sendRun(socket, connection.windowBuffer, runLength, stride, address);
    engine.metrics().addSent(runLength - static_cast<size_t>(filled) * kHeaderSize);
    if (sent.count < filled) {
      failedSend = true;
      sendError = sent.error;
    }
    left -= filled;
  }
  if (failedSend) markAbortedWhileRunning(engine, connection, "send() failed: error %d\n", sendError);
  connection.state = connection.lastBlock != 0 ? TransferState::LastBlockSent : TransferState::BlockSent;
  // The timer runs from the last block of the window.
  armRetransmit(engine, connection, int64_t{connection.timeoutMs} - kSendTimerLeadMs);
  engine.slots().slot(slotOf(connection)).progress.store(connection.totalBytes, std::memory_order_relaxed);
}

void resendWindow(Engine& engine, Socket socket, Connection& connection, const Address& address) {
  // The window starts again after the client's last ACK, as after a window
  // it acknowledged whole.
  connection.slidInside = false;
  if (!goBack(engine, connection, connection.blocksAcked + 1)) {
    return abortTransfer(engine, socket, connection, address, TftpError::ReadError);
  }
  connection.lastBlock = 0;
  sendWindow(engine, socket, connection, address);
}

void sendNextBlock(Engine& engine, Socket socket, Connection& connection, const Address& address) {
  uint8_t* payload = connection.dataBuffer + kHeaderSize;
  int count = 0;
  if (connection.mode == TransferMode::Netascii) {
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
    return abortTransfer(engine, socket, connection, address, TftpError::ReadError);
  }

  uint16_t block = static_cast<uint16_t>(connection.blockNumber + 1);
  connection.blockNumber = block;
  putHeader(connection.dataBuffer, block);
  const bool last = count < connection.blockSize;
  connection.state = last ? TransferState::LastBlockSent : TransferState::BlockSent;

  const size_t length = static_cast<size_t>(count) + kHeaderSize;
  if (const platform::Result<size_t> sent = engine.send(socket, connection.dataBuffer, length, address); !sent) {
    markAbortedWhileRunning(engine, connection, "send() failed: error %d\n", sent.error());
  }
  armRetransmit(engine, connection, int64_t{connection.timeoutMs} - kSendTimerLeadMs);
  restartRetryCount(connection);
  connection.lastPacketLength = static_cast<int32_t>(length);

  connection.totalBytes += static_cast<uint64_t>(count);
  engine.metrics().addSent(static_cast<uint64_t>(count));
  engine.slots().slot(slotOf(connection)).progress.store(connection.totalBytes, std::memory_order_relaxed);
  if (last) platform::closeFile(connection.fileHandle);
}

namespace {

// An ACK of a windowed download. One of the whole window starts the next
// window. One from inside the window, blocks after it still in flight, is
// either a receiver's report of a gap (RFC 7440: it acknowledges the last
// block that came in order once a later one came, and drops the rest) or the
// steady ACK of a client that acknowledges every block or every few: the
// first kind wants the window again after it at once, the second only the
// blocks not sent yet, and a resend would multiply its DATA. The client
// shows which by its cadence: an ACK that acknowledges as many blocks as the
// one before it, or follows one that slid the window, slides it; any other
// is a gap. So a client that ACKs inside the window costs one window again
// at its first ACK, and a per-window receiver that saw a gap waits for
// nothing. A repeat of the last ACK is the client's word that it lost what
// followed (it saw a gap, or waited in vain): the window after it goes out
// again at once, but only for the first repeat of each ACK, so that repeats
// never multiply the windows. Any other ACK changes nothing.
void handleWindowedAck(Engine& engine, Socket socket, Connection& connection, const Address& address, uint16_t block) {
  bool gap = false;
  if (connection.state == TransferState::OptionsSent) {
    if (block != 0) return;
  } else {
    const uint16_t ahead = static_cast<uint16_t>(block - static_cast<uint16_t>(connection.blocksAcked));
    if (ahead == 0) {
      if (connection.repeatAnswered) return;
      connection.repeatAnswered = true;
      cancelRetransmit(engine, connection);
      return resendWindow(engine, socket, connection, address);
    }
    if (ahead > connection.blocksSent - connection.blocksAcked) return;
    connection.blocksAcked += ahead;
    connection.repeatAnswered = false;
    const bool inside = connection.blocksAcked < connection.blocksSent;
    gap = inside && !connection.slidInside && ahead != connection.lastAckStride;
    connection.slidInside = inside && !gap;
    connection.lastAckStride = ahead;
  }
  cancelRetransmit(engine, connection);
  connection.answered = true;
  if (connection.lastBlock != 0 && connection.blocksAcked == connection.lastBlock) {
    return finishTransfer(engine, socket, connection, address, Completed::Download);
  }
  if (gap) return resendWindow(engine, socket, connection, address);
  sendWindow(engine, socket, connection, address);
}

}  // namespace

void handleAck(Engine& engine, Socket socket, Connection& connection, const Address& address, const uint8_t* packet) {
  uint16_t block = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  if (connection.windowSize > 1 && connection.direction == Direction::Download) {
    return handleWindowedAck(engine, socket, connection, address, block);
  }
  // Only the acknowledgement of the block in flight moves the transfer on; a
  // repeated one never triggers a resend, which is the timer's job.
  if (block != connection.blockNumber) return;
  cancelRetransmit(engine, connection);
  connection.answered = true;
  if (connection.state == TransferState::LastBlockSent) {
    finishTransfer(engine, socket, connection, address, Completed::Download);
    return;
  }
  sendNextBlock(engine, socket, connection, address);
}

}  // namespace brantlow
