// File contents for the benchmarks: generated patterns that any run can make
// again, whole-file reads and writes, and netascii both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brantlow::bench {

using Bytes = std::vector<uint8_t>;

// Not periodic in any block size, so a block sent twice or out of order
// never compares equal by accident.
Bytes binaryPattern(size_t size);
// Printable ASCII lines of varying length, each ended by LF: a Unix text file.
Bytes textPattern(size_t size);

bool readWholeFile(const std::string& path, Bytes& content, std::string& error);
bool writeWholeFile(const std::string& path, const Bytes& content, std::string& error);

// Bytes on the wire for `content` sent in netascii (LF and CR each gain one).
uint64_t netasciiLength(const Bytes& content);

// Wire to file: CR LF is LF, CR NUL is CR; a CR before anything else is kept
// with what follows. State carries over from one packet to the next.
class NetasciiDecoder {
 public:
  // Appends the decoded bytes of `wire` to `out` (cleared first).
  void decode(const uint8_t* wire, size_t length, Bytes& out);
  // The end of the transfer: a CR still pending is a CR of the file.
  void finish(Bytes& out);

 private:
  bool pendingCr_ = false;
};

// File to wire, a block at a time: LF is CR LF, CR is CR NUL; the second byte
// of a pair that does not fit is owed to the next block.
class NetasciiEncoder {
 public:
  explicit NetasciiEncoder(const Bytes& content) : content_(content) {}
  // Fills up to `capacity` bytes; returns how many.
  size_t fill(uint8_t* out, size_t capacity);

 private:
  const Bytes& content_;
  size_t position_ = 0;
  int owed_ = -1;
};

}  // namespace brantlow::bench
