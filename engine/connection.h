// The record of one transfer, and what it is made of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/address.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/uploads.h"
#include "settings/settings.h"

namespace brantlow {

// The most slots a transfer table can have (MaxConnections at most): the
// table has room for this many, and the timer ids run from 1 to this. How
// many a run takes is SlotTable::limit().
inline constexpr int kMostSlots = 1024;
// The receive buffers hold the largest datagram the server takes: the
// largest block, its header and room to spare; the small one is the fallback
// when that cannot be had.
inline constexpr int kReceiveBufferSize = static_cast<int>(kLargestBlockSize) + 25;
inline constexpr int kSmallPacketBufferSize = 537;
// A slot keeps a packet buffer for blocks up to 6144 bytes and for the option
// acknowledgement; a transfer granted larger blocks has one of its own while
// it runs, so that a thousand slots do not each hold 64 KiB.
inline constexpr int kKeptBlockSize = 6144;
inline constexpr int kPacketBufferSize = kKeptBlockSize + 25;
// The longest request the server takes, as long as the longest datagram it
// took before blocks grew past 6144: each slot keeps a copy of its request.
inline constexpr int kRequestCapacity = 6148;
// The joined path of a transfer's file, its terminator included: as long as
// the system takes a path.
inline constexpr int kPathCapacity = 4096;
inline constexpr int kFileBufferSize = 8192;  // read-ahead and netascii decoding
// The netascii encoder owes nothing after the last CR it put.
inline constexpr uint8_t kNoPendingByte = 255;

// The most blocks a window may hold: the largest WindowSize.
inline constexpr int kMostWindowBlocks = 1024;

// Where a block of a download's window begins, so that the window can be
// sent again from it.
struct BlockStart {
  int64_t filePosition = 0;  // of the first byte of the file the block carries
  uint64_t wireBytes = 0;    // sent in the blocks before it
  uint8_t pendingByte = 0;   // the netascii encoder's state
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

// The record of one transfer. Every field starts at its default when a
// client takes the slot (SlotTable::take), so nothing of the slot's last
// transfer reaches the next; the buffers are the slot's, kept from one
// transfer to the next.
struct Connection {
  int32_t timeoutMs = 0;
  int32_t timerId = 0;  // the slot + 1
  uint32_t retryCount = 0;
  // The packet in dataBuffer that a retransmission resends: a DATA block or
  // the option acknowledgement, header included.
  int32_t lastPacketLength = 0;
  // Who holds the slot while it is in use, and so where its packets go:
  // a datagram reaches the transfer only from its owner.
  platform::Address client;
  ClientKey owner;  // the same, as the table compares it
  // A transfer on a port of its own answers from this socket, connected to
  // its client, and takes only what arrives on it: kInvalidSocket once the
  // run that made it has stopped. Any other transfer answers from the socket
  // each datagram came on, and its expiries from the run's own.
  bool ownPort = false;
  platform::Socket ownSocket = platform::kInvalidSocket;
  char clientIpText[64] = {};
  platform::FileHandle fileHandle = platform::kInvalidFile;
  char* fileName = nullptr;  // kPathCapacity bytes: the joined path as sent
  uint8_t pendingCr = 0;
  uint8_t pendingByte = kNoPendingByte;  // kNoPendingByte, LF or NUL
  uint64_t totalBytes = 0;               // of the file moved so far, past 4 GiB too
  int32_t blockSize = 512;
  uint32_t startTick = 0;
  int32_t monitorRow = -1;  // none until the row is made
  TransferMode mode = TransferMode::Octet;
  Direction direction = Direction::Download;
  TransferState state = TransferState::OptionsSent;
  uint16_t blockNumber = 1;  // the last block sent, or the next block expected
  // The block size and its header at least, and kPacketBufferSize.
  uint8_t* dataBuffer = nullptr;
  // Read-ahead of the file for small blocks and netascii; an upload's bytes
  // on the way to the file.
  uint8_t* fileBuffer = nullptr;  // kFileBufferSize bytes
  uint32_t fileBufferStart = 0;
  uint32_t fileBufferEnd = 0;
  // An upload: the bytes gathered and not yet written (in the window buffer
  // when it has one, else in fileBuffer), those written, and where the
  // written ones not yet handed to the disk begin.
  uint32_t stagedBytes = 0;
  int64_t writtenBytes = 0;
  int64_t writebackFrom = 0;
  // What the progress bar measures against: the file's size for a download,
  // the client's tsize for an upload, 0 when unknown.
  uint64_t expectedBytes = 0;
  // The request that opened the transfer, byte for byte: a client that
  // repeats it has missed or not yet seen the first answer.
  uint8_t* request = nullptr;  // kRequestCapacity bytes
  uint32_t requestLength = 0;
  // The client has answered the first packet (the OACK, DATA 1 or ACK 0).
  bool answered = false;
  // The timer expired since the client's last datagram reached the
  // transfer: a repeat of the request now is a client that started again.
  bool expiredSinceHeard = false;
  // An upload's file, written into fileHandle and put in place at the end:
  // over the target when `replace`, beside no file when not.
  platform::PendingUpload upload;
  bool replace = false;
  // The windowsize option (RFC 7440): up to windowSize blocks in flight
  // before an acknowledgement; 1 is lock step.
  uint16_t windowSize = 1;
  // A windowed download counts its blocks from 1, past the wrap of their
  // numbers: the last one sent, the last one acknowledged, and the file's
  // last once it has been read (0 until then).
  uint64_t blocksSent = 0;
  uint64_t blocksAcked = 0;
  uint64_t lastBlock = 0;
  // A repeat of the ACK of blocksAcked has had its window sent again.
  bool repeatAnswered = false;
  // How a windowed download's client acknowledges: the blocks its last
  // forward ACK acknowledged, and whether that ACK came from inside the
  // window and slid it.
  uint16_t lastAckStride = 0;
  bool slidInside = false;
  // A windowed upload: the block of the last ACK it sent, and whether the
  // gap after the blocks in order has had its ACK.
  uint16_t lastAckSent = 0;
  bool gapAnswered = false;
  // A windowed transfer's, while it runs: a download builds its window's
  // packets here, an upload gathers its blocks here on their way to the file.
  uint8_t* windowBuffer = nullptr;
  size_t windowCapacity = 0;          // bytes: a whole window of packets
  BlockStart* blockStarts = nullptr;  // a download's, kMostWindowBlocks, by block number modulo
};

// The slot that carries a transfer.
inline int slotOf(const Connection& connection) { return connection.timerId - 1; }

}  // namespace brantlow
