// A request as the server reads it: the datagram parsed into a record
// before anything is decided about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

class Engine;
struct ServingSettings;

// The name a request is served under, below the root and not yet joined to
// it: the name as sent, rewritten by the remap rules, then, with
// FirmwareQuirks, without the root folder's own path in front
// (/srv/tftp/pxelinux.0 under the root /srv/tftp). The checks that keep a
// name below the root apply to this name.
struct ServedName {
  std::string name;
  bool refused = false;     // a rule refused the request, or the rules ran away
  bool rootPrefix = false;  // the root's own path was taken off its front
  bool changed = false;     // it differs from the name as sent
};
ServedName serveAs(const ServingSettings& settings, std::string_view sent, Direction direction,
                   const platform::Address& client);

// A read's file opened, its path left in connection.fileName: the served
// name in the client's own folder first (ClientFolders), then in the root;
// and with FirmwareQuirks, for a name sent with 0xFF bytes after it that
// opened neither way, the same again for the name without them. False when
// none opened.
bool openReadTarget(Engine& engine, Connection& connection, const Request& request, const ServedName& served);
// Where an upload goes: the served name in the client's own folder when
// that folder exists, else in the root; its path in connection.fileName.
// Where the name's part of the path begins, or nothing when the path would
// be too long.
std::optional<size_t> placeWriteTarget(Engine& engine, Connection& connection, const ServedName& served);

}  // namespace brantlow
