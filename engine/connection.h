// The record of one transfer and the table of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/address.h"
#include "platform/files.h"
#include "platform/uploads.h"

namespace brantlow {

// The most slots a transfer table can have (MaxConnections at most): every
// per-slot array of the engine has room for this many, and the timer ids run
// from 1 to this. How many a run takes is slotLimit().
inline constexpr int kMostSlots = 1024;
inline constexpr int kPacketBufferSize = 6169;  // largest block + 25
inline constexpr int kSmallPacketBufferSize = 537;
// The joined path of a transfer's file, its terminator included: as long as
// the system takes a path.
inline constexpr int kPathCapacity = 4096;
inline constexpr int kFileBufferSize = 8192;  // read-ahead and netascii decoding
// The netascii encoder owes nothing after the last CR it put.
inline constexpr uint8_t kNoPendingByte = 255;

// The packets of one window of a download are built here, as many blocks
// at a time as fit, and sent with one system call.
inline constexpr int kWindowBufferSize = 256 * 1024;
// The most blocks a window may hold: the largest WindowSize.
inline constexpr int kMostWindowBlocks = 1024;

// Where a block of a download's window begins, so that the window can be
// sent again from it.
struct BlockStart {
  int64_t filePosition;  // of the first byte of the file the block carries
  uint32_t wireBytes;    // sent in the blocks before it
  uint8_t pendingByte;   // the netascii encoder's state
};

// Which way a transfer's file goes: a read request downloads it, the server
// sending; a write request uploads it, the server receiving.
enum class Direction : uint8_t { Download, Upload };
// How the file's bytes travel: as they are, or as netascii text (RFC 764).
enum class TransferMode : uint8_t { Octet, Netascii };

// Where a transfer stands: what the server sent last, and so what it waits
// for and what it resends when its timer expires.
enum class TransferState : uint8_t {
  OptionsSent,  // the option acknowledgement, kept in dataBuffer; ACK 0 or DATA 1 awaited
  BlockSent,    // a DATA block; its ACK awaited
  // The short last block; its ACK completes the download. A lock-step
  // download has closed its file by now, a windowed one keeps it open to
  // send the window again.
  LastBlockSent,
  AckSent,  // an ACK of blockNumber - 1; the next DATA awaited
};

// Who holds a slot: the client's address and port, and an IPv6 address's
// interface, compared as they came.
struct ClientKey {
  uint8_t family = 0;
  uint16_t port = 0;  // network order
  uint32_t scope = 0;
  uint8_t address[16] = {};
  ClientKey() = default;
  explicit ClientKey(const platform::Address& client);
  bool operator==(const ClientKey&) const = default;
};
struct ClientKeyHash {
  size_t operator()(const ClientKey& key) const;
};

struct Connection {
  int32_t timeoutMs;
  int32_t timerId;
  uint32_t retryCount;
  // The packet in dataBuffer that a retransmission resends: a DATA block or
  // the option acknowledgement, header included.
  int32_t lastPacketLength;
  // Who holds the slot while it is in use, and so where its packets go:
  // a datagram reaches the transfer only from its owner.
  platform::Address client;
  ClientKey owner;  // the same, as the table compares it
  char clientIpText[64];
  platform::FileHandle fileHandle;
  char* fileName;  // kPathCapacity bytes: the joined path as sent
  uint8_t pendingCr;
  uint8_t pendingByte;  // kNoPendingByte, LF or NUL
  uint32_t totalBytes;
  int32_t blockSize;
  uint32_t startTick;
  int32_t monitorRow;
  TransferMode mode;
  Direction direction;
  TransferState state;
  uint16_t blockNumber;  // the last block sent, or the next block expected
  uint8_t* dataBuffer;   // kPacketBufferSize bytes
  // Read-ahead of the file for small blocks and netascii; an upload's bytes
  // on the way to the file.
  uint8_t* fileBuffer;  // kFileBufferSize bytes
  uint32_t fileBufferStart;
  uint32_t fileBufferEnd;
  // An upload: the bytes gathered and not yet written (in the window buffer
  // when it has one, else in fileBuffer), those written, and where the
  // written ones not yet handed to the disk begin.
  uint32_t stagedBytes;
  int64_t writtenBytes;
  int64_t writebackFrom;
  // What the progress bar measures against: the file's size for a download,
  // the client's tsize for an upload, 0 when unknown.
  uint64_t expectedBytes;
  // The request that opened the transfer, byte for byte: a client that
  // repeats it has missed or not yet seen the first answer.
  uint8_t* request;  // kPacketBufferSize bytes
  uint32_t requestLength;
  // The client has answered the first packet (the OACK, DATA 1 or ACK 0).
  bool answered;
  // An upload's file, written into fileHandle and put in place at the end:
  // over the target when `replace`, beside no file when not.
  platform::PendingUpload upload;
  bool replace;
  // The windowsize option (RFC 7440): up to windowSize blocks in flight
  // before an acknowledgement; 1 is lock step.
  uint16_t windowSize;
  // A windowed download counts its blocks from 1, past the wrap of their
  // numbers: the last one sent, the last one acknowledged, and the file's
  // last once it has been read (0 until then).
  uint64_t blocksSent;
  uint64_t blocksAcked;
  uint64_t lastBlock;
  // A windowed upload: the block of the last ACK it sent, and whether the
  // gap after the blocks in order has had its ACK.
  uint16_t lastAckSent;
  bool gapAnswered;
  uint8_t* windowBuffer;    // kWindowBufferSize bytes, on the slot's first windowed transfer
  BlockStart* blockStarts;  // kMostWindowBlocks, by block number modulo
};

struct ConnectionTable {
  // The records of the slots a run may take: as many as the largest
  // MaxConnections so far, each slot's buffers allocated when it is first
  // taken.
  std::vector<Connection> slots;
  int connectionCount = 0;  // high-water mark, never lowered
};

}  // namespace brantlow
