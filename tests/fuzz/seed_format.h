// The input format of the fuzz targets, and the text form in which the seed
// corpus is kept so that a reader can see what each seed does.
//
// Binary input: four header bytes, then events.
//   header[0]  bit 0 OverwriteFile, bit 1 CheckDiskSpace, bit 2 the small
//              receive buffer, bit 3 sends fail, bits 4-5 the root's form,
//              bits 6-7 WindowSize, an index into kWindowValues
//   header[1]  MaxRetries, an index into kRetryValues
//   header[2]  TimeOut, an index into kTimeOutValues
//   header[3]  MaxBlockSize, an index into kBlockSizeValues
// Events (the dispatch target; the request target takes the rest of the input
// as one request datagram):
//   0x00-0x1F  datagram from peer (op & 0x1F): one length byte, then the bytes
//   0x20-0x3F  datagram from peer (op & 0x1F): two length bytes (big-endian)
//   0x40-0x5F  ACK of the block that peer's transfer has in flight
//   0x60-0x7F  DATA of the block that peer's upload expects, a full block
//   0x80-0xBF  timer expiry of id (op & 0x3F) - 8, when it is armed or no slot's
//   0xC0       every armed timer expires
//   0xC1-0xCF  the clock moves on by (op & 0x0F) seconds
//   0xD0-0xDF  the free-space figure, an index into kFreeSpaceValues
//   0xE0       sends start or stop failing
//   0xE1-0xEF  MaxBlockSize changes to kBlockSizeValues[op - 0xE1]
//
// Text form, one event per line ('#' starts a comment):
//   settings overwrite=1 diskcheck=0 smallbuffer=0 sendfail=0 root=plain
//            retries=2 timeout=2 maxblock=4096 window=64
//                                                  (any subset, in any order)
//   from PEER "bytes"     a datagram; escapes \0 \n \r \t \\ \" \xNN
//   ack PEER | data PEER | timer ID | expire | tick SECONDS
//   freespace INDEX | sendfail | maxblock VALUE
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brantlow::fuzz {

inline constexpr uint32_t kRetryValues[] = {2, 0, 1, 5, 4294967295u};
inline constexpr uint32_t kTimeOutValues[] = {2, 0, 1, 30, 4294967295u};
inline constexpr uint32_t kWindowValues[] = {64, 1, 4, 1024};
inline constexpr uint32_t kBlockSizeValues[] = {4096, 512, 1, 8, 9, 1428, 6144, 6145, 65535, 0, 4294967295u};
inline constexpr uint64_t kUnlimited = ~uint64_t{0};
inline constexpr uint64_t kQueryFails = ~uint64_t{0} - 1;
inline constexpr uint64_t kFreeSpaceValues[] = {kUnlimited, 0, 511, 512, 1u << 20, kQueryFails};

enum RootForm { kPlainRoot = 0, kSlashRoot = 1, kBackslashRoot = 2, kEmptyRoot = 3 };

template <typename T, size_t N>
T pick(const T (&table)[N], uint8_t index) {
  return table[index % N];
}

// Compiles the text form. `requestOnly` keeps the header and the bytes of the
// first datagram, the input of the request target. Empty with `error` set
// when a line cannot be read.
std::vector<uint8_t> compileSeed(std::string_view text, bool requestOnly, std::string& error);

}  // namespace brantlow::fuzz
