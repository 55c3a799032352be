// A request as the server reads it: the datagram parsed into a record
// before anything is decided about it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/connection.h"

namespace brantlow {

// One zero-terminated field of a request, pointing into the datagram. A
// field is cut off when the datagram ends before its zero byte; nothing past
// the datagram is read.
struct Field {
  const char* text = nullptr;
  size_t length = 0;
  bool complete = false;
};

// The options the server knows, each as its last occurrence left it; a
// value is the option's text read as a number.
struct AskedOptions {
  bool tsizeSeen = false;
  int64_t tsize = 0;
  // The largest size any occurrence named, as the free-space test compares
  // it: a request is refused when one of its sizes does not fit, whatever
  // the others say.
  uint64_t tsizeMost = 0;
  bool blksizeSeen = false;
  int64_t blksize = 0;
  bool timeoutSeen = false;
  int64_t timeout = 0;
  bool windowsizeSeen = false;
  int64_t windowsize = 0;
};

struct Request {
  Direction direction = Direction::Download;  // RRQ downloads, WRQ uploads
  Field name;
  bool modeKnown = false;  // "octet" or "netascii" in any letter case
  TransferMode mode = TransferMode::Octet;
  AskedOptions options;
};

// The fields of an RRQ or WRQ datagram, `direction` saying which: the name,
// the mode, and the options in their order until one is cut off, unknown
// ones passed over.
Request parseRequest(const uint8_t* datagram, size_t length, Direction direction);

}  // namespace brantlow
