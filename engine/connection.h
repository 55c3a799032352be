// The record of one transfer and the table of 20 of them.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform/files.h"

namespace brantlow {

inline constexpr int kSlotCount = 20;
inline constexpr int kPacketBufferSize = 6169;  // largest block + 25
inline constexpr int kSmallPacketBufferSize = 537;
inline constexpr int kFileNameCapacity = 256;
inline constexpr int kFileBufferSize = 8192;  // netascii read-ahead and decoding

struct Connection {
  sockaddr_in peerAddress;
  int32_t peerAddressLength;
  int32_t timeoutMs;
  int32_t timerId;
  uint32_t retryCount;
  int32_t lastDataLength;
  uint32_t clientIp;    // network order; 0 marks the slot free
  uint16_t clientPort;  // network order
  char clientIpText[33];
  platform::FileHandle fileHandle;
  char* fileName;  // kFileNameCapacity bytes: the joined path as sent
  uint8_t pendingCr;
  uint8_t pendingByte;
  uint32_t totalBytes;
  int32_t blockSize;
  uint32_t startTick;
  int32_t monitorRow;
  uint8_t netascii;
  char direction;  // 'S' sending (read request), 'R' receiving
  uint16_t headerOpcode;
  uint16_t blockNumber;
  uint8_t* dataBuffer;  // kPacketBufferSize bytes
  // Netascii goes through this buffer rather than one system call per byte.
  uint8_t* fileBuffer;  // kFileBufferSize bytes
  uint32_t fileBufferStart;
  uint32_t fileBufferEnd;
  // What the progress bar measures against: the file's size for a download,
  // the client's tsize for an upload, 0 when unknown.
  uint64_t expectedBytes;
  // The option acknowledgement in dataBuffer is what a retransmission resends
  // until the client's first answer.
  uint8_t oackPending;
};

struct ConnectionTable {
  Connection slots[kSlotCount];
  int connectionCount;  // high-water mark, never lowered
};

}  // namespace brantlow
